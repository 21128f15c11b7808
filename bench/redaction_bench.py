"""Cost of secret redaction on large payloads, next to a plain line split of
the same bytes, and optionally next to another build of the redactor (to
compare two versions in one run).

    .venv/bin/python bench/redaction_bench.py [--mb 20] [--repeat 10] [--peer PATH_TO_OTHER_zx_text]

Both sides run through tools/zx_text (ZX_TEXT_BIN or build/release). The
JSON payload is redacted as JSON text (what the pipeline does for the JSON
formats); a peer without that mode redacts it as plain text. Figures are
CPU time per pass, averaged over N passes; MB means 10^6 bytes.
"""

from __future__ import annotations

import argparse
import json
import random
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import peers  # noqa: E402
import text_oracles as O  # noqa: E402


def child_cpu_seconds(binary: Path, data: bytes, cmd: str, passes: int) -> float | None:
    """User and system CPU time of one `zx_text bench` run of `passes` passes."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.seek(0)
        out = subprocess.run([str(binary), "bench", cmd, "-", str(passes)], stdin=f, capture_output=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if out.returncode != 0:
        return None
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def seconds(binary: Path, data: bytes, cmd: str, repeat: int) -> float | None:
    """CPU seconds of one pass: the cost of `repeat` + 1 passes less that of
    one (which also reads the input). CPU time rather than wall time, so that
    other work on a shared machine does not count."""
    many = child_cpu_seconds(binary, data, cmd, repeat + 1)
    one = child_cpu_seconds(binary, data, cmd, 1)
    return None if many is None or one is None else max(many - one, 1e-9) / repeat


def json_payload(rng: random.Random, size: int, escaped: bool) -> bytes:
    """Records of a REST listing; with `escaped`, text fields carry escapes
    (quotes, newlines, non-ASCII) as real API payloads do."""
    rows, total = [], 0
    while total < size:
        line = O.realistic_log_line(rng, secret_rate=0.002)
        row = {"id": len(rows), "message": line, "url": f"https://api.example.com/v1/items/{rng.randint(1, 9999)}",
               "note": ("said \"hi\"\nthen left \u00e9t\u00e9" if escaped else "plain note")}
        rows.append(row)
        total += len(line) + 90
    return json.dumps({"items": rows}, ensure_ascii=escaped).encode()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=20.0)
    ap.add_argument("--repeat", type=int, default=10)
    ap.add_argument("--peer", type=Path, help="another zx_text to measure in the same run")
    args = ap.parse_args()
    binary = peers.tool_or_exit("zx_text")
    size = int(args.mb * 1e6)
    rng = random.Random(16)
    inputs = [
        ("log, some secrets", O.realistic_log(rng, size, secret_rate=0.002).encode(), "redact"),
        ("log, no secret", O.realistic_log(rng, size, secret_rate=0).encode(), "redact"),
        ("JSON, no escapes", json_payload(rng, size, escaped=False), "redact_json"),
        ("JSON, escapes in every record", json_payload(rng, size, escaped=True), "redact_json"),
    ]
    header = f"{'payload':32} {'MB':>6} {'MB/s':>8} {'x line split':>13}"
    if args.peer:
        header += f" {'peer MB/s':>10} {'time / peer':>12}"
    print(header)
    for name, data, cmd in inputs:
        mb = len(data) / 1e6
        t = seconds(binary, data, cmd, args.repeat)
        t_split = seconds(binary, data, "split_lines", args.repeat)
        row = f"{name:32} {mb:6.1f} {mb / t:8.0f} {t / t_split:12.2f}x"
        if args.peer:
            t_peer = seconds(args.peer, data, cmd, args.repeat) or seconds(args.peer, data, "redact", args.repeat)
            row += f" {mb / t_peer:10.0f} {t / t_peer:11.2f}x"
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
