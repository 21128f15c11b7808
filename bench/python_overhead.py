"""Python-layer overhead: `zanthorix.compress` from Python against the same
core call made in-process by tools/zx_pycompare, side by side in one run.

    python bench/python_overhead.py [--tool PATH] [--trials N]

Both sides time rounds of back-to-back calls in process CPU time and take the
best round's mean per call; the two are measured alternately, `--trials` times, and the
best of each side is reported. The Python time includes argument conversion,
policy building, the report's conversion into Python objects and the result
object. Bar: at most +10% on a 1 MB payload and at most +20 us on 100 bytes.
"""

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import peers  # noqa: E402

MB = 1 << 20


def small_json():
    doc = {"id": 7, "name": "alpha", "tags": ["red", "blue"], "active": True, "score": 0.5, "note": "short"}
    text = json.dumps(doc, indent=1)
    return text.encode()


def small_text():
    return b"2024-05-01 12:00:01 INFO worker-3 request served in 12ms path=/api/items status=200 bytes=512\n"


def large_json(size=MB):
    rng = random.Random(1)
    statuses = ["active", "suspended", "pending", "closed"]
    cities = ["Lisbon", "Osaka", "Nairobi", "Quito", "Tallinn", "Perth", "Austin"]
    records, total = [], 2
    while total < size:
        i = len(records)
        record = {
            "id": 100000 + i,
            "name": f"user_{rng.randrange(10**6):06d}",
            "status": rng.choice(statuses),
            "city": rng.choice(cities),
            "score": round(rng.random() * 100, 2),
            "tags": rng.sample(["a", "b", "c", "d", "e", "f"], 2),
        }
        records.append(record)
        total += len(json.dumps(record, indent=2).replace("\n", "\n    ")) + 6
    return json.dumps({"records": records}, indent=2).encode()


def large_text(size=MB):
    rng = random.Random(2)
    lines, total = [], 0
    while total < size:
        line = (f"2024-05-01 12:{rng.randrange(60):02d}:{rng.randrange(60):02d} "
                f"{rng.choice(['INFO', 'WARN', 'DEBUG'])} worker-{rng.randrange(8)} "
                f"request {rng.randrange(10**6)} served in {rng.randrange(500)}ms status={rng.choice([200, 404, 500])}")
        lines.append(line)
        total += len(line) + 1
    return ("\n".join(lines) + "\n").encode()


def python_time(zanthorix, payload, fmt, calls, rounds):
    zanthorix.compress(payload, format=fmt)
    best = float("inf")
    for _ in range(rounds):
        start = time.process_time()
        for _ in range(calls):
            zanthorix.compress(payload, format=fmt)
        best = min(best, (time.process_time() - start) / calls)
    return best


def core_time(tool, path, fmt, calls, rounds):
    out = subprocess.run([tool, path, "--format", fmt, "--calls", str(calls), "--rounds", str(rounds)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool")
    parser.add_argument("--trials", type=int, default=3)
    args = parser.parse_args()
    import zanthorix

    tool = str(peers.tool_or_exit("zx_pycompare", args.tool))
    cases = [
        ("json 100 B", small_json(), "json", 2000, 5),
        ("plain_text 100 B", small_text(), "plain_text", 2000, 5),
        ("json 1 MB", large_json(), "json", 3, 3),
        ("plain_text 1 MB", large_text(), "plain_text", 3, 3),
    ]
    print(f"{'case':<18}{'bytes':>9}{'core us':>12}{'python us':>12}{'added us':>11}{'ratio':>8}  bar")
    with tempfile.TemporaryDirectory() as tmp:
        for name, payload, fmt, calls, rounds in cases:
            path = os.path.join(tmp, "payload")
            pathlib.Path(path).write_bytes(payload)
            core = py = float("inf")
            for _ in range(args.trials):
                core = min(core, core_time(tool, path, fmt, calls, rounds))
                py = min(py, python_time(zanthorix, payload, fmt, calls, rounds))
            added = py - core
            if len(payload) < 1000:
                verdict = "ok" if added <= 20e-6 else "MISSED (<= 20 us)"
            else:
                verdict = "ok" if py / core <= 1.10 else "MISSED (<= 1.10)"
            print(f"{name:<18}{len(payload):>9}{core * 1e6:>12.1f}{py * 1e6:>12.1f}{added * 1e6:>11.1f}"
                  f"{py / core:>8.3f}  {verdict}")


if __name__ == "__main__":
    main()
