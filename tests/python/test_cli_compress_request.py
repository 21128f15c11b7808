"""The compress-request command end to end: body, account, options and errors."""

import json
import os
import subprocess

import pytest

import peers

BIN = peers.cli()
pytestmark = pytest.mark.skipif(BIN is None, reason="zanthorix command not built")

LISTING = json.dumps([{"id": i, "name": f"service-{i}", "state": "running", "port": 8000 + i} for i in range(40)],
                     indent=2)
BODY = json.dumps({"model": "gpt-4o", "messages": [
    {"role": "user", "content": "list services"},
    {"role": "assistant", "content": None, "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "services", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": LISTING}]}, indent=1).encode()


def zx(*args, stdin=b""):
    return subprocess.run([BIN, *map(str, args)], input=stdin, capture_output=True, timeout=60,
                          env=dict(os.environ))


def test_body_on_stdout_and_account_on_stderr():
    r = zx("compress-request", "--report", "-", stdin=BODY)
    assert r.returncode == 0
    account = json.loads(r.stderr)
    assert account["api"] == "openai_chat"
    assert account["tool_results"][0]["status"] == "compressed"
    assert account["tokens_before"] == int(zx("count", stdin=BODY).stdout)
    assert account["tokens_after"] == int(zx("count", stdin=r.stdout).stdout)
    # Outside the tool result nothing changed, not even the indentation.
    out = json.loads(r.stdout)
    assert r.stdout.startswith(BODY[:BODY.index(b'"content": "[')])
    decoded = zx("decode", "--from", "json", stdin=out["messages"][2]["content"].encode())
    assert json.loads(decoded.stdout) == json.loads(LISTING)


def test_files_and_options(tmp_path):
    (tmp_path / "body.json").write_bytes(BODY)
    r = zx("compress-request", tmp_path / "body.json", "--api", "openai_chat", "--preset", "conservative",
           "--format", "services=plain_text", "--min-tokens", "10", "--report", tmp_path / "account.json",
           "-o", tmp_path / "out.json")
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""
    account = json.loads((tmp_path / "account.json").read_text())
    assert account["tool_results"][0]["format"] == "plain_text"
    assert (tmp_path / "out.json").read_bytes() == BODY  # nothing saved as conservative plain text
    untouched = zx("compress-request", "--min-tokens", "100000", stdin=BODY)
    assert untouched.stdout == BODY


def test_profiles():
    log = "".join(f"\x1b[2m2026-12-13T10:00:{i % 60:02d}Z\x1b[0m INFO worker-{i % 4} request id={7000 + i} "
                  f"done in {3 + i % 7}ms\n" for i in range(60))
    body = json.dumps({"messages": [{"role": "tool", "tool_call_id": "c", "content": log}]}).encode()
    accounts = {}
    for profile in ("readable", "dense"):
        r = zx("compress-request", "--profile", profile, "--report", "-", stdin=body)
        assert r.returncode == 0
        accounts[profile] = json.loads(r.stderr)["tool_results"][0]["transforms"]
        sent = json.loads(r.stdout)["messages"][0]["content"]
        decoded = zx("decode", "--from", "text", stdin=sent.encode())
        assert decoded.stdout.decode() == log.replace("\x1b[2m", "").replace("\x1b[0m", "")
    assert accounts == {"readable": ["terminal_render"], "dense": ["terminal_render", "log_field_fold"]}
    assert zx("compress-request", "--report", "-", stdin=body).stderr == zx(
        "compress-request", "--profile", "readable", "--report", "-", stdin=body).stderr


@pytest.mark.parametrize("args, stdin, status, message", [
    (["--api", "openai"], BODY, 2, b"unknown request API"),
    (["--profile", "compact"], BODY, 2, b"unknown request profile"),
    (["--format", "services"], BODY, 2, b"TOOL=FORMAT"),
    (["--format", "services=yaml"], BODY, 2, b"unknown InputFormat"),
    (["--min-tokens", "-3"], BODY, 2, b"--min-tokens"),
    (["--bogus"], BODY, 2, b"unknown option"),
    (["--format", "services=openai_json"], BODY, 1, b"must be one of"),
    ([], b"not json", 1, b"not a chat request: the body is not JSON"),
    (["--api", "anthropic"], b'{"input": []}', 1, b'not an anthropic request: no "messages"'),
])
def test_errors(args, stdin, status, message):
    r = zx("compress-request", *args, stdin=stdin)
    assert r.returncode == status
    assert message in r.stderr
    assert r.stdout == b""


def test_a_ceiling_cuts_the_result_and_the_module_recalls_what_it_omitted(tmp_path):
    import zanthorix

    listing = json.dumps([{"id": i, "name": f"service-{i}", "state": "running", "port": 8000 + i}
                          for i in range(400)], indent=2)
    body = BODY.replace(json.dumps(LISTING).encode(), json.dumps(listing).encode())
    r = zx("compress-request", "--max-result-tokens", 300, "--store", tmp_path, "--namespace", "cli",
           "--report", "-", stdin=body)
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stderr)["tool_results"][0]
    assert result["status"] == "reduced" and result["tokens_after"] <= 300
    reduction = result["reduction"]
    assert reduction["unit"] == "elements" and reduction["kept"] + reduction["omitted"] == 400
    answers = [zanthorix.recall(i, pattern="service-399", retrieval_store=tmp_path, namespace="cli")
               for i in reduction["recall_ids"]]
    assert sum('"name":"service-399"' in a for a in answers) == 1 or "service-399" in json.loads(r.stdout)[
        "messages"][2]["content"]
    assert zx("compress-request", "--max-result-tokens", "many", stdin=body).returncode == 2
