"""Peak memory of one `compress` call as a multiple of the payload size, for
JSON records and logs of 1, 8 and 32 MB. Each case runs in a fresh process; the
figure is (peak resident set after the call - peak before) / payload bytes.

    python bench/memory_bench.py
"""

import json
import subprocess
import sys

CASE = r"""
import json, resource, sys, zanthorix
kind, size = sys.argv[1], int(sys.argv[2])
if kind == "json":
    rows, total = [], 2
    while total < size:
        row = {"id": len(rows), "name": f"user{len(rows)}", "email": f"u{len(rows)}@example.com",
               "team": ["core", "web", "data"][len(rows) % 3], "score": len(rows) * 0.5}
        rows.append(row)
        total += len(json.dumps(row, indent=2)) + 4
    payload, fmt = json.dumps(rows, indent=2).encode(), "json"
else:
    lines, total = [], 0
    while total < size:
        line = f"2026-01-01 12:00:{len(lines) % 60:02d} INFO worker-{len(lines) % 8} job {len(lines)} ok\n"
        lines.append(line)
        total += len(line)
    payload, fmt = "".join(lines).encode(), "plain_text"
zanthorix.inspect(b"warm up the tokenizer", format="plain_text")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
zanthorix.compress(payload, format=fmt)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"kind": kind, "bytes": len(payload), "extra_kib": after - before,
                  "multiple": (after - before) * 1024 / len(payload)}))
"""


def main():
    for kind in ("json", "log"):
        for mb in (1, 8, 32):
            out = subprocess.run([sys.executable, "-c", CASE, kind, str(mb << 20)], capture_output=True, text=True,
                                 check=True).stdout
            r = json.loads(out)
            print(f"{kind:5} {r['bytes'] / (1 << 20):5.1f} MB  peak extra {r['extra_kib'] / 1024:7.1f} MB  "
                  f"= {r['multiple']:4.1f}x the payload")


if __name__ == "__main__":
    main()
