"""End-to-end tests of the zanthorix command: stdout, stderr and exit status.

The binary is ZX_CLI_BIN when set, else `zanthorix` on PATH, else a build's
cli/zanthorix (the release build's first).
"""

import hashlib
import json
import os
import subprocess

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import peers

BIN = peers.cli()
pytestmark = pytest.mark.skipif(BIN is None, reason="zanthorix command not built")

REPORT_KEYS = [
    "schema_version", "original_tokens", "compressed_tokens", "saved_tokens", "savings_ratio", "savings_pct",
    "estimator", "status", "preset", "format", "output_encoding", "task_scope", "request_id", "pipeline",
    "quality", "budget", "encoding", "pruning", "cache", "retrieval", "output_savings", "bypass", "command",
    "ledger", "transforms", "warnings",
]

RECORDS = json.dumps([{"id": i, "name": f"user{i}", "role": "member", "active": i % 2 == 0} for i in range(30)],
                     indent=2).encode()
CHAT = json.dumps({"messages": [{"role": "system", "content": "Be terse."},
                                {"role": "user", "content": "Summarize the log."}]}, indent=2).encode()
WORDS = "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega".split()
ARTICLES = json.dumps([{"id": i, "body": " ".join(WORDS[(i * 7 + j * j) % len(WORDS)] + str(j * i % 97)
                                                  for j in range(60))} for i in range(30)]).encode()
LOG = b"".join(b"GET /items/%d 200 in %dms\n" % (i % 4, 3 + i % 5) for i in range(60))


def zx(*args, stdin=b"", env=None):
    return subprocess.run([BIN, *map(str, args)], input=stdin, capture_output=True, timeout=60,
                          env={**os.environ, **(env or {})})


def parse_report(text):
    """The report's JSON form: compact, keys in declaration order, one newline."""
    assert text.endswith(b"\n") and text.count(b"\n") == 1
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert text.decode() == json.dumps(report, separators=(",", ":"), ensure_ascii=False) + "\n"
    return report


@pytest.fixture
def files(tmp_path):
    for name, data in {"records.json": RECORDS, "chat.json": CHAT, "app.log": LOG, "articles.json": ARTICLES}.items():
        (tmp_path / name).write_bytes(data)
    return tmp_path


# ---- compress and inspect -----------------------------------------------------------


def test_compress_writes_payload_and_report(files):
    r = zx("compress", files / "records.json", "--format", "json", "--report", "-")
    assert r.returncode == 0
    report = parse_report(r.stderr)
    assert json.loads(r.stdout)  # folded JSON, still JSON
    assert b"__zx_cols__" in r.stdout
    assert report["format"] == "json" and report["output_encoding"] == "json" and report["status"] == "compressed"
    assert [t["id"] for t in report["transforms"]] == ["secret_redaction", "json_minify", "json_field_fold",
                                                      "json_value_dict"]
    assert report["estimator"] == {"backend": "tiktoken", "model": "o200k_base", "is_exact": True}
    assert report["compressed_tokens"] == int(zx("count", stdin=r.stdout).stdout)
    assert report["original_tokens"] == int(zx("count", files / "records.json").stdout)
    # The fold decodes back to the same records.
    d = zx("decode", "--from", "json", stdin=r.stdout)
    assert d.returncode == 0 and json.loads(d.stdout) == json.loads(RECORDS)


def test_inspect_prints_the_report_and_output_file(files):
    r = zx("inspect", files / "records.json", "--format", "JSON", "--preset", "Conservative")
    assert r.returncode == 0 and r.stderr == b""
    report = parse_report(r.stdout)
    assert report["preset"] == "conservative"
    assert [t["id"] for t in report["transforms"]] == ["secret_redaction", "json_minify"]

    out = files / "out.json"
    r = zx("compress", files / "chat.json", "--format", "openai_json", "-o", out, "--report", files / "rep.json")
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""
    assert json.loads(out.read_bytes()) == json.loads(CHAT)
    report = parse_report((files / "rep.json").read_bytes())
    assert report["output_encoding"] == "native"
    assert report["budget"]["protected_floor"] == int(zx("count", stdin=b"Be terse.Summarize the log.").stdout)


def test_stdin_and_dash_read_the_payload():
    for args in (["compress"], ["compress", "-"], ["compress", "--", "-"]):
        r = zx(*args, stdin=b"plain words")
        assert (r.returncode, r.stdout, r.stderr) == (0, b"plain words", b"")


def test_toon_output_and_decode(files):
    r = zx("compress", files / "records.json", "--format", "json", "--encoding", "TOON", "--report", "-")
    assert r.returncode == 0
    report = parse_report(r.stderr)
    assert report["output_encoding"] == "toon"
    assert report["encoding"]["codec"] == "toon" and report["encoding"]["roundtrip_verified"] is True
    assert report["compressed_tokens"] == report["encoding"]["tokens_after"]
    d = zx("decode", "--from", "toon", stdin=r.stdout)
    assert d.returncode == 0 and json.loads(d.stdout) == json.loads(RECORDS)


def test_log_compaction_leaves_a_folded_log_decodable(files):
    log = LOG + LOG
    r = zx("compress", "--format", "plain_text", "--task-scope", "general", "--enable", "log_compaction",
           "--report", "-", stdin=log)
    assert r.returncode == 0
    report = parse_report(r.stderr)
    outcome = {t["id"]: (t["status"], t["skipped_reason"]) for t in report["transforms"]}
    assert outcome["log_field_fold"] == ("applied", None)
    assert outcome["log_compaction"] == ("skipped", "not_applicable_to_format")
    assert zx("decode", stdin=r.stdout).stdout == log


def test_policy_fields_reach_the_report(files):
    r = zx("inspect", files / "app.log", "--format", "command_output", "--disable", "log_field_fold",
           "--target-tokens", "5", "--preset", "aggressive")
    report = parse_report(r.stdout)
    assert r.returncode == 0
    assert [t["id"] for t in report["transforms"]] == ["secret_redaction"]
    assert report["budget"]["status"] == "best_effort" and report["budget"]["target_tokens"] == 5

    r = zx("inspect", "--format", "git_diff", "--task-scope", "code_review", "--allow-experimental",
           stdin=b"diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n context\n-a\n+b\n")
    assert [t["id"] for t in parse_report(r.stdout)["transforms"]] == ["secret_redaction", "diff_compaction"]

    r = zx("inspect", files / "chat.json", "--format", "openai_json", "--no-protect-last-user-message")
    assert parse_report(r.stdout)["budget"]["protected_floor"] == int(zx("count", stdin=b"Be terse.").stdout)


def test_require_target_unmet_exits_3(files):
    rep = files / "rep.json"
    r = zx("compress", files / "chat.json", "--format", "openai_json", "--target-tokens", "1", "--require-target",
           "--report", rep)
    assert r.returncode == 3 and r.stdout == b""
    report = parse_report(rep.read_bytes())
    assert report["budget"]["status"] == "unreachable"
    assert r.stderr == f"zanthorix: token budget unmet: achieved {report['compressed_tokens']} tokens\n".encode()
    # Met: a normal success.
    r = zx("compress", files / "chat.json", "--format", "openai_json", "--target-tokens", "100000",
           "--require-target")
    assert r.returncode == 0 and r.stdout == CHAT


def test_lossy_pruning_stores_dropped_items_for_retrieve(files):
    store = files / "store"
    r = zx("compress", files / "articles.json", "--format", "json", "--keep-ratio", "0.3", "--store", store,
           "--namespace", "team", "--report", "-")
    assert r.returncode == 0, r.stderr
    report = parse_report(r.stderr)
    assert report["pruning"]["applied"] is True and report["pruning"]["pruned_items"] > 0
    assert report["retrieval"]["store_namespace"] == "team"
    # The whole original is captured too, before the dropped items.
    assert report["retrieval"]["marker_count"] == report["pruning"]["pruned_items"] + 1
    assert zx("retrieve", hashlib.sha256(ARTICLES).hexdigest(), "--store", store, "--namespace", "team").stdout == ARTICLES
    kept = json.loads(r.stdout)
    markers = [e["$zx_ref"] for e in kept if isinstance(e, dict) and "$zx_ref" in e]
    assert len(markers) == report["pruning"]["pruned_items"]
    original = json.loads(ARTICLES)
    for marker in markers:
        got = zx("retrieve", json.dumps({"$zx_ref": marker}), "--store", store)
        assert got.returncode == 0, got.stderr
        assert json.loads(got.stdout) in original

    # inspect stores nothing.
    fresh = files / "fresh"
    r = zx("inspect", files / "articles.json", "--format", "json", "--keep-ratio", "0.3", "--store", fresh)
    assert r.returncode == 0
    pruning = parse_report(r.stdout)["pruning"]
    assert pruning["applied"] is True and pruning["preview"] is True and pruning["evidence_refs"] == 0
    assert not fresh.exists()


def test_store_original_then_retrieve_by_hash(files):
    store = files / "store"
    r = zx("compress", files / "app.log", "--format", "plain_text", "--store-original", "--store", store,
           "--ttl", "86400", "--report", "-")
    assert r.returncode == 0
    retrieval = parse_report(r.stderr)["retrieval"]
    assert retrieval["marker_count"] == 1 and retrieval["ttl_seconds"] == 86400
    assert retrieval["persisted_original_bytes"] == len(LOG)
    digest = hashlib.sha256(LOG).hexdigest()
    got = zx("retrieve", digest.upper(), "--store", store)
    assert (got.returncode, got.stdout) == (0, LOG)
    missing = zx("retrieve", digest, "--store", store, "--namespace", "other")
    assert missing.returncode == 1 and missing.stdout == b""
    assert missing.stderr == f'zanthorix: no stored original found for hash "{digest}" in namespace "other"\n'.encode()


# ---- count -----------------------------------------------------------------------------


def test_count_matches_tiktoken():
    pytest.importorskip("tiktoken")
    enc = peers.o200k_reference()
    samples = [b"", b"hello world", b"<|endoftext|> and <|endofprompt|>", "caf\u00e9 \U0001f600 \u4e2d\u6587".encode(),
               b"bad \xff\xfe bytes", RECORDS, LOG, b"  \n\n\t  x  \r\n"]
    for sample in samples:
        r = zx("count", stdin=sample)
        expected = len(enc.encode(sample.decode("utf-8", "replace"), allowed_special="all"))
        assert (r.returncode, r.stdout, r.stderr) == (0, f"{expected}\n".encode(), b""), sample


# A large payload is counted in parts on several threads, cut where counts add
# up: after a '\n' or before a ' '. The text around the place where the first
# cut is looked for (the middle) is drawn from characters that decide where
# pieces end: whitespace of every kind, '/', punctuation, letters of several
# scripts, digits, special tokens and invalid bytes. The filler on both sides
# has no '\n', and in most cases no ' ' either, so that the cut falls inside
# the drawn text or nowhere; with spaces, it falls in the filler.
CUT_PARTS = st.sampled_from(
    ["\n", "\n", "\n", "\r", " ", "\t", "/", "!", ".", "a", "Z", "'s", "0", "\u00a0", "\u0085", "\u3000", "\u2028",
     "\u1680", "\u2003", "\u00e9", "\u0436", "\u05d0", "\u0928\u093f", "\u4e2d", "\u3042", "\uac00", "\U0001f600",
     "\u0301", "<|endoftext|>", "<|endofprompt|>", b"\xff", b"\xc3", b"\x80", b"\xe4\xb8"])
CUT_FILLER = {
    "latin": b"Lorem-ipsum,dolor_sit_amet:42words!",
    "latin, spaced": b"Lorem ipsum, dolor sit amet: 42 words! ",
    "marks": "e\u0301a\u0308\u20d7-o\u1ab2!".encode(),
    "cjk": "\u4e2d\u6587\u7684\u6587\u672c\u3002\u3053\u308c\u306f\u30c6\u30b9\u30c8\u3067\u3059".encode(),
    "mixed": "\u041f\u0440\u0438\u0432\u0435\u0442,\u0928\u092e\u0938\u094d\u0924\u0947\u3001\u0645\u0631\u062d\u0628\u0627.".encode(),
}


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(CUT_PARTS, max_size=4), st.lists(CUT_PARTS, min_size=1, max_size=6), st.sampled_from(sorted(CUT_FILLER)),
       st.integers(0, 3))
@example(["!"], ["/", "a"], "latin", 0)
@example([" "], [" ", "\n"], "latin", 0)
@example(["\t", " ", " ", "a"], ["a"], "latin", 0)
@example(["\u3000", " ", " ", "a"], ["a"], "cjk", 0)
@example(["\u00e9", " "], ["\u3000", " ", "a"], "marks", 0)
@example(["\u2003", " ", "\u0301", " "], ["0"], "mixed", 1)
@example([b"\xe4\xb8", " "], ["a"], "latin, spaced", 2)
@example(["a", "\n"], ["\u3000", "\n"], "cjk", 0)
@example([], ["\u00a0", "\u0436"], "mixed", 1)
@example(["\r"], ["\r", "\n", "0"], "latin", 2)
def test_count_of_large_payloads_cut_into_parts_matches_tiktoken(tmp_path_factory, head, tail, filler, split_at):
    pytest.importorskip("tiktoken")
    enc = peers.o200k_reference()
    drawn = b"".join(p if isinstance(p, bytes) else p.encode() for p in [*head, "\n", *tail])
    unit = CUT_FILLER[filler]
    before = unit * (400_000 // len(unit))
    # The drawn text after a whole filler unit or inside one, a few bytes past
    # the middle of the payload.
    before = before[:len(before) - split_at * 3]
    after = (unit * (400_000 // len(unit)))[:len(before) - len(drawn) - 8]
    payload = before + drawn + after
    expected = len(enc.encode(payload.decode("utf-8", "replace"), allowed_special="all"))
    path = tmp_path_factory.mktemp("count") / "payload"
    path.write_bytes(payload)
    for r in (zx("count", path), zx("count", stdin=payload)):
        assert (r.returncode, r.stdout, r.stderr) == (0, f"{expected}\n".encode(), b""), drawn


# ---- errors and usage -----------------------------------------------------------------

FORMATS = "  valid names: auto, openai_json, anthropic_json, json, plain_text, command_output, git_diff"
SCOPES = ("  valid names: all, general, code_review, change_summary, debugging, generation, api_overview, "
          "retrieval_qa, agent_history")

FAILURES = [  # exit status 1: "zanthorix: {message}"
    (["compress", "--format", "openai-json"], b"x",
     f'unknown InputFormat: "OPENAI-JSON"\n{FORMATS}\n  did you mean openai_json?'),
    (["compress", "--preset", "fast", "--format", "nope"], b"x", f'unknown InputFormat: "NOPE"\n{FORMATS}'),
    (["compress", "--format", "jsn"], b"x", f'unknown InputFormat: "JSN"\n{FORMATS}\n  did you mean json?'),
    (["compress", "--preset", "fast"], b"x", 'unknown Preset: "FAST"\n  valid names: conservative, balanced, aggressive'),
    (["compress", "--preset", "agressive"], b"x",
     'unknown Preset: "AGRESSIVE"\n  valid names: conservative, balanced, aggressive\n  did you mean aggressive?'),
    (["compress", "--encoding", "Yaml"], b"x", 'unknown Encoding: "Yaml"\n  valid names: json, toon'),
    (["compress", "--encoding", "tonn"], b"x", 'unknown Encoding: "tonn"\n  valid names: json, toon\n  did you mean toon?'),
    (["compress", "--task-scope", "Review"], b"x", f'unknown TaskScope: "Review"\n{SCOPES}'),
    (["compress", "--task-scope", "debuging"], b"x", f'unknown TaskScope: "debuging"\n{SCOPES}\n  did you mean debugging?'),
    (["compress", "--require-target", "--format", "nope"], b"x", "--require-target requires --target-tokens"),
    (["compress", "--disable", "secret_redaction"], b"x", "secret_redaction cannot be disabled with --disable"),
    (["compress", "--keep-ratio", "1.5"], b"[]", "--keep-ratio must be between 0.0 and 1.0, got 1.5"),
    (["compress", "--lossy", "--ttl", "60"], b"[]",
     "lossy pruning requires --ttl >= 86400 (got 60); a near-immediate expiry has no real "
     "recoverability"),
    (["compress", "--format", "json"], b'{"a":}', "invalid JSON: expected value at line 1 column 6"),
    (["inspect", "--format", "openai_json", "--encoding", "toon"], b"{}",
     "TOON encoding is only valid for generic JSON input"),
    (["decode", "--from", "YAML"], b"x", 'unknown decode format: "yaml"\n  valid names: auto, json, toon, text'),
    (["decode", "--from", "tex"], b"x",
     'unknown decode format: "tex"\n  valid names: auto, json, toon, text\n  did you mean text?'),
    (["retrieve", "not-a-hash"], b"", None),
]


@pytest.mark.parametrize("args,stdin,message", FAILURES)
def test_failures_exit_1(args, stdin, message):
    r = zx(*args, stdin=stdin)
    assert r.returncode == 1 and r.stdout == b""
    if message is None:
        assert r.stderr.startswith(b"zanthorix: ") and r.stderr.count(b"\n") == 1
    else:
        assert r.stderr.decode() == f"zanthorix: {message}\n"


def test_missing_file_exits_1(tmp_path):
    missing = tmp_path / "missing.json"
    r = zx("compress", missing)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == f"zanthorix: {missing}: No such file or directory\n"


USAGE = [  # exit status 2: a message, then a usage text
    [],
    ["squash"],
    ["compress", "--bogus"],
    ["compress", "--format"],
    ["compress", "a", "b"],
    ["compress", "--target-tokens", "-1"],
    ["compress", "--target-tokens", "18446744073709551616"],
    ["compress", "--ttl", "1e3"],
    ["compress", "--keep-ratio", "half"],
    ["compress", "--lossy=yes"],
    ["decode", "--to", "json"],
    ["retrieve"],
    ["count", "a", "b"],
]


@pytest.mark.parametrize("args", USAGE)
def test_usage_errors_exit_2(args):
    r = zx(*args)
    assert r.returncode == 2 and r.stdout == b""
    assert r.stderr.startswith(b"zanthorix: ") and b"usage: zanthorix" in r.stderr


@pytest.mark.parametrize("args,first_line", [
    (["--help"], "usage: zanthorix <command> [ARGS]"),
    (["compress", "--help"], "usage: zanthorix compress [PATH] [OPTIONS]"),
    (["inspect", "-h"], "usage: zanthorix compress [PATH] [OPTIONS]"),
    (["decode", "--help"], "usage: zanthorix decode [PATH] [--from auto|json|toon|text]"),
    (["retrieve", "--help"], "usage: zanthorix retrieve REFERENCE [--store DIR] [--namespace NS]"),
    (["count", "--help"], "usage: zanthorix count [PATH]"),
])
def test_help(args, first_line):
    r = zx(*args)
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.decode().splitlines()[0] == first_line
