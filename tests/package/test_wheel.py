"""The wheel as a user gets it: installed into a fresh virtual environment
with no compiler on PATH, it compresses from Python and from the command,
type checkers find its stubs, and it stays within its size bounds.

ZX_WHEEL names the wheel (`make wheel-test` builds it and sets it).
"""

import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

WHEEL = os.environ.get("ZX_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="ZX_WHEEL names no wheel (run `make wheel-test`)")

MB = 1 << 20
WHEEL_BOUND = 12 * MB
INSTALLED_BOUND = 30 * MB

RECORDS = json.dumps([{"id": i, "name": f"user{i}", "role": "member", "active": i % 2 == 0} for i in range(40)],
                     indent=2)


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    """A fresh venv with the wheel installed, and an environment whose PATH
    holds the venv's bin directory alone: no compiler, no system tools."""
    root = tmp_path_factory.mktemp("fresh")
    venv = root / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=300)
    bare = {"PATH": str(venv / "bin"), "HOME": str(root), "LANG": "C.UTF-8"}
    for compiler in ("cc", "gcc", "c++", "g++", "clang", "clang++"):
        assert shutil.which(compiler, path=bare["PATH"]) is None
    subprocess.run([venv / "bin" / "python", "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL],
                   check=True, env=bare, timeout=300)
    return venv, bare


def run(env, *argv, stdin=None):
    venv, bare = env
    return subprocess.run([str(a) for a in argv], input=stdin, capture_output=True, env=bare, timeout=120,
                          cwd=venv.parent)


def test_the_wheel_is_a_manylinux_wheel_within_bounds():
    name = Path(WHEEL).name
    assert "-manylinux_" in name and name.endswith((".whl")), name
    assert Path(WHEEL).stat().st_size <= WHEEL_BOUND
    with zipfile.ZipFile(WHEEL) as whl:
        names = whl.namelist()
    # One vocabulary: the shared core holds it, the module and the command link it.
    cores = [n for n in names if n.endswith(".so") and "libzanthorix_core" in n]
    assert cores == ["zanthorix.libs/libzanthorix_core.so"]
    assert "zanthorix-stubs/__init__.pyi" in names
    # The Redis store's client library travels with the core.
    assert any(n.startswith("zanthorix.libs/libhiredis") for n in names), names
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)


def test_the_module_compresses(env):
    venv, _ = env
    code = (
        "import json, sys, zanthorix\n"
        "r = zanthorix.compress(sys.stdin.read(), format='json')\n"
        "assert r.report.estimator.is_exact and r.report.saved_tokens > 0\n"
        "print(r.report.original_tokens, r.report.compressed_tokens)\n"
    )
    r = run(env, venv / "bin" / "python", "-c", code, stdin=RECORDS.encode())
    assert r.returncode == 0, r.stderr
    before, after = map(int, r.stdout.split())
    assert after < before


def test_the_module_has_the_redis_store(env):
    venv, _ = env
    code = (
        "import zanthorix\n"
        "try:\n"
        "    zanthorix.retrieve('0' * 64, retrieval_store='unix:///nonexistent/redis.sock')\n"
        "except zanthorix.RetrievalError as e:\n"
        "    print(e)\n"
    )
    r = run(env, venv / "bin" / "python", "-c", code)
    assert r.returncode == 0, r.stderr
    assert b"Redis store unix:///nonexistent/redis.sock: cannot connect" in r.stdout


def test_the_module_round_trips(env):
    venv, _ = env
    code = (
        "import json, zanthorix\n"
        f"records = {RECORDS!r}\n"
        "r = zanthorix.compress(records, format='json', encoding='toon')\n"
        "assert json.loads(zanthorix.decode(r.payload)) == json.loads(records)\n"
    )
    r = run(env, venv / "bin" / "python", "-c", code)
    assert r.returncode == 0, r.stderr


def test_the_command_runs(env):
    venv, _ = env
    zx = venv / "bin" / "zanthorix"
    version = run(env, zx, "--version")
    assert version.returncode == 0 and version.stdout.startswith(b"zanthorix ")
    r = run(env, zx, "compress", "--format", "json", "--report", "-", stdin=RECORDS.encode())
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stderr)
    assert report["saved_tokens"] > 0 and report["estimator"]["is_exact"]
    assert run(env, zx, "count", stdin=b"hello world").stdout == b"2\n"
    if b" serve " in run(env, zx, "--help").stdout:  # the proxy, where the build has it
        proxy = run(env, zx, "serve", "--help")
        assert proxy.returncode == 0 and proxy.stdout.startswith(b"usage: zanthorix serve"), proxy.stderr


def test_type_checkers_find_the_stubs(env, tmp_path):
    venv, _ = env
    script = tmp_path / "use.py"
    script.write_text("import zanthorix\n"
                      "fmt: zanthorix.InputFormat = zanthorix.InputFormat.OPENAI_JSON\n"
                      "r: zanthorix.CompressionResult = zanthorix.compress(b'{}', format=fmt)\n"
                      "n: int = r.report.saved_tokens\n")
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable",
                        str(venv / "bin" / "python"), str(script)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


def test_installed_size_within_bound(env):
    venv, _ = env
    code = ("import importlib.metadata as m\n"
            "d = m.distribution('zanthorix')\n"
            "print(sum(f.locate().stat().st_size for f in d.files if f.locate().exists()))\n")
    r = run(env, venv / "bin" / "python", "-c", code)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) <= INSTALLED_BOUND
