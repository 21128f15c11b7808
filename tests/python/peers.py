"""What the tests and benchmarks measure zanthorix against, and where they find
the programs they drive.

- The reference o200k_base encoder: tiktoken, built offline from the
  repository's vocabulary file, which is checked against tiktoken's own hash.
- The test-only programs of a build (tools/zx_*) and the zanthorix command.
  Each has an environment variable that points elsewhere; otherwise the
  release build's is used, else the newest other build's.

Benchmarks import this module after putting tests/python on sys.path.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

# Set by `make test-py-asan`: the module and the command run under
# AddressSanitizer, which reserves terabytes of address space (so no address
# space limit can be set) and is preloaded into every child process.
SANITIZED = os.environ.get("ZX_SANITIZED") == "1"

ROOT = Path(__file__).resolve().parents[2]

# ---- The reference encoder ---------------------------------------------------------

VOCAB = ROOT / "data" / "o200k_base.tiktoken"
VOCAB_SHA256 = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d"
PATTERN = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""",
    r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
    r"""\s*[\r\n]+""",
    r"""\s+(?!\S)""",
    r"""\s+""",
])
SPECIAL_TOKENS = {"<|endoftext|>": 199999, "<|endofprompt|>": 200018}


def o200k_reference():
    """tiktoken's o200k_base encoding, with no download."""
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe

    ranks = load_tiktoken_bpe(str(VOCAB), expected_hash=VOCAB_SHA256)
    return tiktoken.Encoding(name="o200k_base", pat_str=PATTERN, mergeable_ranks=ranks,
                             special_tokens=SPECIAL_TOKENS)


# ---- The programs ------------------------------------------------------------------

# The variable that overrides where each test-only program is found.
OVERRIDES = {
    "zx_count": "ZX_COUNT_BIN",
    "zx_lossy": "ZX_LOSSY",
    "zx_pipeline": "ZX_PIPELINE_BIN",
    "zx_pycompare": "ZX_PYCOMPARE_BIN",
    "zx_store": "ZX_STORE_BIN",
    "zx_text": "ZX_TEXT_BIN",
    "zx_toon": "ZX_TOON_BIN",
}


def built(subdir: str, name: str) -> Path:
    """build/release/<subdir>/<name>, else the newest build/*/<subdir>/<name>;
    the release path when no build has it."""
    release = ROOT / "build" / "release" / subdir / name
    if release.exists():
        return release
    others = sorted(ROOT.glob(f"build/*/{subdir}/{name}"), key=lambda p: p.stat().st_mtime)
    return others[-1] if others else release


def tool(name: str) -> Path:
    """The test-only program tools/<name>, which need not exist."""
    return Path(os.environ.get(OVERRIDES[name]) or built("tools", name))


def not_built(name: str) -> str:
    return f"{tool(name)} is not built (set {OVERRIDES[name]} to use another build)"


def require_tool(name: str) -> Path:
    """tool(name); the calling test, fixture or module is skipped when it is not built."""
    path = tool(name)
    if not path.exists():
        import pytest

        pytest.skip(not_built(name), allow_module_level=True)
    return path


def missing_part(reason: str) -> None:
    """A part of the build that the calling test (or module) needs is missing.
    Under CI, which builds every part, that is a failure with the reason;
    elsewhere the test is skipped and the reason shown."""
    import pytest

    if os.environ.get("CI"):
        pytest.fail(f"{reason} (CI builds every part)", pytrace=False)
    pytest.skip(reason, allow_module_level=True)


def tool_or_exit(name: str, explicit: str | None = None) -> Path:
    """For scripts: the program at `explicit` when given, else tool(name); the
    script exits with a message when it is not there."""
    path = Path(explicit) if explicit else tool(name)
    if not path.exists():
        sys.exit(f"{path} not found" if explicit else not_built(name))
    return path


def cli() -> str | None:
    """The zanthorix command: ZX_CLI_BIN, else the one on PATH, else a build's."""
    explicit = os.environ.get("ZX_CLI_BIN") or shutil.which("zanthorix")
    if explicit:
        return explicit
    path = built("cli", "zanthorix")
    return str(path) if path.exists() else None


class Server:
    """One `<program> serve` process that answers requests on its stdin; a
    context manager that closes it."""

    def __init__(self, path: Path):
        self.proc = subprocess.Popen([str(path), "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
