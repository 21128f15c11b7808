"""Secrets through the installed module: JSON payloads whose secrets hide
behind escapes, JSON that redaction must not break, the store's refusal of
such secrets, store roots with NUL, and running out of memory.

What counts as a secret is the `re` equivalent of the patterns in
text_oracles, applied to every string value the way a model would read it.
"""

from __future__ import annotations

import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import peers
import text_oracles as O

zanthorix = pytest.importorskip("zanthorix")

SECRETS = [
    "sk-abcdefghij0123456789", "sk-proj-Ab_cd-EFghij0123456789xyz", "sk-ant-api03-" + "x_Y-" * 6,
    "AKIAIOSFODNN7EXAMPLE", "Bearer abc.DEF~+/=", "bearer\ttok", "https://bob:pw@db.example",
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "ghp_" + "a1" * 18, "github_pat_" + "1_" * 11,
    "xoxb-1234-abcdef", "sk_live_" + "Z9" * 8, "AIza" + "Sy-_" * 8 + "abc",
]
# Pieces that sit next to secrets: escape letters, hex digits, word characters.
PIECES = ["b", "e", "A", "r", "x", "7", " ", "-", "_", ".", "\b", "\r", "\n", "\t", "\\", '"', "/", "\u000b",
          "\u0aaa", "\u00e9", "\U0001f600", "bearer", "sk-", "ghp_", "AKIA", "eyJ", "http", "[REDACTED:jwt]"]


def json_string(text: str, rng: random.Random, escape_rate: float) -> str:
    """`text` as a JSON string literal, each character escaped at random."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
        if ch in short and (code < 0x20 or ch in '"\\' or rng.random() < 0.5):
            out.append(short[ch])
        elif code < 0x20 or rng.random() < escape_rate:
            if code > 0xFFFF:
                code -= 0x10000
                out.append(f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04X}")
            else:
                out.append(f"\\u{code:04x}" if rng.random() < 0.5 else f"\\u{code:04X}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def secret_text(rng: random.Random) -> str:
    return "".join(rng.choice(SECRETS) if rng.random() < 0.3 else rng.choice(PIECES)
                   for _ in range(rng.randrange(1, 6)))


def random_document(rng: random.Random) -> str:
    """A JSON object holding a table of like records and loose strings, with
    secret-like strings and escapes anywhere."""
    rate = rng.choice([0.0, 0.1, 0.5])
    s = lambda text: json_string(text, rng, rate)
    records = []
    shared = secret_text(rng)
    for i in range(rng.randrange(0, 12)):
        note = shared if rng.random() < 0.5 else secret_text(rng)
        records.append("{" + f'{s("id")}: {i}, {s("note")}: {s(note)}, {s(secret_text(rng))}: {s("v")}' + "}")
    loose = ", ".join(s(secret_text(rng)) for _ in range(rng.randrange(0, 4)))
    return ("{" + f'{s("items")}: [' + ", ".join(records) + "], " + f'{s("loose")}: [{loose}], '
            + f'{s(secret_text(rng))}: {s(secret_text(rng))}' + "}")


def strings_of(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from strings_of(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from strings_of(item)


def assert_no_secret(value, context):
    for text in strings_of(value):
        assert not O.matches_any(text), (text, context)


CALLS = [
    dict(format="json", preset="balanced"),
    dict(format="json", preset="aggressive"),
    dict(format="json", preset="conservative"),
    dict(format="json", preset="aggressive", encoding="toon"),
    dict(format="openai_json", preset="aggressive"),
    dict(format="anthropic_json", preset="balanced"),
    dict(format="json", preset="aggressive", pruning=True),
]


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(seed=st.integers(0, 2**32 - 1), call=st.sampled_from(CALLS))
def test_json_outputs_stay_valid_and_hold_no_secret(seed, call):
    doc = random_document(random.Random(seed))
    json.loads(doc)  # the generator writes valid JSON
    kwargs = dict(call)
    with tempfile.TemporaryDirectory() as store:
        if kwargs.pop("pruning", False):
            kwargs["pruning"] = zanthorix.PruningPolicy(keep_ratio=0.5, retrieval_store=store)
        result = zanthorix.compress(doc, **kwargs)
        if kwargs.get("encoding") == "toon":
            value = json.loads(zanthorix.decode(result.payload, from_format="toon"))
        else:
            sent = json.loads(result.payload)  # never invalid JSON
            assert_no_secret(sent, doc)
            value = json.loads(zanthorix.decode(result.payload, from_format="json"))
        assert_no_secret(value, doc)
        # Nothing that reached the store holds a secret either, escaped or not.
        for path in pathlib.Path(store).rglob("*.bin"):
            assert not O.contains_secret(path.read_bytes()), (path.read_bytes(), doc)


@pytest.mark.parametrize("fmt", ["json", "openai_json", "anthropic_json"])
@pytest.mark.parametrize("payload, expected, replaced", [
    # The escape \b is not the b of "bearer".
    ('{"h": "x\\bearer abc", "n": 1}', {"h": "x\bearer abc", "n": 1}, False),
    ('{"h": "x\\\\bearer abc"}', {"h": "x\\Bearer [REDACTED:bearer_token]"}, True),
    ('["\\rk_live_abcdefgh01234567", "\\u000bearer tok"]', ["\rk_live_abcdefgh01234567", "\u000bearer tok"], False),
    # Secrets spelled with escapes.
    ('{"note": "key sk-\\u0061bcdefghijklmnopqrstuvwx here"}', {"note": "key [REDACTED:api_key] here"}, True),
    ('["AKIA\\u0041OSFODNN7EXAMPLE"]', ["[REDACTED:aws_key]"], True),
    ('{"auth": "Bearer\\u0020abc.def"}', {"auth": "Bearer [REDACTED:bearer_token]"}, True),
    ('{"k": "\\u0073k-proj-abcdefghij0123456789"}', {"k": "[REDACTED:api_key]"}, True),
])
def test_json_escapes_neither_break_nor_hide(fmt, payload, expected, replaced):
    result = zanthorix.compress(payload, format=fmt)
    assert json.loads(result.payload) == expected
    redaction = result.report.raw["transforms"][0]
    assert (redaction["id"], redaction["status"]) == ("secret_redaction", "applied" if replaced else "no_op")


def test_the_store_refuses_originals_whose_secret_hides_behind_escapes(tmp_path):
    items = [{"id": i, "text": f"row {i} " + "lorem ipsum " * 5} for i in range(40)]
    payload = json.dumps({"note": "key sk-abcdefghijklmnopqrstuvwx here", "items": items}).replace(
        "sk-abc", "sk-\\u0061bc")
    assert "sk-\\u0061bcd" in payload and O.contains_secret(payload.encode())
    store = tmp_path / "store"
    policy = zanthorix.PruningPolicy(keep_ratio=0.3, retrieval_store=str(store))
    result = zanthorix.compress(payload, format="json", pruning=policy)
    retrieval = result.report.raw["retrieval"]
    assert retrieval["persisted_original_bytes"] == 0
    assert retrieval["skipped_original_bytes"] == len(payload)
    for path in store.rglob("*.bin"):  # dropped elements, if any, come from the redacted text
        assert not O.contains_secret(path.read_bytes()), path.read_bytes()


@pytest.mark.parametrize("root", ["/tmp/zx-nul/cut\0suffix", "\0", pathlib.PurePosixPath("/tmp/zx-nul/a\0b")])
def test_store_roots_with_nul_are_refused(tmp_path, root):
    if isinstance(root, str):
        root = root.replace("/tmp/zx-nul", str(tmp_path))
    else:
        root = pathlib.PurePosixPath(str(root).replace("/tmp/zx-nul", str(tmp_path)))
    with pytest.raises(ValueError) as refused:
        zanthorix.retrieve("0" * 64, retrieval_store=root)
    assert refused.value.args == ("embedded null byte",)
    with pytest.raises(ValueError) as refused:
        zanthorix.PruningPolicy(keep_ratio=0.5, retrieval_store=root)
    assert refused.value.args == ("embedded null byte",)
    assert list(tmp_path.iterdir()) == []


# Runs in a child whose address space is capped a little above what it
# already uses, then asks for far more.
OUT_OF_MEMORY = textwrap.dedent("""
    import resource, sys, zanthorix
    zanthorix.compress(b'[1, 2]', format="json")  # the tokenizer is built before the cap
    payload = b"[" + b"1," * 12_000_000 + b"1]"
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (160 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    for name, call in [("compress", lambda: zanthorix.compress(payload, format="json")),
                       ("inspect", lambda: zanthorix.inspect(payload, format="json")),
                       ("decode", lambda: zanthorix.decode(payload, from_format="json"))]:
        try:
            call()
            print(name, "returned")
        except MemoryError:
            print(name, "MemoryError")
    del payload
    print(len(zanthorix.compress(b'[1, 2]', format="json").payload))
""")


@pytest.mark.skipif(peers.SANITIZED, reason="an address-space limit cannot be set under AddressSanitizer")
def test_out_of_memory_raises_memory_error():
    r = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().split("\n") == ["compress MemoryError", "inspect MemoryError", "decode MemoryError",
                                             "5", ""]


@pytest.mark.skipif(peers.SANITIZED, reason="an address-space limit cannot be set under AddressSanitizer")
def test_the_command_reports_out_of_memory(tmp_path):
    cli = peers.cli()
    if cli is None:
        pytest.skip("zanthorix command not built")
    payload = tmp_path / "big.json"
    payload.write_bytes(b"[" + b"1," * 30_000_000 + b"1]")

    def cap():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (600 << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))

    r = subprocess.run([cli, "compress", "--format", "json", str(payload)], capture_output=True, timeout=300,
                       preexec_fn=cap)
    assert (r.returncode, r.stderr) == (1, b"zanthorix: out of memory\n")
    assert r.stdout == b""
