"""Pipeline benchmark: a whole `compress` call at the default preset, as a
ratio to one tiktoken o200k_base count of the same payload, side by side in
one run.

    python bench/pipeline_bench.py [--repeat N] [--tool PATH]

The pipeline is timed in-process by tools/zx_pipeline (process start-up and
the one-time tokenizer construction excluded), with the counter's memos
emptied before each timed call; tiktoken is timed in this process after a
warm-up count. Besides generated payloads, real JSON found on the machine is
measured: API listings and large nested API descriptions (files missing here
are skipped). Bar for JSON: ratio <= 0.4.
"""

import argparse
import json
import pathlib
import random
import subprocess
import sys
import tempfile

from timing import best_seconds

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import peers  # noqa: E402

MB = 1 << 20


def json_records(size):
    rng = random.Random(1)
    statuses = ["active", "suspended", "pending", "closed"]
    cities = ["Lisbon", "Osaka", "Nairobi", "Quito", "Tallinn", "Perth", "Austin"]
    records, total = [], 2
    while total < size:
        i = len(records)
        r = {
            "id": 100000 + i,
            "name": f"user_{rng.randrange(10**6):06d}",
            "email": f"user{i}@example.com",
            "status": rng.choice(statuses),
            "city": rng.choice(cities),
            "score": round(rng.uniform(0, 100), 2),
            "created_at": f"2024-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}T{rng.randrange(24):02d}:00:00Z",
            "tags": rng.sample(["alpha", "beta", "gamma", "delta", "omega"], 2),
        }
        records.append(r)
        total += len(json.dumps(r, indent=2)) + 4
    return json.dumps(records, indent=2).encode()


def logs(size):
    rng = random.Random(2)
    paths = ["/api/items", "/api/users", "/health", "/api/orders", "/static/app.js"]
    levels = ["INFO", "INFO", "INFO", "WARN", "ERROR"]
    lines, total = [], 0
    while total < size:
        line = (f"2024-06-{rng.randrange(1, 29):02d}T{rng.randrange(24):02d}:{rng.randrange(60):02d}:"
                f"{rng.randrange(60):02d}.{rng.randrange(1000):03d}Z {rng.choice(levels)} [worker-{rng.randrange(8)}] "
                f"{rng.choice(['GET', 'POST'])} {rng.choice(paths)}/{rng.randrange(5000)} status={rng.choice([200, 200, 201, 404, 500])} "
                f"latency={rng.randrange(1, 900)}ms req_id={rng.getrandbits(48):012x}\n")
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def chat(size):
    rng = random.Random(3)
    words = ("the service returns a paginated list of orders and each order has an id a status and a list of "
             "line items please explain how to retry failed requests with exponential backoff").split()
    messages = [{"role": "system", "content": "You are a careful assistant. Answer briefly and cite the logs."}]
    total = 0
    while total < size:
        role = "user" if len(messages) % 2 else "assistant"
        content = " ".join(rng.choice(words) for _ in range(rng.randrange(20, 120)))
        messages.append({"role": role, "content": content})
        total += len(content) + 40
    return json.dumps({"model": "gpt-4o", "messages": messages}, indent=2).encode()


# Real JSON: listings of records and large nested API descriptions.
REAL_JSON = [
    ("iso 639-3 listing", "/usr/share/iso-codes/json/iso_639-3.json"),
    ("iso 3166-2 listing", "/usr/share/iso-codes/json/iso_3166-2.json"),
    ("botocore endpoints", "/usr/lib/google-cloud-sdk/lib/third_party/botocore/data/endpoints.json"),
    ("ec2 API description", "/usr/lib/google-cloud-sdk/lib/third_party/botocore/data/ec2/2016-11-15/service-2.json"),
    ("bigquery discovery", "/usr/lib/google-cloud-sdk/platform/bq/discovery_next/bigquery.json"),
]


def tiktoken_seconds(enc, text, repeat):
    enc.encode(text, allowed_special="all")
    return best_seconds(lambda: enc.encode(text, allowed_special="all"), repeat)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--tool")
    args = parser.parse_args()
    tool = str(peers.tool_or_exit("zx_pipeline", args.tool))
    enc = peers.o200k_reference()

    cases = [("json records", "json", json_records(MB)), ("logs", "plain_text", logs(MB)),
             ("chat request", "openai_json", chat(200 * 1024))]
    for name, path in REAL_JSON:
        if pathlib.Path(path).is_file():
            cases.append((name, "json", pathlib.Path(path).read_bytes()))
    print(f"{'payload':<20}{'bytes':>9}{'tokens':>9}{'->':>4}{'tokens':>9}{'compress ms':>13}"
          f"{'tiktoken ms':>13}{'ratio':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, fmt, payload in cases:
            path = pathlib.Path(tmp) / f"{fmt}.bin"
            path.write_bytes(payload)
            out = subprocess.run([tool, str(path), "--format", fmt, "--repeat", str(args.repeat), "--cold"],
                                 capture_output=True, text=True, check=True).stdout.split()
            best, original, compressed = float(out[0]), int(out[2]), int(out[3])
            reference = tiktoken_seconds(enc, payload.decode(), args.repeat)
            print(f"{name:<20}{len(payload):>9}{original:>9}{'':>4}{compressed:>9}{best * 1e3:>13.1f}"
                  f"{reference * 1e3:>13.1f}{best / reference:>7.2f}x")


if __name__ == "__main__":
    main()
