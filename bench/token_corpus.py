"""A deterministic corpus for the token counter's differential tests and
benchmark: texts of many kinds, as bytes, generated from a seed.

    documents(seed, scale)  -> {category: [bytes, ...]}

`scale` is roughly the number of kilobytes per category. Words are drawn with
a Zipf-like frequency, as in real text. The categories in STRESS are built to
be hard instead: letters of many scripts in random order, piles of combining
marks, long runs, random code points and random bytes.
"""
import base64
import json
import random
import unicodedata

WORDS = """the of and to in is it you that he was for on are with as his they be at one have this from
or had by hot word but what some we can out other were all there when up use your how said an each she
which do their time if will way about many then them write would like so these her long make thing see
him two has look more day could go come did number sound no most people my over know water than call
first who may down side been now find any new work part take get place made live where after back little
only round man year came show every good me give our under name very through just form sentence great
think say help low line differ turn cause much mean before move right boy old too same tell does set
three want air well also play small end put home read hand port large spell add even land here must big
high such follow act why ask men change went light kind off need house picture try us again animal point
mother world near build self earth father head stand own page should country found answer school grow
study still learn plant cover food sun four between state keep eye never last let thought city tree
cross farm hard start might story saw far sea draw left late run don't while press close night real life
few north open seem together next white children begin got walk example ease paper group always music
those both mark often letter until mile river car feet care second book carry took science eat room
friend began idea fish mountain stop once base hear horse cut sure watch color face wood main enough
plain girl usual young ready above ever red list though feel talk bird soon body dog family direct pose
leave song measure door product black short numeral class wind question happen complete ship area half
rock order fire south problem piece told knew pass since top whole king space heard best hour better
true during hundred five remember step early hold west ground interest reach fast verb sing listen six
table travel less morning ten simple several vowel toward war lay against pattern slow center love
person money serve appear road map rain rule govern pull cold notice voice unit power town fine certain
fly fall lead cry dark machine note wait plan figure star box noun field rest correct able pound done
beauty drive stood contain front teach week final gave green oh quick develop ocean warm free minute
strong special mind behind clear tail produce fact street inch multiply nothing course stay wheel full
force blue object decide surface deep moon island foot system busy test record boat common gold possible
plane stead dry wonder laugh thousand ago ran check game shape equate miss brought heat snow tire bring
yes distant fill east paint language among grand ball yet wave drop heart present heavy dance engine
position arm wide sail material size vary settle speak weight general ice matter circle pair include
divide syllable felt perhaps pick sudden count square reason length represent art subject region energy
hunt probable bed brother egg ride cell believe fraction forest sit race window store summer train sleep
prove lone leg exercise wall catch mount wish sky board joy winter sat written wild instrument kept glass
grass cow job edge sign visit past soft fun bright gas weather month million bear finish happy hope
flower clothe strange gone jump baby eight village meet root buy raise solve metal whether push seven
paragraph third shall held hair describe cook floor either result burn hill safe cat century consider
type law bit coast copy phrase silent tall sand soil roll temperature finger industry value fight lie
beat excite natural view sense ear else quite broke case middle kill son lake moment scale loud spring
observe child straight consonant nation dictionary milk speed method organ pay age section dress cloud
surprise quiet stone tiny climb cool design poor lot experiment bottom key iron single stick flat twenty
skin smile crease hole trade melody trip office receive row mouth exact symbol die least trouble shout
except wrote seed tone join suggest clean break lady yard rise bad blow oil blood touch grew cent mix
team wire cost lost brown wear garden equal sent choose fell fit flow fair bank collect save control
decimal gentle woman captain practice separate difficult doctor please protect noon whose locate ring
character insect caught period indicate radio spoke atom human history effect electric expect crop modern
element hit student corner party supply bone rail imagine provide agree thus capital won't chair danger
fruit rich thick soldier process operate guess necessary sharp wing create neighbor wash bat rather crowd
corn compare poem string bell depend meat rub tube famous dollar stream fear sight thin triangle planet
hurry chief colony clock mine tie enter major fresh search send yellow gun allow print dead spot desert
suit current lift rose continue block chart hat sell success company subtract event particular deal swim
term opposite wife shoe shoulder spread arrange camp invent cotton born determine quart nine truck noise
level chance gather shop stretch throw shine property column molecule select wrong gray repeat require
broad prepare salt nose plural anger claim continent oxygen sugar death pretty skill women season
solution magnet silver thank branch match suffix especially fig afraid huge sister steel discuss forward
similar guide experience score apple bought led pitch coat mass card band rope slip win dream evening
condition feed tool total basic smell valley nor double seat arrive master track parent shore division
sheet substance favor connect post spend chord fat glad original share station dad bread charge proper
bar offer segment slave duck instant market degree populate chick dear enemy reply drink occur support
speech nature range steam motion path liquid log meant quotient teeth shell neck antidisestablishmentarianism
internationalization supercalifragilistic pneumonoultramicroscopic tokenization""".split()

NAMES = ["Alice", "Bob", "McDonald", "O'Brien", "iPhone", "JavaScript", "NASA", "HTTPServer", "XMLHttpRequest",
         "Zoë", "Ægir", "Þór", "Straße", "ΑΘΗΝΑ", "Москва", "İstanbul", "ǅemal"]

CONTRACTIONS = ["'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "'T", "'RE", "'Re", "'rE", "'VE", "'Ve", "'M",
                "'LL", "'Ll", "'lL", "'D", "'ſ", "'x", "'", "’s", "'sa", "'dd", "'llama"]


ARABIC_WORDS = """في من على إلى عن مع هذا هذه ذلك التي الذي كان يكون قال قالت بين بعد قبل كل أن إن لا ما لم
لن هو هي هم نحن أنا أنت العالم اليوم الحكومة الرئيس الدولة المدينة الناس الوقت العمل الكتاب المدرسة الجامعة البيت
السيارة الطريق الماء الشمس القمر السماء الأرض الحياة الحب السلام التاريخ اللغة العربية الإنجليزية الاقتصاد السياسة
الثقافة العلم التعليم الصحة المستشفى الطبيب الطالب المعلم الأطفال الأسرة صباح مساء جديد كبير صغير جميل سريع طويل
قصير كثير قليل مهم يمكن يجب نريد نعمل يعمل تعمل يذهب ذهب جاء رأى كتب قرأ سمع فهم عرف أحمد محمد فاطمة مصر
السعودية المغرب دبي بيروت والكتاب بالعربية للطلاب""".split()

HINDI_WORDS = """और का की के है में से को यह वह एक पर भी नहीं था थी थे हैं कि जो तो हम आप मैं तुम वे लोग समय
दिन साल देश भारत सरकार शहर गाँव घर पानी खाना काम बात दुनिया जीवन प्यार भाषा हिंदी अंग्रेज़ी स्कूल विद्यालय शिक्षा
स्वास्थ्य डॉक्टर बच्चे परिवार सुबह शाम नया बड़ा छोटा सुंदर तेज़ लंबा बहुत कम ज़रूरी सकता चाहिए करना करता करती गया
आया देखा लिखा पढ़ा सुना समझा जाना राम सीता दिल्ली मुंबई प्रधानमंत्री विज्ञान""".split()

CJK_WORDS = """我们 你们 他们 今天 明天 昨天 时间 工作 学习 学生 老师 学校 中国 北京 上海 世界 经济 发展 社会 问题 政府 公司
市场 技术 科学 文化 历史 语言 生活 朋友 家庭 孩子 城市 国家 人民 电脑 手机 网络 数据 系统 软件 模型 研究 方法 结果
因为 所以 但是 如果 可以 应该 需要 已经 非常 重要 简单 容易 的 了 是 在 有 和 也 都 就 不 很 这个 那个 什么 怎么
为什么 私 あなた 今日 明日 日本 東京 仕事 先生 時間 言葉 日本語 英語 こんにちは ありがとう すみません です ます
した する ない ある いる これ それ どこ なに とても 少し たくさん コンピュータ データ システム テスト 안녕하세요
감사합니다 오늘 내일 한국 서울 세계 사람 학교 선생님 학생 시간 한국어 컴퓨터 데이터 그리고 하지만 있습니다 합니다""".split()

ACCENTED_WORDS = ["café", "naïve", "résumé", "coöperate", "Việt Nam", "tiếng Việt", "Ångström", "São Paulo", "Zoë",
                  "crème brûlée", "jalapeño", "über", "façade", "Dvořák", "Škoda", "Çağrı", "déjà vu", "Ñandú",
                  "Mötley Crüe", "piñata", "Hà Nội", "Phở", "Đà Nẵng", "Ørsted", "Kraków", "Ελληνικά", "ﬁancé"]

EMOJI = ["😂", "👍", "👍🏽", "❤️", "🔥", "🎉", "🙏🏾", "😅", "🤔", "✅", "🚀", "👨‍👩‍👧‍👦", "🏳️‍🌈", "👩🏻‍💻", "🧑‍🤝‍🧑",
         "🇯🇵", "🇺🇸", "#️⃣", "1️⃣", "❤️‍🔥", "😶‍🌫️", "🫶", "☕", "⭐"]


_ZIPF_WEIGHTS = {}


def _zipf_choice(rng, words):
    """The i-th word with a frequency proportional to 1 / (i + 3), as in real text."""
    key = id(words)
    if key not in _ZIPF_WEIGHTS:
        total, cumulative = 0.0, []
        for i in range(len(words)):
            total += 1.0 / (i + 3)
            cumulative.append(total)
        _ZIPF_WEIGHTS[key] = cumulative
    return rng.choices(words, cum_weights=_ZIPF_WEIGHTS[key])[0]


def _sentences(rng, n, words, separator, ends):
    out, size = [], 0
    while size < n:
        s = separator.join(_zipf_choice(rng, words) for _ in range(rng.randint(3, 16))) + rng.choice(ends)
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def _prose(rng, n):
    out = []
    size = 0
    while size < n:
        words = []
        for i in range(rng.randint(4, 22)):
            w = rng.choice(WORDS)
            r = rng.random()
            if r < 0.05:
                w = rng.choice(NAMES)
            elif r < 0.09:
                w += rng.choice(CONTRACTIONS)
            elif r < 0.12:
                w = w.upper()
            elif r < 0.14:
                w = str(rng.randint(0, 10 ** rng.randint(1, 9)))
            if i == 0:
                w = w[:1].upper() + w[1:]
            words.append(w)
            if rng.random() < 0.08:
                words[-1] += rng.choice([",", ";", ":", " -", " —", "..."])
        s = " ".join(words) + rng.choice([".", ".", ".", "!", "?", "?!", '."', ".)"])
        if rng.random() < 0.15:
            s += rng.choice(["\n\n", "\n", "  ", "\r\n", "\n\n\n"])
        else:
            s += " "
        out.append(s)
        size += len(s)
    return "".join(out)


def _code(rng, n):
    idents = ["value", "count", "i", "j", "buffer", "self", "result", "nodeList", "HTTP_PORT", "_private", "x2",
              "parse_json", "MaxSize", "__init__", "std::vector<int>", "ptr->next"]
    out, size, depth = [], 0, 0
    while size < n:
        ind = ("    " if rng.random() < 0.7 else "\t") * depth
        k = rng.random()
        a, b = rng.choice(idents), rng.choice(idents)
        if k < 0.2:
            line = f"{ind}if ({a} != {b} && {a}[{rng.randint(0, 99)}] >= 0x{rng.randint(0, 65535):04x}) {{"
            depth = min(depth + 1, 6)
        elif k < 0.35 and depth:
            line = f"{ind[:-4] if ind.endswith('    ') else ind[:-1]}}}"
            depth -= 1
        elif k < 0.5:
            line = f"{ind}// {rng.choice(WORDS)} {rng.choice(WORDS)}: TODO(fix) {rng.choice(WORDS)}'s edge-case"
        elif k < 0.6:
            line = f'{ind}printf("%s=%d\\n", "{rng.choice(WORDS)}", {a}++);'
        elif k < 0.7:
            line = f"{ind}def {a.strip('_')}_{rng.choice(WORDS)}(self, *args, **kwargs) -> Dict[str, int]:"
        elif k < 0.8:
            line = f"{ind}{a} = [{', '.join(str(rng.randint(-999, 99999)) for _ in range(rng.randint(0, 8)))}]"
        else:
            line = f"{ind}return {a} + {b} * {rng.random():.6f}; /* {rng.choice(WORDS)} */"
        if rng.random() < 0.1:
            line += "   "
        line += "\r\n" if rng.random() < 0.05 else "\n"
        if rng.random() < 0.08:
            line += "\n"
        out.append(line)
        size += len(line)
    return "".join(out)


def _json_value(rng, depth):
    k = rng.random()
    if depth > 3 or k < 0.35:
        c = rng.random()
        if c < 0.3:
            return rng.randint(-10 ** 9, 10 ** 12)
        if c < 0.4:
            return round(rng.uniform(-1000, 1000), rng.randint(0, 8))
        if c < 0.5:
            return rng.choice([True, False, None])
        if c < 0.6:
            return f"{rng.randint(2000, 2030)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}T12:00:00Z"
        if c < 0.65:
            return "".join(rng.choice("ÄéЖ中文😀 ") for _ in range(rng.randint(1, 12)))
        return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6)))
    if k < 0.6:
        return [_json_value(rng, depth + 1) for _ in range(rng.randint(0, 6))]
    keys = ["id", "name", "userId", "created_at", "type", "value", "tags", "metadata", "URL", "isActive",
            "emailAddress", "x-request-id"]
    return {rng.choice(keys) + ("" if rng.random() < 0.7 else str(rng.randint(0, 9))): _json_value(rng, depth + 1)
            for _ in range(rng.randint(1, 7))}


def _json(rng, n, pretty):
    out, size = [], 0
    while size < n:
        v = _json_value(rng, 0)
        s = json.dumps(v, indent=rng.choice([2, 4, "\t"]), ensure_ascii=rng.random() < 0.3) if pretty else json.dumps(
            v, separators=(",", ":"), ensure_ascii=False)
        out.append(s + "\n")
        size += len(s) + 1
    return "".join(out)


def _logs(rng, n):
    levels = ["INFO", "WARN", "ERROR", "DEBUG", "TRACE", "info", "Warning"]
    out, size = [], 0
    while size < n:
        ts = f"2024-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}T{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:" \
             f"{rng.randint(0, 59):02d}.{rng.randint(0, 999999):06d}Z"
        ip = ".".join(str(rng.randint(0, 255)) for _ in range(4))
        uid = "%08x-%04x-%04x-%04x-%012x" % tuple(rng.getrandbits(b) for b in (32, 16, 16, 16, 48))
        msg = rng.choice([
            f"GET /api/v1/users/{rng.randint(1, 99999)}?page={rng.randint(1, 9)} HTTP/1.1 200 {rng.randint(10, 99999)}",
            f"connection from {ip}:{rng.randint(1024, 65535)} closed after {rng.random() * 100:.3f}ms",
            f"request_id={uid} user=\"{rng.choice(NAMES)}\" latency_ms={rng.randint(0, 5000)}",
            f"Exception in thread \"main\" java.lang.NullPointerException at com.example.{rng.choice(WORDS)}"
            f".Main.run(Main.java:{rng.randint(1, 999)})",
            f"/var/log/{rng.choice(WORDS)}/{rng.choice(WORDS)}.log: rotated ({rng.randint(1, 9)}/{rng.randint(10, 99)})",
        ])
        line = f"{ts} [{rng.choice(levels):>5}] pid={rng.randint(1, 65535)} {msg}"
        line += "\r\n" if rng.random() < 0.1 else "\n"
        out.append(line)
        size += len(line)
    return "".join(out)


def _diff(rng, n):
    out, size = [], 0
    while size < n:
        f = f"src/{rng.choice(WORDS)}/{rng.choice(WORDS)}.py"
        hunk = [f"diff --git a/{f} b/{f}\n", f"index {rng.getrandbits(28):07x}..{rng.getrandbits(28):07x} 100644\n",
                f"--- a/{f}\n", f"+++ b/{f}\n"]
        for _ in range(rng.randint(1, 3)):
            a = rng.randint(1, 500)
            hunk.append(f"@@ -{a},7 +{a},8 @@ def {rng.choice(WORDS)}():\n")
            for _ in range(rng.randint(3, 12)):
                code = _code(rng, 1).rstrip("\n")
                hunk.append(rng.choice([" ", " ", "-", "+"]) + code + "\n")
        if rng.random() < 0.2:
            hunk.append("\\ No newline at end of file\n")
        s = "".join(hunk)
        out.append(s)
        size += len(s)
    return "".join(out)


def _chars(rng, ranges, n, sep, sep_p):
    out, size = [], 0
    while size < n:
        if rng.random() < sep_p:
            s = rng.choice(sep)
        else:
            lo, hi = rng.choice(ranges)
            s = chr(rng.randint(lo, hi))
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def _cjk(rng, n):
    # Shuffled once so that frequency does not follow the script.
    words = CJK_WORDS[:]
    random.Random(1).shuffle(words)
    return _sentences(rng, n, words, "", ["。", "、", "，", "！", "？", "」", "\n", "（注）", "：", "　"])


def _arabic(rng, n):
    return _sentences(rng, n, ARABIC_WORDS, " ", [". ", "، ", "؟ ", "\n", " ٢٠٢٤. "])


def _devanagari(rng, n):
    return _sentences(rng, n, HINDI_WORDS, " ", ["। ", ", ", "? ", "\n", " २०२४। "])


def _emoji(rng, n):
    out, size = [], 0
    while size < n:
        words = [_zipf_choice(rng, WORDS) for _ in range(rng.randint(1, 10))]
        for _ in range(rng.randint(1, 3)):
            words.insert(rng.randint(0, len(words)), rng.choice(EMOJI) * rng.choice([1, 1, 1, 2, 3]))
        s = " ".join(words) + rng.choice(["\n", " ", "!! ", "\n\n"])
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def _combining(rng, n):
    out, size = [], 0
    while size < n:
        w = rng.choice(ACCENTED_WORDS) if rng.random() < 0.4 else _zipf_choice(rng, WORDS)
        s = unicodedata.normalize("NFD", w) + rng.choice([" ", " ", " ", ", ", ".\n"])
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def _digits(rng, n):
    out, size = [], 0
    while size < n:
        k = rng.random()
        if k < 0.3:
            s = str(rng.getrandbits(rng.randint(1, 200)))
        elif k < 0.45:
            s = f"{rng.randint(0, 10**9):,}.{rng.randint(0, 999):03d}"
        elif k < 0.55:
            s = "".join(chr(rng.choice([0x0660, 0x06F0, 0x0966, 0xFF10, 0x1D7CE, 0x2460, 0x00B2, 0x2160]) + rng.randint(0, 9))
                        for _ in range(rng.randint(1, 9)))
        elif k < 0.65:
            s = f"v{rng.randint(0, 9)}.{rng.randint(0, 99)}.{rng.randint(0, 999)}-rc{rng.randint(1, 9)}"
        elif k < 0.75:
            s = f"+1 ({rng.randint(100, 999)}) {rng.randint(100, 999)}-{rng.randint(1000, 9999)}"
        else:
            s = rng.choice([" ", "\n", ", ", "x", "abc123def", "3rd", "1st", "½", "²³"])
        out.append(s + " ")
        size += len(s) + 1
    return "".join(out)


def _contractions(rng, n):
    subjects = ["I", "you", "we", "they", "he", "she", "it", "that", "there", "who", "John", "the team"]
    tails = ["'m", "'re", "'ve", "'ll", "'d", "'s", "n't", "'S", "'LL", "'Re", "'rE", "'VE", "'D", "'M", "'T"]
    out, size = [], 0
    while size < n:
        subject = rng.choice(subjects)
        subject = rng.choice([subject, subject.upper(), subject.title()])
        words = [_zipf_choice(rng, WORDS) for _ in range(rng.randint(2, 10))]
        s = f"{subject}{rng.choice(tails)} " + " ".join(words)
        if rng.random() < 0.3:
            s = s.upper()
        s += rng.choice([". ", "! ", "? ", ".\n", ", and "])
        out.append(s)
        size += len(s)
    return "".join(out)


def _whitespace(rng, n):
    out, size = [], 0
    while size < n:
        indent = rng.choice(["", "  ", "    ", "        ", "\t", "\t\t", " \t"])
        words = " ".join(_zipf_choice(rng, WORDS) for _ in range(rng.randint(0, 8)))
        if rng.random() < 0.05:
            words = words.replace(" ", rng.choice(["\u00a0", "\u3000", "  ", "\u2003"]))
        trail = rng.choice(["", "", "", " ", "   ", "\t"])
        eol = rng.choice(["\n", "\n", "\r\n", "\r", "\n\n", "\n   \n", "\r\n\r\n"])
        s = indent + words + trail + eol
        out.append(s)
        size += len(s)
    return "".join(out) + rng.choice(["   ", "\n", " \t ", "\r\n\r\n", "", "\n\n  "])


def _special(rng, n):
    bits = ["<|endoftext|>", "<|endofprompt|>", "<|endoftext|", "<|endof", "<|", "|>", "<|endoftext|><|endoftext|>",
            "<<|endoftext|>>", " <|endofprompt|> ", "<|ENDOFTEXT|>", "<|fim_prefix|>", "<|endoftext |>"]
    out, size = [], 0
    while size < n:
        s = rng.choice(bits) if rng.random() < 0.4 else rng.choice(WORDS) + rng.choice([" ", "\n", "", "  "])
        out.append(s)
        size += len(s)
    return "".join(out)


def _blobs(rng, n):
    out, size = [], 0
    while size < n:
        k = rng.random()
        raw = rng.randbytes(rng.randint(8, 400))
        if k < 0.35:
            s = base64.b64encode(raw).decode()
        elif k < 0.5:
            s = base64.urlsafe_b64encode(raw).decode().rstrip("=")
        elif k < 0.7:
            s = raw.hex()
        elif k < 0.85:
            s = "%08x-%04x-%04x-%04x-%012x" % tuple(rng.getrandbits(b) for b in (32, 16, 16, 16, 48))
        else:
            parts = [base64.urlsafe_b64encode(rng.randbytes(m)).decode().rstrip("=") for m in (24, 60, 32)]
            s = "eyJ" + ".".join(parts)
        out.append(s + rng.choice([" ", "\n", '", "', ","]))
        size += len(s) + 1
    return "".join(out)


def _stress_scripts(rng, n):
    """Letters of many scripts in random order: almost no piece is a known word."""
    return _chars(rng, [(0x0621, 0x064A), (0x064B, 0x0652), (0x0905, 0x0939), (0x093E, 0x094D), (0x4E00, 0x9FFF),
                        (0x3041, 0x3096), (0xAC00, 0xD7A3), (0x0400, 0x04FF), (0x0061, 0x007A), (0x0041, 0x005A)],
                  n, [" ", " ", "\n", ". ", "'s ", "'LL "], 0.12)


def _stress_marks(rng, n):
    marks = [chr(c) for c in list(range(0x0300, 0x036F)) + list(range(0x1AB0, 0x1ABE)) + list(range(0x20D0, 0x20F0))]
    out, size = [], 0
    while size < n:
        s = rng.choice("aeiouAEIOUnNcCzZ ǅ'-.!1") + "".join(rng.choice(marks) for _ in range(rng.randint(0, 4)))
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def _stress_runs(rng, n):
    out, size = [], 0
    while size < n:
        k = rng.random()
        if k < 0.3:
            s = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(50, 3000)))
        elif k < 0.5:
            s = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(rng.randint(50, 2000)))
        elif k < 0.7:
            s = " " * rng.randint(2, 2000) + rng.choice(["x", "", "\n"])
        else:
            s = rng.choice(["=", "-", "*", "#", "ab", "a", "ه", "中", "\t"]) * rng.randint(2, 1500)
        out.append(s + rng.choice([" ", "\n", ""]))
        size += len(s) + 1
    return "".join(out)


def _random_unicode(rng, n):
    out, size = [], 0
    while size < n:
        k = rng.random()
        if k < 0.5:
            c = rng.randint(0, 0x7F)
        elif k < 0.8:
            c = rng.randint(0x80, 0xFFFF)
        else:
            c = rng.randint(0x10000, 0x10FFFF)
        if 0xD800 <= c < 0xE000:
            continue
        s = chr(c)
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def _random_bytes(rng, n):
    parts = [b"\xff", b"\xfe", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\xf0\x9f\x98",
             b"\x80\x80", b"\xc3", "é".encode(), b"abc", b" ", b"\n", "中".encode(), b"'s", b"<|endoftext|>"]
    out, size = [], 0
    while size < n:
        s = rng.randbytes(rng.randint(1, 20)) if rng.random() < 0.5 else rng.choice(parts)
        out.append(s)
        size += len(s)
    return b"".join(out)


GENERATORS = {
    "prose": _prose,
    "code": _code,
    "json_pretty": lambda rng, n: _json(rng, n, True),
    "json_minified": lambda rng, n: _json(rng, n, False),
    "logs": _logs,
    "diff": _diff,
    "cjk": _cjk,
    "arabic": _arabic,
    "devanagari": _devanagari,
    "emoji": _emoji,
    "combining": _combining,
    "digits": _digits,
    "contractions": _contractions,
    "whitespace": _whitespace,
    "special_tokens": _special,
    "blobs": _blobs,
    # Stress categories: text built to defeat caches and whole-token lookups.
    "stress_scripts": _stress_scripts,
    "stress_marks": _stress_marks,
    "stress_runs": _stress_runs,
    "random_unicode": _random_unicode,
    "random_bytes": _random_bytes,
}

STRESS = ("stress_scripts", "stress_marks", "stress_runs", "random_unicode", "random_bytes")


def documents(seed=0, scale=200):
    """{category: [document bytes]}: about `scale` KB per category, split into
    documents of 1 to 16 KB."""
    corpus = {}
    for i, (name, gen) in enumerate(GENERATORS.items()):
        rng = random.Random(seed * 1000 + i)
        docs, total = [], 0
        while total < scale * 1024:
            size = rng.choice([64, 512, 1024, 4096, 16384])
            text = gen(rng, size)
            doc = text if isinstance(text, bytes) else text.encode("utf-8")
            docs.append(doc)
            total += len(doc)
        corpus[name] = docs
    return corpus
