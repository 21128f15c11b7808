"""Differential tests of the exact o200k_base counter against the reference
counter (tiktoken, built offline from the repository's vocabulary file),
through the test-only zx_count program."""
import pathlib
import random
import string
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import peers  # noqa: E402
import token_corpus  # noqa: E402
import translation_corpus  # noqa: E402

ZX_COUNT = peers.require_tool("zx_count")


# Runs of zx_count: as the machine allows, and with the optional vector code
# turned off, so that both versions of the merge steps are checked where there
# are two.
PORTABLE = ["--portable"]


@pytest.fixture(scope="module")
def reference():
    pytest.importorskip("tiktoken")
    enc = peers.o200k_reference()
    return lambda data: len(enc.encode(data.decode("utf-8", "replace"), allowed_special="all"))


def zx_counts(texts, flags=()):
    """Counts of many byte strings in one run of zx_count."""
    records = b"".join(b"%d\n" % len(t) + t for t in texts)
    out = subprocess.run([str(ZX_COUNT), *flags, "--records"], input=records, capture_output=True,
                         check=True).stdout
    return [int(line) for line in out.split()]


def mismatches(texts, reference, flags=()):
    return [(t[:80], ours, reference(t)) for t, ours in zip(texts, zx_counts(texts, flags)) if ours != reference(t)]


@pytest.mark.parametrize("flags", [(), PORTABLE], ids=["native", "portable"])
def test_corpus_counts_match_reference(reference, flags):
    corpus = token_corpus.documents(seed=1, scale=200)
    assert sum(len(d) for docs in corpus.values() for d in docs) > 3_000_000
    failures = {name: mismatches(docs, reference, flags) for name, docs in corpus.items()}
    assert {name: bad[:3] for name, bad in failures.items() if bad} == {}


def test_long_pieces_match_reference(reference):
    """Single pieces of hundreds to thousands of bytes, merged in chunks: letters
    at random of one case, words run together, and letters with a non-ASCII
    letter now and then (merged from characters)."""
    rng = random.Random(12)
    words = ["the", "quick", "brown", "fox", "tokenization", "international", "a", "zq"]
    texts = []
    for size in (129, 255, 256, 257, 511, 600, 1000, 4099):
        texts.append("".join(rng.choice(string.ascii_lowercase) for _ in range(size)))
        texts.append("".join(rng.choice(string.ascii_uppercase) for _ in range(size)))
        texts.append(" " + "".join(rng.choice(words) for _ in range(size // 5)))
        texts.append("".join(rng.choice(string.ascii_lowercase + "éßж") for _ in range(size)))
    data = [t.encode() for t in texts]
    assert mismatches(data, reference) == []
    assert mismatches(data, reference, PORTABLE) == []


EDGE_TEXTS = [
    "",
    "it's IT'S It'S it'Ll IT'LL they'RE We'rE you'VE I'M I'm she'D 'S 's x'ſ X'ſ a'sb a's's",
    "don't\nDON'T\r\nlone\rreturn\r\r\n\n\n  \n\t\n",
    "  leading and trailing   ",
    "tabs\t\tand\u00a0nbsp\u3000ideographic\u2028line\u2029para\u0085nel\u000bvt\u000cff",
    "   !!!  ...  ???\n   ///\n\n/\r\n/",
    "<|endoftext|>",
    "<|endoftext|><|endofprompt|>",
    "x<|endoftext|   <|endof <|ENDOFTEXT|> <|endoftext|>   \n",
    "12345678901234567890 1.5e-10 ١٢٣٤٥ １２３ ²³ ⅧⅨ 𝟘𝟙𝟚",
    "e\u0301e\u0301\u0301 A\u0301 \u0301\u0301x \u0301 ǅemal ǈ ΆΈ",
    "👨‍👩‍👧‍👦 🏳️‍🌈 👍🏽 🇯🇵 #️⃣ ❤️‍🔥",
    "日本語のテキスト、中文文本。한국어 텍스트",
    "مرحبا بالعالم، नमस्ते दुनिया। สวัสดีชาวโลก",
    "균ღべ 례ู 쁜ಿ ്ợრ奋 中文균ღべ中文",
    "CamelCaseIdentifier snake_case_name SCREAMING_CASE HTTPServerError iOS",
    "a" * 3000,
    " " * 3000 + "x",
    "\n" * 500 + " " * 500,
    "ab" * 1500,
    "".join(chr(0x4E00 + i * 37 % 20000) for i in range(1500)),
]
EDGE_BYTES = [
    b"\xff", b"\xfe\xff", b"abc\x80def", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80",
    b"\xc0\xaf", b"\xf4\x90\x80\x80", b"'\xff's", b" \xff\xfe ", b"<|endoftext|>\xff<|endof\xfftext|>",
]


def test_edge_texts_match_reference(reference):
    texts = [t.encode("utf-8") for t in EDGE_TEXTS] + EDGE_BYTES
    assert mismatches(texts, reference) == []


PATTERN_ALPHABET = st.sampled_from(
    list("aAzZ'sStTlLdDmMrReEvV ſ\t\r\n.,!?/-_0123456789") +
    ["\u00a0", "\u3000", "\u0301", "\u0300", "é", "ß", "ǅ", "ʰ", "中", "の", "ك", "ه", "न", "ि", "٣", "²", "Ⅻ",
     "😀", "\u200d", "\ufe0f", "<|endoftext|>", "<|endofprompt|>", "<|", "|>", "\U0001F1EF", "\U000E0001"])


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.one_of(st.text(max_size=60), st.lists(PATTERN_ALPHABET, max_size=60).map("".join),
                          st.binary(max_size=40)), min_size=1, max_size=40))
def test_random_texts_match_reference(reference, texts):
    data = [t if isinstance(t, bytes) else t.encode("utf-8", "surrogatepass") for t in texts]
    assert mismatches(data, reference) == []


# Invalid UTF-8 among text: runs of bytes that become U+FFFD, control
# characters and symbols, which the counter cuts where no token spans them.
REPAIRED_PARTS = st.one_of(
    st.binary(min_size=1, max_size=12),
    st.sampled_from([b"\xff", b"\xc3", b"\xe2\x82", b"\xef\xbf\xbd", b"\x00", b"\x18", b"\x7f", b"{", b"[", b"#",
                     b" ", b"\n", b"a", b"Zq", b"\xc2\xa9", b"\xd6\xac", "中".encode(), "😀".encode()]))


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.lists(REPAIRED_PARTS, min_size=1, max_size=60).map(b"".join), min_size=1, max_size=30))
def test_invalid_utf8_texts_match_reference(reference, texts):
    assert mismatches(texts, reference) == []


# Real translated text: the installed gettext catalogues of CJK languages and
# of other scripts (Arabic, Hindi, Russian, Greek, Hebrew, Thai, Bengali,
# Tamil): each category whole, its memos cold at first, then each message.
@pytest.mark.parametrize("name", sorted(translation_corpus.GROUPS))
def test_translated_text_matches_reference(reference, name):
    text = translation_corpus.categories(256 * 1024).get(name)
    if text is None:
        pytest.skip(f"no gettext catalogues of the {name} languages under {translation_corpus.LOCALES}")
    messages = text.split(b"\n")
    assert mismatches([text] + messages, reference) == []


# Words and sentences of those scripts drawn at random: letters, marks and
# signs of each block, with the spaces, punctuation and digits between.
SCRIPT_BLOCKS = [(0x0400, 0x04FF), (0x0370, 0x03FF), (0x0590, 0x05FF), (0x0600, 0x06FF), (0x0900, 0x097F),
                 (0x0E00, 0x0E7F), (0x0980, 0x09FF), (0x0B80, 0x0BFF), (0x3000, 0x30FF), (0x4E00, 0x9FFF),
                 (0x3400, 0x4DBF), (0xAC00, 0xD7A3), (0xFF00, 0xFFEF)]
SCRIPT_TEXT = st.one_of(*[st.text(st.one_of(st.characters(min_codepoint=lo, max_codepoint=hi),
                                            st.sampled_from(list(" ,.!?:;()\n0123456789-'\"、。"))),
                                  max_size=80) for lo, hi in SCRIPT_BLOCKS])


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(SCRIPT_TEXT, min_size=1, max_size=30))
def test_random_script_texts_match_reference(reference, texts):
    data = [t.encode("utf-8", "surrogatepass") for t in texts]
    # Each text alone, then all of them as one text, where pieces recur.
    assert mismatches(data + [b" ".join(data)], reference) == []
