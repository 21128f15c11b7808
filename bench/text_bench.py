"""Throughput of the text transforms and of secret redaction, side by side with
their Python `re` equivalents (the ones the differential tests use) and with a
plain line split of the same text, all measured in one run.

    .venv/bin/python bench/text_bench.py [--mb 10] [--repeat 5]

The native side runs through build/release/tools/zx_text (or ZX_TEXT_BIN).
Figures are best-of-N wall times; MB means 10^6 bytes.
"""

from __future__ import annotations

import argparse
import random
import subprocess
import sys
import tempfile
from pathlib import Path

from timing import best_seconds

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import peers  # noqa: E402
import text_oracles as O  # noqa: E402


def native(binary: Path, data: bytes, cmd: str, arg: str, repeat: int) -> float:
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.seek(0)
        out = subprocess.run([str(binary), "bench", cmd, arg, str(repeat)], stdin=f, capture_output=True, check=True)
    return float(out.stdout.split()[0])


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=10.0)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    binary = peers.tool_or_exit("zx_text")

    rng = random.Random(2024)
    size = int(args.mb * 1e6)
    log = O.realistic_log(rng, size)
    log_bytes = log.encode()
    folded = O.fold_log(log)
    diff = O.realistic_diff(rng, 1)
    while len(diff) < size:
        diff += "\n" + O.realistic_diff(rng, 200)
    clean_bytes = O.realistic_log(random.Random(7), size, secret_rate=0).encode()
    secrets = O.redact(log_bytes)[1]
    print(f"log: {len(log_bytes) / 1e6:.1f} MB, {log.count(chr(10))} lines, {secrets} secrets; "
          f"diff: {len(diff.encode()) / 1e6:.1f} MB; best of {args.repeat}\n")

    # (name, input, native cmd, arg, python equivalent)
    rows = [
        ("redact", log_bytes, "redact", "-", lambda: O.redact(log_bytes)),
        ("contains_secret", log_bytes, "contains_secret", "-", lambda: O.contains_secret(log_bytes)),
        ("contains_secret (none)", clean_bytes, "contains_secret", "-", lambda: O.contains_secret(clean_bytes)),
        ("compact", log_bytes, "compact", "keep", lambda: O.compact(log, False)),
        ("compact (strip timestamps)", log_bytes, "compact", "strip", lambda: O.compact(log, True)),
        ("fold_log", log_bytes, "fold_log", "-", lambda: O.fold_log(log)),
        ("unfold_log", folded.encode(), "unfold_log", "-", lambda: O.unfold_log(folded)),
        ("compact_diff (keep)", diff.encode(), "compact_diff", "keep", lambda: O.compact_diff(diff, True)),
        ("compact_diff (drop)", diff.encode(), "compact_diff", "drop", lambda: O.compact_diff(diff, False)),
    ]
    split_cache: dict[int, tuple[float, float]] = {}
    print(f"{'function':28} {'native MB/s':>12} {'python re MB/s':>15} {'speed-up':>9} {'x line split':>13} {'x split+copy':>13}")
    for name, data, cmd, arg, py in rows:
        mb = len(data) / 1e6
        t_native = native(binary, data, cmd, arg, args.repeat)
        t_python = best_seconds(py, max(1, args.repeat // 2))
        key = id(data)
        if key not in split_cache:
            split_cache[key] = (native(binary, data, "split_lines", "-", args.repeat),
                                native(binary, data, "split_lines_copy", "-", args.repeat))
        t_split, t_split_copy = split_cache[key]
        print(f"{name:28} {mb / t_native:12.0f} {mb / t_python:15.1f} {t_python / t_native:8.0f}x "
              f"{t_native / t_split:12.2f}x {t_native / t_split_copy:12.2f}x")
    t_py_split = best_seconds(lambda: log.split("\n"), args.repeat)
    print(f"\nbaselines on the log: native line split {len(log_bytes) / 1e6 / split_cache[id(log_bytes)][0]:.0f} MB/s, "
          f"with copies {len(log_bytes) / 1e6 / split_cache[id(log_bytes)][1]:.0f} MB/s, "
          f"Python str.split {len(log_bytes) / 1e6 / t_py_split:.0f} MB/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
