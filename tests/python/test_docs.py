"""Every example of the guide (docs/*.md) and of the README runs here, in
document order, in a scratch directory of its own:

- ```python blocks with ">>>" prompts run as doctests, sharing one namespace
  per document, with ELLIPSIS and NORMALIZE_WHITESPACE;
- ```console blocks run each "$ command" line in bash, and compare what it
  prints (stdout and stderr together) with the lines below it ("..." in a
  line matches anything).

The SDK recipes talk to a fake OpenAI/Anthropic server on loopback, reached
through the SDKs' own OPENAI_BASE_URL and ANTHROPIC_BASE_URL variables.
"""

from __future__ import annotations

import doctest
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from fake_llm import FakeLLM

ROOT = Path(__file__).resolve().parents[2]
DOCS = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.M | re.S)
NEEDS = re.compile(r"<!-- needs: (\w+) -->\n*$")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def blocks(text: str):
    """(language, body, line number, feature it needs or None) of each fenced
    block; a line "<!-- needs: FEATURE -->" just above a block names a feature
    of the package that the block needs."""
    for m in FENCE.finditer(text):
        needs = NEEDS.search(text, 0, m.start())
        yield m.group(1), m.group(2), text.count("\n", 0, m.start()) + 2, needs.group(1) if needs else None


def available(feature: str) -> bool:
    """Whether the installed package has `feature`: "compress_request" (the
    request compaction), "serve" (the command's proxy) or "redis" (the Redis
    store, with a redis-server to run it against)."""
    import shutil

    import zanthorix

    if feature == "compress_request":
        return hasattr(zanthorix, "compress_request")
    if feature == "serve":
        r = subprocess.run(["zanthorix", "serve", "--help"], capture_output=True, timeout=60)
        return r.returncode == 0 and r.stdout.startswith(b"usage: zanthorix serve")
    if feature == "redis":
        if shutil.which("redis-server") is None or shutil.which("redis-cli") is None:
            return False
        try:
            zanthorix.retrieve("0" * 64, retrieval_store="unix:///nonexistent/redis.sock")
        except zanthorix.ConfigError:
            return False  # built without Redis support
        except zanthorix.RetrievalError:
            return True
    raise ValueError(f"unknown feature {feature}")


def matches(expected: str, actual: str) -> bool:
    pattern = "".join(".*" if part == "..." else re.escape(part) for part in re.split(r"(\.\.\.)", expected))
    return re.fullmatch(pattern, actual, re.S) is not None


def console(body: str):
    """(command, expected output) pairs of a console block."""
    steps: list[tuple[str, list[str]]] = []
    for line in body.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return [(cmd, "\n".join(out)) for cmd, out in steps]


def run_console(body: str, where: str, env: dict[str, str]) -> None:
    for command, expected in console(body):
        r = subprocess.run(["bash", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           env=env, timeout=120)
        actual = r.stdout.rstrip("\n")
        assert matches(expected.rstrip("\n"), actual), \
            f"{where}: $ {command}\n--- expected\n{expected}\n--- got\n{actual}"


@pytest.fixture
def fake():
    with FakeLLM() as server:
        yield server


def stop_daemon(pidfile: Path) -> None:
    """Stops a server an example started with a pid file (the Redis guide
    starts one and shuts it down itself), should the example have failed
    before that."""
    try:
        os.kill(int(pidfile.read_text()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


@pytest.mark.parametrize("doc", DOCS, ids=lambda p: str(p.relative_to(ROOT)))
def test_examples_run(doc, tmp_path, monkeypatch, fake, request):
    request.addfinalizer(lambda: stop_daemon(tmp_path / "redis.pid"))
    env = {**os.environ, "OPENAI_BASE_URL": f"{fake.url}/v1", "OPENAI_API_KEY": "sk-test",
           "ANTHROPIC_BASE_URL": fake.url, "ANTHROPIC_API_KEY": "sk-ant-test", "UPSTREAM": fake.url,
           "XDG_DATA_HOME": str(tmp_path / "data"), "PATH": f"{Path(sys.executable).parent}:{os.environ['PATH']}"}
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    monkeypatch.chdir(tmp_path)
    text = doc.read_text()
    globs: dict = {"__name__": doc.stem}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    ran = 0
    for language, body, line, needs in blocks(text):
        where = f"{doc.name}:{line}"
        if needs and not available(needs):
            # CI builds every part: there a missing one fails the guide.
            assert not os.environ.get("CI"), f"{where} needs {needs}, which this build lacks"
            continue
        if language == "python" and ">>>" in body:
            test = parser.get_doctest(body, globs, where, str(doc), line)
            result = runner.run(test, clear_globs=False)
            globs.update(test.globs)  # the test ran on a copy; later blocks see its names
            assert result.failed == 0, f"{where}: a doctest failed (see the output above)"
            ran += 1
        elif language == "console":
            run_console(body, where, env)
            ran += 1
    if doc != ROOT / "README.md":
        assert ran > 0, f"{doc.name} has no runnable example"
    if doc.name == "integrations.md":
        # The recipes' requests reached the server with their tool results compressed.
        chats = fake.bodies("/v1/chat/completions")
        tools = [m["content"] for body in chats for m in body["messages"] if m["role"] == "tool"]
        assert tools and all("__zx_cols__" in t for t in tools), tools
        blocks_sent = [b for body in fake.bodies("/v1/messages") for m in body["messages"]
                       if isinstance(m["content"], list) for b in m["content"] if b["type"] == "tool_result"]
        # The log compressed by hand is folded; through the proxy, the readable
        # profile sends its lines as they are.
        assert len(blocks_sent) == 2, blocks_sent
        assert blocks_sent[0]["content"].startswith("__zx_logfold1__"), blocks_sent
        assert "__zx_logfold1__" not in blocks_sent[1]["content"], blocks_sent
