"""The Redis retrieval store against the file store, in the same run.

1. Store and lookup latency and throughput (tools/zx_store bench): entries of
   1 KB, 100 KB and 1 MB, from one and from eight threads sharing one store
   object; the file store in a temporary directory, Redis on loopback (a
   redis-server this script starts and stops).
2. A lossy compress of a 10 MB JSON listing with each store.

Prints the figures and the ratio Redis / file for each. Nothing is asserted.

    python bench/store_backends_bench.py [--quick] [--lossy-only]
"""

from __future__ import annotations

import json
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import peers  # noqa: E402
import redis_server  # noqa: E402

ZX_STORE = peers.tool("zx_store")


def run_bench(location, size, threads, count):
    out = subprocess.run([str(ZX_STORE), "bench", location, str(size), str(threads), str(count)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"zx_store bench failed: {out.stderr}")
    phases = {}
    for line in out.stdout.splitlines():
        name, ops, mbps, p50, p99 = line.split()
        phases[name] = (float(ops), float(mbps), float(p50), float(p99))
    return phases


def latency_table(quick):
    sizes = [(1 << 10, "1 KB", 2000), (100 << 10, "100 KB", 200), (1 << 20, "1 MB", 30)]
    print(f"{'entry':>7} {'thr':>3} {'phase':>6} | {'file ops/s':>10} {'redis ops/s':>11} {'ratio':>6} | "
          f"{'file p50 us':>11} {'redis p50 us':>12} {'ratio':>6}")
    with redis_server.RedisServer() as server, tempfile.TemporaryDirectory(prefix="zx-store-bench-") as tmp:
        for size, label, count in sizes:
            count = max(count // (5 if quick else 1), 5)
            for threads in (1, 8):
                per_thread = max(count // threads, 3)
                server.command("FLUSHALL")
                root = Path(tmp) / f"{size}-{threads}"
                file_figures = run_bench(str(root), size, threads, per_thread)
                redis_figures = run_bench(server.url, size, threads, per_thread)
                for phase in ("store", "lookup"):
                    f, r = file_figures[phase], redis_figures[phase]
                    print(f"{label:>7} {threads:>3} {phase:>6} | {f[0]:>10.0f} {r[0]:>11.0f} {r[0] / f[0]:>6.2f} | "
                          f"{f[2]:>11.0f} {r[2]:>12.0f} {r[2] / f[2]:>6.2f}")


def listing_of_bytes(target):
    """Events whose traces differ, so that pruning beats the lossless folds."""
    rng = random.Random(7)
    rows, i, size = [], 0, 2
    while size < target:
        row = {"id": i, "service": ["billing", "search", "auth"][i % 3], "ok": i % 13 != 4,
               "trace": " ".join(f"step{j}:{rng.randrange(10**6)}" for j in range(60))}
        rows.append(row)
        size += len(json.dumps(row)) + 2
        i += 1
    return json.dumps(rows)


def lossy_compress(quick):
    import zanthorix

    payload = listing_of_bytes((2 if quick else 10) << 20)
    print(f"\nlossy compress of a {len(payload) / 1e6:.1f} MB JSON listing, keep_ratio 0.2")
    with redis_server.RedisServer() as server, tempfile.TemporaryDirectory(prefix="zx-store-bench-") as tmp:
        times = {}
        for name, location in (("file", lambda n: str(Path(tmp) / f"s{n}")), ("redis", lambda n: server.url)):
            runs = []
            for n in range(3):
                server.command("FLUSHALL")
                policy = zanthorix.PruningPolicy(keep_ratio=0.2, retrieval_store=location(n))
                started = time.perf_counter()
                result = zanthorix.compress(payload, format="json", pruning=policy)
                runs.append(time.perf_counter() - started)
                assert result.report.raw["retrieval"]["marker_count"] > 1
            times[name] = statistics.median(runs)
            print(f"  {name:>5}: {times[name] * 1000:8.1f} ms (median of 3), "
                  f"{result.report.raw['retrieval']['marker_count']} originals stored")
        print(f"  ratio redis / file: {times['redis'] / times['file']:.2f}")


def main():
    quick = "--quick" in sys.argv
    if not ZX_STORE.exists():
        raise SystemExit(peers.not_built("zx_store"))
    if not redis_server.available():
        raise SystemExit("redis-server is not installed")
    if "--lossy-only" not in sys.argv:
        latency_table(quick)
    lossy_compress(quick)


if __name__ == "__main__":
    main()
