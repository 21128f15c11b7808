"""A deterministic corpus for the token counter's differential tests and
benchmark: texts of many kinds, as bytes, generated from a seed.

    documents(seed, scale)  -> {category: [bytes, ...]}

`scale` is roughly the number of kilobytes per category.
"""
import base64
import json
import random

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
    common = "的一是不了人我在有他这中大来上个国到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完革深区即求品士转量空甚众技轻程告江语英基派满式李息写呢识极令黄德收脸钱党倒未持取设始版双历越史商千片容研像找友孩站广"
    kana = [(0x3041, 0x3096), (0x30A1, 0x30FA), (0xAC00, 0xD7A3)]
    out, size = [], 0
    while size < n:
        if rng.random() < 0.6:
            s = "".join(rng.choice(common) for _ in range(rng.randint(2, 30)))
        else:
            s = _chars(rng, kana, rng.randint(3, 40), [" "], 0.05)
        s += rng.choice(["。", "、", "，", "！", "？", "「", "」", " ", "\n", "（", "）", "：", "　"])
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def _arabic(rng, n):
    return _chars(rng, [(0x0621, 0x064A), (0x064B, 0x0652), (0x0660, 0x0669), (0x0671, 0x06D3)], n,
                  [" ", " ", "، ", ". ", "\n", "؟ "], 0.15)


def _devanagari(rng, n):
    return _chars(rng, [(0x0905, 0x0939), (0x093E, 0x094D), (0x0901, 0x0903), (0x0966, 0x096F), (0x0958, 0x095F)], n,
                  [" ", " ", "। ", "\n", ", "], 0.15)


def _emoji(rng, n):
    base = [chr(c) for c in list(range(0x1F600, 0x1F64F)) + list(range(0x1F300, 0x1F3FF)) + list(range(0x1F900, 0x1F9FF))]
    tones = [chr(c) for c in range(0x1F3FB, 0x1F400)]
    out, size = [], 0
    while size < n:
        k = rng.random()
        if k < 0.3:
            s = rng.choice(base)
        elif k < 0.45:
            s = rng.choice(base) + rng.choice(tones)
        elif k < 0.6:
            s = "\u200d".join(rng.choice(["👨", "👩", "👧", "👦", "❤️", "💋", "🏳️", "🌈"]) for _ in range(rng.randint(2, 4)))
        elif k < 0.7:
            s = "".join(chr(0x1F1E6 + rng.randint(0, 25)) for _ in range(2))
        elif k < 0.8:
            s = rng.choice(["☺️", "✌🏽", "#️⃣", "1️⃣", "©️", "™️", "⭐", "⚠️"])
        else:
            s = rng.choice([" ", "  ", " and ", "!", "\n", "lol", " 🙂 ok"])
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def _combining(rng, n):
    marks = [chr(c) for c in list(range(0x0300, 0x036F)) + list(range(0x1AB0, 0x1ABE)) + list(range(0x20D0, 0x20F0))]
    out, size = [], 0
    while size < n:
        k = rng.random()
        if k < 0.5:
            s = rng.choice("aeiouAEIOUnNcCzZ ǅ'-.!1") + "".join(rng.choice(marks) for _ in range(rng.randint(0, 3)))
        elif k < 0.6:
            s = "".join(rng.choice(marks) for _ in range(rng.randint(1, 5)))
        elif k < 0.7:
            s = rng.choice(["\n", " ", "\t", "\r\n", "'s", "'LL"])
        else:
            s = rng.choice(WORDS)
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
    out, size = [], 0
    while size < n:
        w = rng.choice(WORDS + NAMES)
        w = rng.choice([w, w.upper(), w.title(), w.swapcase()])
        s = w + rng.choice(CONTRACTIONS) + rng.choice([" ", "", ".", "\n", "s ", "S ", "'s"])
        out.append(s)
        size += len(s)
    return "".join(out)


def _whitespace(rng, n):
    spaces = [" ", "  ", "   ", "\t", "\t\t", "\n", "\r\n", "\r", "\n\n", "\r\r\n", " \n ", "\u00a0", "\u3000",
              "\u2028", "\u2003", "\x0b", "\x0c", "\u0085", "\u200b", "        "]
    out, size = [], 0
    while size < n:
        s = "".join(rng.choice(spaces) for _ in range(rng.randint(1, 6)))
        s += rng.choice(WORDS + ["(", "{", "—", "1", "!", "", "Ünïcode", "//", "'s"])
        out.append(s)
        size += len(s)
    return "".join(out) + rng.choice(["   ", "\n", " \t ", "\r\n\r\n", ""])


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
        raw = rng.randbytes(rng.randint(10, 600))
        if k < 0.3:
            s = base64.b64encode(raw).decode()
        elif k < 0.45:
            s = "".join(c for c in base64.b64encode(raw).decode() if c.isalpha())
        elif k < 0.6:
            s = raw.hex()
        elif k < 0.7:
            s = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(50, 3000)))
        elif k < 0.8:
            s = " " * rng.randint(2, 2000) + rng.choice(["x", "", "\n"])
        elif k < 0.9:
            s = rng.choice(["=", "-", "*", "#", "ab", "a", "ه", "中"]) * rng.randint(2, 1500)
        else:
            s = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(rng.randint(50, 2000)))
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
    "random_unicode": _random_unicode,
    "random_bytes": _random_bytes,
}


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
