"""SHA-256 throughput of zanthorix's block functions against Python's hashlib
(OpenSSL), and the cost per MB of verifying a lookup, all in one run.

Runs build/release/bench/store_bench (or ZX_STORE_BENCH) for the zanthorix
figures and times hashlib.sha256 on a buffer of the same size here.
"""

import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BENCH = Path(os.environ.get("ZX_STORE_BENCH", ROOT / "build" / "release" / "bench" / "store_bench"))
SIZE = 16 << 20


def hashlib_ms_per_mb(rounds=20):
    data = os.urandom(SIZE)
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        hashlib.sha256(data).digest()
        best = min(best, time.perf_counter() - start)
    return best * 1000 / (SIZE / (1 << 20))


def main():
    if not BENCH.exists():
        sys.exit(f"{BENCH} not built (needs libbenchmark-dev)")
    out = subprocess.run([str(BENCH), "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"], capture_output=True, check=True, text=True)
    ours = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median" and "error_occurred" not in b:
            ours[b["run_name"].removeprefix("BM_")] = b["real_time"] / (SIZE / (1 << 20))  # ms per MB
    peer = hashlib_ms_per_mb()
    print(f"{'measure':<22}{'ms/MB':>10}{'MB/s':>10}{'vs hashlib':>12}")
    for name in ("Sha256Hardware", "Sha256Portable"):
        if name in ours:
            print(f"{name:<22}{ours[name]:>10.3f}{1000 / ours[name]:>10.0f}{peer / ours[name]:>11.2f}x")
    print(f"{'hashlib.sha256':<22}{peer:>10.3f}{1000 / peer:>10.0f}{1.0:>11.2f}x")
    if "LookupVerified" in ours and "LookupUnverified" in ours:
        print(f"{'lookup, unverified':<22}{ours['LookupUnverified']:>10.3f}")
        print(f"{'lookup, verified':<22}{ours['LookupVerified']:>10.3f}")
        print(f"verification costs {ours['LookupVerified'] - ours['LookupUnverified']:.3f} ms per MB looked up")


if __name__ == "__main__":
    main()
