"""Peak memory of one `compress` call (balanced) as a multiple of the payload,
for every kind of payload from 1 MB to 100 MB, beside the time of the call and
of one tiktoken count of the same payload.

Each case runs in a fresh process. The payload is built first and everything
used to build it is freed. One warm-up call on the same payload brings the
vocabulary's pages in (they are mapped from the module's file, read-only and
shared, and stay for the process's life); its result is dropped and freed
memory handed back to the system (malloc_trim). Then the kernel's
peak-resident mark is reset (/proc/self/clear_refs), and the figure is the
peak during the measured call minus the resident set just before it: what the
call itself added, its result included.

    python bench/memory_bench.py [--sizes 1,10,100] [--kinds json,indented,...]

Pretty-printed JSON (the indented kind) is where the value tree weighs most
against the text it came from: `--kinds indented --sizes 24,100`; `--as-str`
hands payloads over as str, the way json.dumps makes them.
"""

import argparse
import json
import subprocess
import sys

CASE = r"""
import ctypes, gc, json, random, sys, time, zanthorix
kind, size, as_str = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "str"
rng = random.Random(7)

def records(size):
    rows, total = [], 2
    while total < size:
        i = len(rows)
        row = {"id": 100000 + i, "name": f"user_{rng.randrange(10**6):06d}", "email": f"user{i}@example.com",
               "status": rng.choice(["active", "suspended", "pending"]), "score": round(rng.uniform(0, 100), 2),
               "tags": rng.sample(["alpha", "beta", "gamma", "delta"], 2)}
        rows.append(row)
        total += len(json.dumps(row, indent=2)) + 4
    return json.dumps(rows, indent=2)

def indented(size):
    # Records with objects inside objects, written by json.dumps(indent=2): an
    # API's listing as a tool prints it, more whitespace than data.
    rows, total = [], 2
    while total < size:
        i = len(rows)
        row = {"id": 100000 + i, "name": f"user_{rng.randrange(10**6):06d}",
               "profile": {"email": f"user{i}@example.com", "age": rng.randrange(18, 90),
                           "address": {"city": rng.choice(["Lyon", "Oslo", "Pune", "Lima"]),
                                       "zip": f"{rng.randrange(10**5):05d}"}},
               "status": rng.choice(["active", "suspended", "pending"]), "score": round(rng.uniform(0, 100), 2),
               "flags": {"admin": rng.random() < 0.1, "verified": rng.random() < 0.7}}
        rows.append(row)
        total += len(json.dumps(row, indent=2)) + 4
    return json.dumps(rows, indent=2)

def nested(size):
    # An API description: operations with nested shapes, members and documentation strings.
    shapes, total = {}, 2
    while total < size:
        i = len(shapes)
        shape = {"type": "structure", "required": [f"Field{i % 7}"],
                 "members": {f"Field{j}": {"shape": f"Shape{(i * 7 + j) % 997}", "documentation":
                                           f"<p>The {j}th field of shape {i}; see the user guide.</p>",
                                           "locationName": f"field{j}"} for j in range(rng.randrange(2, 9))},
                 "documentation": "<p>" + " ".join(rng.choice(["an", "instance", "volume", "request", "the",
                                                               "returns", "of", "zone"]) for _ in range(30)) + "</p>"}
        shapes[f"Shape{i}"] = shape
        total += len(json.dumps(shape, indent=1)) + 12
    return json.dumps({"version": "2.0", "metadata": {"apiVersion": "2016-11-15"}, "shapes": shapes}, indent=1)

def chat(size):
    words = "the service returns a list of orders and each order has an id a status and items".split()
    messages, total = [{"role": "system", "content": "You are a careful assistant."}], 0
    while total < size:
        content = " ".join(rng.choice(words) for _ in range(rng.randrange(20, 120)))
        messages.append({"role": "user" if len(messages) % 2 else "assistant", "content": content})
        total += len(content) + 40
    return json.dumps({"model": "gpt-4o", "messages": messages}, indent=2)

def log(size):
    lines, total = [], 0
    while total < size:
        line = (f"2024-06-{rng.randrange(1, 29):02d}T{rng.randrange(24):02d}:{rng.randrange(60):02d}:00Z "
                f"{rng.choice(['INFO', 'INFO', 'WARN', 'ERROR'])} [worker-{rng.randrange(8)}] GET /api/items/"
                f"{rng.randrange(5000)} status={rng.choice([200, 404, 500])} latency={rng.randrange(900)}ms\n")
        lines.append(line)
        total += len(line)
    return "".join(lines)

def listing(size):
    lines, total = [], 0
    while total < size:
        line = (f"-rw-r--r-- 1 root root {rng.randrange(10**7):>8} Jan {rng.randrange(1, 29):2d} 12:00 "
                f"file_{rng.randrange(10**6)}.{rng.choice(['so', 'py', 'txt'])}\n")
        lines.append(line)
        total += len(line)
    return "".join(lines)

def diff(size):
    out, total, n = [], 0, 0
    while total < size:
        n += 1
        body = [f"diff --git a/src/file{n}.c b/src/file{n}.c", f"index {n:07x}..{n + 1:07x} 100644",
                f"--- a/src/file{n}.c", f"+++ b/src/file{n}.c", f"@@ -1,12 +1,12 @@"]
        for j in range(12):
            line = f"int value_{n}_{j} = {rng.randrange(1000)};"
            body.append((" ", "-", "+")[j % 3] + line)
        text = "\n".join(body) + "\n"
        out.append(text)
        total += len(text)
    return "".join(out)

BUILD = {"json": (records, "json"), "indented": (indented, "json"), "nested": (nested, "json"), "chat": (chat, "openai_json"),
         "log": (log, "plain_text"), "listing": (listing, "command_output"), "diff": (diff, "git_diff")}
build, fmt = BUILD[kind]
payload = build(size) if as_str else build(size).encode()
zanthorix.compress(payload, format=fmt)
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
start = time.perf_counter()
result = zanthorix.compress(payload, format=fmt)
seconds = time.perf_counter() - start
peak = status("VmHWM")
print(json.dumps({"bytes": len(payload), "extra_kib": peak - before, "seconds": seconds,
                  "original": result.report.original_tokens, "compressed": result.report.compressed_tokens}))
"""

KINDS = {"json": "records (json)", "indented": "nested records, indent=2", "nested": "API description (json)", "chat": "chat request (openai_json)",
         "log": "log (plain_text)", "listing": "ls -l (command_output)", "diff": "git diff (git_diff)"}
BAR = {"json": 4.0, "indented": 4.0, "nested": 4.0}  # every other kind: 3.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1,10,100", help="megabytes, comma-separated")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--as-str", action="store_true",
                        help="hand the payload over as a str (as json.dumps makes it), not bytes")
    args = parser.parse_args()
    print(f"{'payload':<28}{'MB':>6}{'peak extra MB':>15}{'multiple':>10}{'bar':>6}{'compress s':>12}")
    worst = {}
    for kind in args.kinds.split(","):
        for mb in (float(s) for s in args.sizes.split(",")):
            out = subprocess.run([sys.executable, "-c", CASE, kind, str(int(mb * (1 << 20))),
                                  "str" if args.as_str else "bytes"], capture_output=True,
                                 text=True, check=True).stdout
            r = json.loads(out)
            multiple = r["extra_kib"] * 1024 / r["bytes"]
            bar = BAR.get(kind, 3.0)
            worst[kind] = max(worst.get(kind, 0.0), multiple)
            print(f"{KINDS[kind]:<28}{r['bytes'] / (1 << 20):>6.1f}{r['extra_kib'] / 1024:>15.1f}{multiple:>9.2f}x"
                  f"{bar:>5.0f}x{r['seconds']:>12.2f}")
    print("highest multiple per kind: " + ", ".join(f"{k} {v:.2f}x" for k, v in worst.items()))


if __name__ == "__main__":
    main()
