"""The build's up-front checks: a compiler too old for C++23 stops the
configure step with a clear message, and the version comes from
pyproject.toml alone."""

import re
import shutil
import subprocess
import tomllib

import pytest

import peers

CMAKE = shutil.which("cmake")
pytestmark = [
    pytest.mark.skipif(CMAKE is None or shutil.which("g++") is None, reason="cmake or g++ missing"),
    # The preloaded sanitizer runtime would run inside CMake and the compiler.
    pytest.mark.skipif(peers.SANITIZED, reason="configures a build; not a test of the sanitized module"),
]


def configure(tmp_path, *defines):
    return subprocess.run([CMAKE, "-S", str(peers.ROOT), "-B", str(tmp_path / "b"), *defines], capture_output=True,
                          text=True, timeout=300)


@pytest.mark.parametrize("major", [10, 11])
def test_an_old_gcc_is_refused_up_front(tmp_path, major):
    # g++ made to report an older version: the identification sees __GNUC__.
    r = configure(tmp_path, f"-DCMAKE_CXX_FLAGS=-U__GNUC__ -D__GNUC__={major}", "-DCMAKE_CXX_COMPILER=g++")
    assert r.returncode != 0
    message = " ".join(r.stderr.split())
    assert re.search(rf"zanthorix needs GCC 12 or newer \(C\+\+23\), found GCC {major}\.\d+\.\d+", message), message
    assert "CXX=g++-12" in message
    # Stopped before looking for anything else.
    assert "Python" not in r.stdout and "GTest" not in r.stderr


def test_the_version_is_read_from_pyproject(tmp_path):
    with open(peers.ROOT / "pyproject.toml", "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    r = configure(tmp_path, "-DZX_BUILD_TESTS=OFF", "-DZX_BUILD_BENCH=OFF", "-DZX_BUILD_PYTHON=OFF")
    assert r.returncode == 0, r.stderr
    cache = (tmp_path / "b" / "CMakeCache.txt").read_text()
    assert f"CMAKE_PROJECT_VERSION:STATIC={version}" in cache
