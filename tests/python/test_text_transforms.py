"""Differential tests of the text transforms against Python's `re`.

Every hand-written matcher (the two timestamp shapes, the log-fold number
pattern, the five secret shapes) is compared with its Python `re` equivalent
on random and realistic texts: same matches, same output text, same counts.
The native side runs through `zx_text serve`.
"""

from __future__ import annotations

import random
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import peers
import text_oracles as O


@pytest.fixture(scope="module")
def zx():
    with O.ZxText(peers.require_tool("zx_text")) as z:
        yield z


def byte_spans(text: str, pattern) -> bytes:
    """The match spans of `pattern` in `text` as "begin end" byte offsets."""
    out = []
    for m in pattern.finditer(text):
        begin = len(text[: m.start()].encode())
        out.append(f"{begin} {begin + len(m.group().encode())}\n")
    return "".join(out).encode()


def secret_texts(n: int, seed: int):
    rng = random.Random(seed)
    for _ in range(n):
        yield O.random_secret_text(rng)
    for _ in range(n // 10):
        yield O.realistic_log(rng, 600, secret_rate=0.05)


# ---- Secret redaction --------------------------------------------------------------


@pytest.mark.parametrize("kind", list(O.SECRET_PATTERNS))
def test_each_secret_matcher_agrees_with_re(zx, kind):
    pattern, replacement = O.SECRET_PATTERNS[kind]
    matched = 0
    for text in secret_texts(2500, seed=zlib.crc32(kind.encode())):
        count, spans = zx.call("secret_spans", text, kind)
        assert spans == byte_spans(text, pattern), text
        expected, n = pattern.subn(replacement, text)
        assert zx.call("redact_pattern", text, kind) == (n, expected.encode()), text
        matched += count > 0
    assert matched > 100  # the generator reaches the interesting cases


def test_redact_and_contains_secret_agree_with_re(zx):
    for text in secret_texts(3000, seed=7):
        data = text.encode()
        expected, n = O.redact(data)
        assert zx.call("redact", data) == (n, expected.encode()), text
        assert zx.call("contains_secret", data)[0] == O.contains_secret(data), text


def test_redact_decodes_invalid_utf8_lossily(zx):
    rng = random.Random(3)
    bad = [b"\xff", b"\xc0\xaf", b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf0\x9f\x98", b"\x80\x80"]
    for _ in range(1500):
        parts = [rng.choice(bad) if rng.random() < 0.3 else O.random_secret_text(rng).encode()[:20]
                 for _ in range(rng.randrange(8))]
        data = b"".join(parts)
        expected, n = O.redact(data)
        assert zx.call("redact", data) == (n, expected.encode()), data
        assert zx.call("contains_secret", data)[0] == O.contains_secret(data), data


def test_basic_auth_never_joins_two_json_members(zx):
    # The credentials of a URL cannot run across quotes to a later '@'.
    text = '{"homepage":"https://example.com","email":"me@x.org","db":"postgres://u:p@h","api":"https://bob:pw@api.example"}'
    assert zx.call("redact", text) == (
        1, b'{"homepage":"https://example.com","email":"me@x.org","db":"postgres://u:p@h",'
           b'"api":"https://[REDACTED-BASIC-AUTH]@api.example"}')


# ---- Log compaction -----------------------------------------------------------------


def timestamp_lines(n: int, seed: int):
    """Valid ISO 8601 and syslog prefixes, and random mutations of them."""
    rng = random.Random(seed)
    alphabet = list(O.DIGITS + O.NOT_DIGITS) + list("-T:.Z+ \tazAJ\u00a0")

    def digits(k):
        return "".join(rng.choice(O.DIGITS) for _ in range(k))

    for _ in range(n):
        if rng.random() < 0.5:
            frac = rng.choice(["", "." + digits(rng.randint(1, 9))])
            zone = rng.choice(["Z", "+" + digits(2) + ":" + digits(2), "-" + digits(2) + ":" + digits(2)])
            ts = f"{digits(4)}-{digits(2)}-{digits(2)}T{digits(2)}:{digits(2)}:{digits(2)}{frac}{zone}"
        else:
            day = digits(rng.choice([1, 2]))
            ts = f"{rng.choice(O.MONTHS)}{rng.choice([' ', '  ', chr(9)])}{day}{rng.choice([' ', chr(9) + ' '])}{digits(2)}:{digits(2)}:{digits(2)}"
        line = ts + rng.choice(["", " ", "\t", "  \t"]) + rng.choice(["", "boot", " x", "5 y"])
        chars = list(line)
        for _ in range(rng.choice([0, 0, 1, 2])):
            i = rng.randrange(len(chars) + 1)
            op = rng.random()
            if op < 0.4 and i < len(chars):
                del chars[i]
            elif op < 0.7 and i < len(chars):
                chars[i] = rng.choice(alphabet)
            else:
                chars.insert(i, rng.choice(alphabet))
        yield "".join(chars)


def test_strip_timestamp_agrees_with_re(zx):
    stripped = 0
    for line in timestamp_lines(6000, seed=11):
        expected = O.strip_timestamp(line)
        assert zx.call("strip_timestamp", line)[1].decode() == expected, repr(line)
        stripped += expected != line
    assert 2000 < stripped < 5500


@pytest.mark.parametrize("strip", [False, True])
def test_compact_agrees_with_python(zx, strip):
    rng = random.Random(5)
    stamps = list(timestamp_lines(50, seed=2))
    for _ in range(1500):
        lines = [rng.choice(["a", "a ", "b", "", "\r", rng.choice(stamps) + " boot"]) for _ in range(rng.randrange(12))]
        text = rng.choice(["\n", "\r\n"]).join(lines) + rng.choice(["", "\n", "\r\n", "\r"])
        assert zx.call("compact", text, "strip" if strip else "keep")[1].decode() == O.compact(text, strip), repr(text)
    text = O.realistic_log(rng, 200_000)
    assert zx.call("compact", text, "strip" if strip else "keep")[1].decode() == O.compact(text, strip)


# ---- Log field fold --------------------------------------------------------------------

FOLD_PIECES = ["0", "1", "9", "0x", "x", "X", "a", "f", "F", "g", " ", "\r", "\n", "\r\n", "\t", '"', "\\", "\x01",
               "\x7f", "\u00e9", "\u2028", "\U0001f600", "\u0663", "req ", "id=", "0x1f", "0xZZ", "007", "10x1F"]


def fold_texts(n: int, seed: int):
    rng = random.Random(seed)
    for _ in range(n):
        shape = "".join(rng.choice(FOLD_PIECES) for _ in range(rng.randrange(12)))
        lines = [shape.replace("1", str(rng.randrange(10**6))) for _ in range(rng.randrange(1, 6))]
        lines += ["".join(rng.choice(FOLD_PIECES) for _ in range(rng.randrange(6))) for _ in range(rng.randrange(3))]
        rng.shuffle(lines)
        yield "\n".join(lines) + rng.choice(["", "\n"])


def test_fold_log_agrees_with_python(zx):
    folded_count = 0
    for text in fold_texts(4000, seed=13):
        expected = O.fold_log(text)
        _, folded = zx.call("fold_log", text)
        assert folded.decode() == expected, repr(text)
        folded_count += expected != text
        assert zx.call("unfold_log", folded)[1] == text.encode(), repr(text)
        assert O.unfold_log(expected) == text
    assert folded_count > 1000
    rng = random.Random(1)
    text = O.realistic_log(rng, 300_000)
    assert zx.call("fold_log", text)[1].decode() == O.fold_log(text)


line_text = st.lists(
    st.one_of(st.sampled_from(FOLD_PIECES), st.text(max_size=6)),
    max_size=12,
).map("".join)


@settings(max_examples=400, deadline=None)
@given(lines=st.lists(line_text, max_size=10), ending=st.sampled_from(["\n", "\r\n"]),
       final=st.sampled_from(["", "\n", "\r\n", "\r"]), repeat=st.integers(1, 3))
def test_fold_then_unfold_is_identity(zx, lines, ending, final, repeat):
    text = ending.join(lines * repeat) + final
    _, folded = zx.call("fold_log", text)
    assert zx.call("unfold_log", folded)[1] == text.encode()
    assert zx.call("round_trips", text)[0] == 1


def test_round_trips_rejects_invalid_utf8(zx):
    assert zx.call("round_trips", b"n 1\nn 2\nn 3\n")[0] == 1
    assert zx.call("round_trips", b"n 1\xff\nn 2\xff\nn 3\xff\n")[0] == 0


# ---- Diff compaction ---------------------------------------------------------------------


@pytest.mark.parametrize("keep", [True, False])
def test_compact_diff_agrees_with_python(zx, keep):
    rng = random.Random(17)
    pieces = ["diff --git a b", "diff --gi", "index 1..2", "index", "--- a", "---", "+++ b", "+++", "@@ -1 +1 @@",
              "@", "+x", "-y", " ctx", "", "\r", "\\ No newline at end of file", "x"]
    for _ in range(1500):
        lines = [rng.choice(pieces) for _ in range(rng.randrange(10))]
        text = rng.choice(["\n", "\r\n"]).join(lines) + rng.choice(["", "\n", "\r\n"])
        got = zx.call("compact_diff", text, "keep" if keep else "drop")[1].decode()
        assert got == O.compact_diff(text, keep), repr(text)
    text = O.realistic_diff(rng, 300)
    assert zx.call("compact_diff", text, "keep" if keep else "drop")[1].decode() == O.compact_diff(text, keep)


# ---- Bad input ----------------------------------------------------------------------------


def test_invalid_utf8_in_the_text_transforms(zx):
    # The pipeline hands these transforms valid UTF-8 only; given anything
    # else they must still answer, and a fold of it never counts as a round trip.
    rng = random.Random(23)
    pieces = [b"\xff", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\x80", b"1", b"0x", b" ",
              b"\n", b"\r\n", b"2024-01-02T03:04:05Z ", b"+a", b"@@ ", b"eyJ", b"\x00"]
    for _ in range(1000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(30))) * rng.choice([1, 3])
        for cmd, arg in [("compact", "strip"), ("compact_diff", "keep"), ("fold_log", "-"), ("unfold_log", "-")]:
            zx.call(cmd, data, arg)
        valid = True
        try:
            data.decode()
        except UnicodeDecodeError:
            valid = False
        assert zx.call("round_trips", data)[0] == int(valid), data


def test_huge_lines_nul_bytes_and_digit_lines(zx):
    size = 8 << 20
    inputs = {
        "digits": b"7" * size,
        "digit lines": b"1234567890\n" * (size // 11),
        "nul": b"\0" * size,
        "nul lines": b"a\0 1\n" * (size // 5),
        "eyJ": b"eyJ" * (size // 3),
        "http": b"http://ahttps://a:b" * (size // 19),
        "bearer": b"bearer\t=" * (size // 8),
    }
    for name, data in inputs.items():
        for cmd, arg in [("redact", "-"), ("contains_secret", "-"), ("compact", "strip"), ("fold_log", "-"),
                         ("unfold_log", "-"), ("compact_diff", "keep")]:
            zx.call(cmd, data, arg)  # must answer: no crash, no quadratic blow-up
    # Spot checks where the answer is known.
    assert zx.call("redact", inputs["nul"]) == (0, inputs["nul"])
    assert zx.call("fold_log", inputs["nul lines"])[1] == inputs["nul lines"]
    folded = zx.call("fold_log", inputs["digit lines"])[1]
    assert folded.startswith(b'__zx_logfold1__\n["\\u0000\\n"]\n0 1234567890\n')
    assert zx.call("unfold_log", folded)[1] == inputs["digit lines"]
    assert zx.call("compact", inputs["digit lines"], "strip")[1] == b"1234567890\n[repeated %dx]\n1234567890" % (size // 11)
