"""The command as a shell user meets it: version, a terminal's summary,
suggestions for unknown names and transform ids, and the stdin notice."""

import json
import os
import pty
import re
import select
import subprocess
import tomllib

import pytest

import peers

BIN = peers.cli()
pytestmark = pytest.mark.skipif(BIN is None, reason="zanthorix command not built")

RECORDS = json.dumps([{"id": i, "name": f"user{i}", "role": "member"} for i in range(30)], indent=2).encode()


def zx(*args, stdin=b""):
    return subprocess.run([BIN, *map(str, args)], input=stdin, capture_output=True, timeout=60)


def on_terminal(*args, stdin_data=None):
    """Runs the command with stdout (and stdin, when `stdin_data` is None) on a
    pseudo-terminal; returns (exit status, terminal output, stderr)."""
    leader, follower = pty.openpty()
    stdin = follower if stdin_data is None else subprocess.PIPE
    proc = subprocess.Popen([BIN, *map(str, args)], stdin=stdin, stdout=follower, stderr=subprocess.PIPE)
    os.close(follower)
    if stdin_data is not None:
        proc.stdin.write(stdin_data)
        proc.stdin.close()
    out = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal closes when the command exits
            break
        if not chunk:
            break
        out += chunk
    os.close(leader)
    err = proc.stderr.read()
    return proc.wait(timeout=30), out.replace(b"\r\n", b"\n").decode(), err.decode()


def test_version_comes_from_the_project_version():
    with open(peers.ROOT / "pyproject.toml", "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    for flag in ("--version", "-V"):
        r = zx(flag)
        assert (r.returncode, r.stdout, r.stderr) == (0, f"zanthorix {version}\n".encode(), b"")
    assert b"-V, --version" in zx("--help").stdout


def test_inspect_on_a_terminal_prints_a_summary(tmp_path):
    (tmp_path / "records.json").write_bytes(RECORDS)
    status, out, err = on_terminal("inspect", tmp_path / "records.json", "--format", "json")
    assert (status, err) == (0, "")
    report = json.loads(zx("inspect", tmp_path / "records.json", "--format", "json").stdout)
    lines = out.splitlines()
    assert lines[0] == "format json, preset balanced, task scope all: compressed"
    assert lines[1] == (f"tokens {report['original_tokens']} -> {report['compressed_tokens']}, saved "
                        f"{report['saved_tokens']} ({report['savings_pct']:.1f}%)")
    body = "\n".join(lines[2:])
    for t in report["transforms"]:
        assert re.search(rf"^  {t['id']} +{t['status']}", body, re.M), t
    fold = next(t for t in report["transforms"] if t["id"] == "json_field_fold")
    assert f"{fold['tokens_before']} -> {fold['tokens_after']} (-{fold['saved_tokens']})" in body
    assert "warnings:\n  info: redaction is best-effort" in body


def test_inspect_summary_shows_budget_and_skips():
    status, out, _ = on_terminal("inspect", "--format", "plain_text", "--target-tokens", "1", "--task-scope",
                                 "general", "--enable", "log_compaction", stdin_data=b"GET /a 200\n" * 40)
    assert status == 0
    assert re.search(r"^budget (best_effort|unreachable): target 1, protected floor \d+$", out, re.M)
    assert re.search(r"^  log_compaction +skipped +\w+", out, re.M)


@pytest.mark.parametrize("args", [["--json"], ["-o", "-"], ["--json", "-o", "-"]])
def test_inspect_json_on_a_terminal_when_asked(args):
    status, out, _ = on_terminal("inspect", "--format", "json", *args, stdin_data=RECORDS)
    assert status == 0
    if "--json" in args:
        assert list(json.loads(out))[:3] == ["schema_version", "original_tokens", "compressed_tokens"]


def test_inspect_json_when_piped_and_to_a_file(tmp_path):
    r = zx("inspect", "--format", "json", stdin=RECORDS)
    assert json.loads(r.stdout)["format"] == "json"
    r = zx("inspect", "--format", "json", "-o", tmp_path / "rep.json", stdin=RECORDS)
    assert r.stdout == b"" and json.loads((tmp_path / "rep.json").read_bytes())["format"] == "json"


def test_compress_report_dash_stays_json_on_a_terminal():
    status, out, err = on_terminal("compress", "--format", "json", "--report", "-", stdin_data=RECORDS)
    assert status == 0 and json.loads(err)["format"] == "json" and json.loads(out)


def test_json_flag_is_for_inspect_only():
    r = zx("compress", "--json")
    assert r.returncode == 2 and r.stderr.startswith(b"zanthorix: --json applies to inspect only\n")


@pytest.mark.parametrize("option,given,suggestion", [
    ("--enable", "log_compation", "log_compaction"),
    ("--disable", "json_minfy", "json_minify"),
    ("--disable", "xyzzy", None),
])
def test_unknown_transform_ids_warn_and_proceed(option, given, suggestion):
    r = zx("compress", "--format", "json", option, given, stdin=RECORDS)
    assert r.returncode == 0 and json.loads(r.stdout)
    lines = r.stderr.decode().splitlines()
    assert lines[0] == f"zanthorix: warning: {option} {given} names no transform; it is ignored"
    assert lines[1].startswith("  valid names: json_minify, json_field_fold, ")
    assert "secret_redaction, json_prune" in lines[1]
    assert lines[2:] == ([f"  did you mean {suggestion}?"] if suggestion else [])


def test_known_transform_ids_do_not_warn():
    r = zx("compress", "--format", "plain_text", "--enable", "log_compaction", "--disable", "log_field_fold",
           stdin=b"x\n")
    assert (r.returncode, r.stderr) == (0, b"")


def test_unknown_command_suggests():
    r = zx("compres")
    assert r.returncode == 2 and r.stderr.startswith(b"zanthorix: unknown command compres (did you mean compress?)\n")


def test_budget_messages_name_no_python_keywords():
    r = zx("compress", "--require-target", stdin=b"x")
    assert r.stderr == b"zanthorix: --require-target requires --target-tokens\n"
    for text in (r.stderr, zx("compress", "--help").stdout):
        assert not re.search(rb"\b(require_target|target_tokens|allow_heuristic_budget|keep_ratio)\b", text)


@pytest.mark.parametrize("command", ["compress", "inspect", "decode", "count"])
def test_terminal_stdin_is_announced(command):
    leader, follower = pty.openpty()
    proc = subprocess.Popen([BIN, command], stdin=follower, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(follower)
    try:
        line = proc.stderr.readline()
        assert line == b"zanthorix: reading the payload from stdin (end it with Ctrl-D)\n"
        os.write(leader, b"\x04")  # end of input
        assert proc.wait(timeout=30) in (0, 1)
    finally:
        proc.kill() if proc.poll() is None else None
        os.close(leader)


def test_piped_stdin_is_not_announced():
    r = zx("count", stdin=b"hello")
    assert (r.stdout, r.stderr) == (b"1\n", b"")


@pytest.mark.parametrize("args,suggestion", [
    (["compress-request", "--preset", "balnced"], "balanced"),
    (["compress-request", "--format", "services=plain_txt"], "plain_text"),
])
def test_request_compaction_options_suggest_too(args, suggestion):
    r = zx(*args, stdin=b'{"messages": []}')
    assert r.returncode != 0
    assert f"  did you mean {suggestion}?" in r.stderr.decode()
