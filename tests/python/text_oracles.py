"""Python `re`-based equivalents of the text transforms, a client for the
`zx_text serve` driver, and generators of random and realistic log texts.

Shared by tests/python/test_text_transforms.py (differential tests) and
bench/text_bench.py (throughput next to these equivalents).

Python's built-in classes differ from the transforms' ones in two places, so
the patterns spell them out:
  - \\s in Python also matches U+001C..U+001F; here it is Unicode White_Space;
  - (?i) in Python also lets the Bearer token class admit U+0130 and U+0131;
    here the case-insensitive parts are written as explicit classes, with
    U+017F and U+212A (the characters that fold to s and k) added.
\\d is Python's own (general category Nd); the generators only use digits whose
category is the same in every Unicode version involved.
"""

from __future__ import annotations

import itertools
import json
import random
import re

import peers

WS = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
URL_STOP = "\"'`\\\\<>{}|^\\[\\]#?"

ISO8601 = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})[ \t]+")
SYSLOG = re.compile(r"[A-Z][a-z]{2}[ \t]+\d{1,2}[ \t]+\d{2}:\d{2}:\d{2}[ \t]+")
VAR = re.compile(r"0x[0-9a-fA-F]+|[0-9]+")

SECRET_PATTERNS = {
    "jwt": (re.compile(r"eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+"), "[REDACTED:jwt]"),
    "api_key": (
        re.compile(r"(?<![A-Za-z0-9])(?:sk-(?:proj|svcacct|admin|ant-api03)-[A-Za-z0-9_-]{20,}|sk-[A-Za-z0-9]{20,}"
                   r"|[sr]k_live_[A-Za-z0-9]{16,}|gh[pousr]_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{22,}"
                   r"|xox[baprs]-[A-Za-z0-9-]{10,}|AIza[A-Za-z0-9_-]{35})"),
        "[REDACTED:api_key]",
    ),
    "aws_key": (re.compile(r"AKIA[0-9A-Z]{16}"), "[REDACTED:aws_key]"),
    "basic_auth": (
        re.compile(rf"(https?://)[^:/@{WS}{URL_STOP}]+:[^@/{WS}{URL_STOP}]+@"),
        r"\1[REDACTED-BASIC-AUTH]@",
    ),
    "bearer": (
        re.compile(rf"[Bb][Ee][Aa][Rr][Ee][Rr][{WS}]+[A-Za-z0-9\-._~+/\u017f\u212a]+=*"),
        "Bearer [REDACTED:bearer_token]",
    ),
}

MARKER = "__zx_logfold1__"


# ---- Python equivalents -------------------------------------------------------


def redact(data: bytes) -> tuple[str, int]:
    """The five patterns in order, in rounds until a round finds nothing."""
    text = data.decode("utf-8", "replace")
    total, found = 0, 1
    while found:
        found = 0
        for pattern, replacement in SECRET_PATTERNS.values():
            text, n = pattern.subn(replacement, text)
            found += n
        total += found
    return text, total


JSON_ESCAPE = re.compile(r'\\(?:u([dD][89abAB][0-9a-fA-F]{2})\\u([dD][c-fC-F][0-9a-fA-F]{2})|u([0-9a-fA-F]{4})|(["\\/bfnrt]))')
SHORT_ESCAPES = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}


def decode_json_escapes(text: str) -> str:
    """Every well-formed JSON escape decoded; lone surrogates become U+FFFD."""
    def one(m):
        if m.group(1):
            return chr(0x10000 + ((int(m.group(1), 16) - 0xD800) << 10) + int(m.group(2), 16) - 0xDC00)
        if m.group(3):
            unit = int(m.group(3), 16)
            return "\ufffd" if 0xD800 <= unit <= 0xDFFF else chr(unit)
        return SHORT_ESCAPES[m.group(4)]
    return JSON_ESCAPE.sub(one, text)


def matches_any(text: str) -> bool:
    return any(p.search(text) for p, _ in SECRET_PATTERNS.values())


def contains_secret(data: bytes) -> bool:
    text = data.decode("utf-8", "replace")
    return matches_any(text) or matches_any(decode_json_escapes(text))


def lines_without_terminators(text: str) -> list[str]:
    pieces = text.split("\n")
    last = pieces.pop()  # after the final line feed: a line only when not empty
    lines = [p[:-1] if p.endswith("\r") else p for p in pieces]
    if last:
        lines.append(last)
    return lines


def strip_timestamp(line: str) -> str:
    m = ISO8601.match(line) or SYSLOG.match(line)
    return line[m.end():] if m else line


def compact(text: str, strip: bool) -> str:
    if not text:
        return ""
    lines = lines_without_terminators(text)
    if strip:
        lines = [strip_timestamp(l) for l in lines]
    out = []
    for line, group in itertools.groupby(lines):
        n = len(list(group))
        out += [line, f"[repeated {n}x]", line] if n >= 3 else [line] * n
    return "\n".join(out)


def fold_log(text: str) -> str:
    if not text or "\0" in text:
        return text
    lines = re.findall(r"[^\n]*\n|[^\n]+", text)
    if len(lines) < 3:
        return text
    templates: dict[str, int] = {}
    records = []
    for line in lines:
        variables = VAR.findall(line)
        index = templates.setdefault(VAR.sub("\0", line), len(templates))
        records.append(" ".join([str(index), *variables]))
    if len(templates) >= len(lines):
        return text
    array = json.dumps(list(templates), ensure_ascii=False, separators=(",", ":"))
    return "\n".join([MARKER, array, *records])


def unfold_log(text: str) -> str:
    """The inverse of fold_log; malformed input comes back unchanged."""
    pieces = text.split("\n")
    if len(pieces) < 2 or pieces[0] != MARKER:
        return text
    try:
        templates = json.loads(pieces[1])
    except ValueError:
        return text
    if not isinstance(templates, list) or not all(isinstance(t, str) for t in templates):
        return text
    parts = [t.split("\0") for t in templates]
    out = []
    for record in pieces[2:]:
        index, *variables = record.split(" ")
        if not re.fullmatch(r"\+?[0-9]+", index) or int(index) >= len(parts):
            return text
        template = parts[int(index)]
        if len(variables) != len(template) - 1:
            return text
        out.append(template[0])
        for variable, part in zip(variables, template[1:]):
            out += [variable, part]
    return "".join(out)


def compact_diff(text: str, keep_change_lines: bool) -> str:
    out, dropped = [], 0
    label = "context lines" if keep_change_lines else "lines"
    for line in lines_without_terminators(text):
        header = line.startswith(("diff --git", "index ", "--- ", "+++ ", "@@"))
        if header or (keep_change_lines and line[:1] in ("+", "-")):
            if dropped:
                out.append(f"[{dropped} {label} dropped]")
                dropped = 0
            out.append(line)
        else:
            dropped += 1
    if dropped:
        out.append(f"[{dropped} {label} dropped]")
    return "\n".join(out)


# ---- The native driver ----------------------------------------------------------


class ZxText(peers.Server):
    """One `zx_text serve` process; call(cmd, arg, data) -> (extra, output)."""

    def call(self, cmd: str, data: bytes | str, arg: str = "-") -> tuple[int, bytes]:
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(f"{cmd} {arg} {len(data)}\n".encode() + data)
        self.proc.stdin.flush()
        header = self.proc.stdout.readline()
        if not header:
            raise RuntimeError(f"zx_text exited with {self.proc.wait()} on {cmd} {arg}")
        extra, length = map(int, header.split())
        return extra, self.proc.stdout.read(length)


# ---- Texts ------------------------------------------------------------------------

DIGITS = "0123456789" + "\u0660\u0663\u0669" + "\u06f4\u0966\u096f" + "\uff10\uff15" + "\U0001d7ce\U0001d7d7"
NOT_DIGITS = "\u00b2\u2460\u2167\u0f2a"

SECRET_PIECES = [
    "eyJ", "eyJhbGciOiJIUzI1NiJ9", ".", "-", "_", "sk-", "AKIA", "IOSFODNN7EXAMPLE", "http", "https", "://",
    "s", ":", "@", "/", "//", "bearer", "Bearer", "BEARER", "bEaReR", " ", "\t", "\n", "\r\n", "\x0b", "\x1c",
    "\x85", "\u00a0", "\u1680", "\u2003", "\u2028", "\u202f", "\u3000", "\u200b", "=", "==", '"', "'", "`", "\\",
    "?", "#", "[", "]", "{", "}", "<", ">", "|", "^", "~", "+", "a", "Z", "0", "9", "\u017f", "\u212a",
    "\u0130", "\u0131", "\u00e9", "\U0001f600", "\u0663", "\0", "\ufffd", "[REDACTED:jwt]", "[REDACTED-BASIC-AUTH]",
    "sk-proj-", "sk-svcacct-", "sk-admin-", "sk-ant-api03-", "sk_live_", "rk_live_", "ghp_", "gho_", "ghr_", "gh",
    "github_pat_", "git", "xoxb-", "xoxs-", "xox", "AIza", "AIz", "\\u0061", "\\n", "\\b", "\\ud83d\\ude00",
]


def random_alnum(rng: random.Random, n: int) -> str:
    return "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") for _ in range(n))


def random_key_body(rng: random.Random, n: int) -> str:
    return "".join(rng.choice("ABCxyz019-_") for _ in range(n))


CREDENTIAL_CHARS = list("aZ09.-_~%!$&()*+,;=:@/ \t\"'`\\<>{}|^[]#?\0") + ["\u00e9", "\u00a0", "\u3000", "\x1c", "\ufffd"]


def random_credential_url(rng: random.Random) -> str:
    """scheme://user:password@host where user and password may hold any delimiter."""
    def part():
        return "".join(rng.choice(CREDENTIAL_CHARS) if rng.random() < 0.3 else rng.choice("abcXYZ123")
                       for _ in range(rng.randrange(5)))
    return f"http{rng.choice(['', 's'])}://{part()}:{part()}@{part()}"


def random_secret_text(rng: random.Random) -> str:
    parts = []
    for _ in range(rng.randrange(40)):
        r = rng.random()
        if r < 0.05:
            parts.append(random_credential_url(rng))
        elif r < 0.15:
            parts.append(random_alnum(rng, rng.choice([1, 2, 5, 15, 16, 19, 20, 21, 30])))
        elif r < 0.25:
            parts.append(rng.choice(realistic_secrets(rng)))
        else:
            parts.append(rng.choice(SECRET_PIECES))
    return "".join(parts)


def realistic_secrets(rng: random.Random) -> list[str]:
    return [
        "eyJ" + random_alnum(rng, 20) + "." + random_alnum(rng, 30) + "." + random_alnum(rng, 20) + "-_",
        "sk-" + random_alnum(rng, rng.choice([19, 20, 48])),
        rng.choice(["sk-proj-", "sk-svcacct-", "sk-admin-", "sk-ant-api03-"]) + random_key_body(rng, rng.choice([19, 20, 64])),
        rng.choice(["sk_live_", "rk_live_"]) + random_alnum(rng, rng.choice([15, 16, 24])),
        "gh" + rng.choice("pousr") + "_" + random_alnum(rng, rng.choice([35, 36, 40])),
        "github_pat_" + "".join(rng.choice("AB09_z") for _ in range(rng.choice([21, 22, 82]))),
        "xox" + rng.choice("baprs") + "-" + "".join(rng.choice("a9-") for _ in range(rng.choice([9, 10, 40]))),
        "AIza" + random_key_body(rng, rng.choice([34, 35, 39])),
        "AKIA" + "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") for _ in range(16)),
        f"https://{random_alnum(rng, 6)}:{random_alnum(rng, 10)}@db.example.com:5432/app",
        f"http://{random_alnum(rng, 4)}@host/x",
        "Authorization: Bearer " + random_alnum(rng, 32) + "==",
        '{"homepage":"https://example.com","email":"me@x.org"}',
    ]


LEVELS = ["INFO", "WARN", "ERROR", "DEBUG"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def realistic_log_line(rng: random.Random, secret_rate: float = 0.002) -> str:
    kind = rng.random()
    if kind < 0.6:
        ts = f"2024-{rng.randint(1, 12):02}-{rng.randint(1, 28):02}T{rng.randint(0, 23):02}:{rng.randint(0, 59):02}:{rng.randint(0, 59):02}.{rng.randint(0, 999):03}Z"
    elif kind < 0.9:
        ts = f"{rng.choice(MONTHS)} {rng.randint(1, 28):2} {rng.randint(0, 23):02}:{rng.randint(0, 59):02}:{rng.randint(0, 59):02}"
    else:
        ts = "  at"
    body = rng.choice([
        f"{rng.choice(LEVELS)} request id={rng.randint(1, 10**6)} path=/api/v1/items/{rng.randint(1, 5000)} status={rng.choice([200, 201, 404, 500])} took {rng.randint(1, 900)}ms",
        f"{rng.choice(LEVELS)} worker-{rng.randint(1, 16)} processed batch {rng.randint(1, 10**5)} in {rng.random():.3f}s",
        f"{rng.choice(LEVELS)} connection from 10.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(0, 255)}:{rng.randint(1024, 65535)} accepted",
        f"{rng.choice(LEVELS)} cache miss key=user:{rng.randint(1, 10**7)} addr=0x{rng.getrandbits(48):x}",
        "DEBUG heartbeat ok",
        f'{rng.choice(LEVELS)} payload {{"user":"u{rng.randint(1, 999)}","url":"https://example.com/p?q={rng.randint(1, 99)}","email":"me@x.org"}}',
    ])
    if rng.random() < secret_rate * 10:
        body += " " + rng.choice(realistic_secrets(rng))
    return f"{ts} {body}"


def realistic_log(rng: random.Random, size: int, secret_rate: float = 0.002) -> str:
    lines, total = [], 0
    while total < size:
        line = realistic_log_line(rng, secret_rate)
        repeats = 3 if rng.random() < 0.05 else 1
        for _ in range(repeats):
            lines.append(line)
        total += (len(line) + 1) * repeats
    return "\n".join(lines) + "\n"


def realistic_diff(rng: random.Random, files: int) -> str:
    out = []
    for f in range(files):
        out += [f"diff --git a/src/f{f}.py b/src/f{f}.py", f"index {rng.getrandbits(28):07x}..{rng.getrandbits(28):07x} 100644",
                f"--- a/src/f{f}.py", f"+++ b/src/f{f}.py"]
        for h in range(rng.randint(1, 4)):
            out.append(f"@@ -{h * 40 + 1},7 +{h * 40 + 1},8 @@ def f{h}():")
            for _ in range(rng.randint(0, 6)):
                out.append(rng.choice([" context line", "-removed line", "+added line", "", "---", "+++",
                                       "\\ No newline at end of file", " \tx = 1"]))
    return "\n".join(out) + rng.choice(["", "\n"])
