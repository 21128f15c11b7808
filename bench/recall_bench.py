"""Tool results cut to a 4,000-token ceiling: a 200,000-token log and a 5 MB
JSON response, each the one tool result of an OpenAI Chat request.

    .venv/bin/python bench/recall_bench.py [--ceiling 4000] [--repeat 3]

For each: the request's o200k_base tokens before and after, and the wall time
of compress_request with the ceiling (the lossless steps, the cut, and the
store of the omitted parts in a scratch directory) and without it, each
against one tiktoken count of the same body, measured in the same run.
Each timed call uses a namespace of its own, so no memo answers it.
"""

from __future__ import annotations

import argparse
import json
import random
import sys
import tempfile
from pathlib import Path

from timing import best_seconds

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import peers  # noqa: E402
import text_oracles as O  # noqa: E402

import zanthorix  # noqa: E402


def chat_body(content: str) -> bytes:
    return json.dumps({"model": "gpt-4o", "messages": [
        {"role": "user", "content": "What went wrong?"},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_1", "type": "function", "function": {"name": "run", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": content}]}).encode()


def log_of_tokens(enc, tokens: int) -> str:
    rng = random.Random(2026)
    text = O.realistic_log(rng, tokens * 2)
    while (have := len(enc.encode_ordinary(text))) < tokens:
        text += O.realistic_log(rng, max(2 * (tokens - have), 200))
    return text


def json_of_bytes(size: int) -> str:
    rng = random.Random(5)
    items = []
    while len(items) % 1000 or len(json.dumps({"object": "list", "data": items, "has_more": False}, indent=2)) < size:
        i = len(items)
        item = {"id": i, "sku": f"SKU-{rng.randrange(10**6):06d}", "name": f"item {i}", "price": round(rng.uniform(1, 500), 2),
                "stock": rng.randrange(1000), "status": "error" if rng.random() < 0.001 else "ok",
                "tags": rng.sample(["new", "sale", "eco", "bulk", "gift", "import"], 2),
                "warehouse": {"city": rng.choice(["Lyon", "Porto", "Graz"]), "bin": f"B{rng.randrange(900)}"}}
        items.append(item)
    return json.dumps({"object": "list", "data": items, "has_more": False}, indent=2)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--ceiling", type=int, default=4000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    enc = peers.o200k_reference()
    cases = [("log, 200k tokens", log_of_tokens(enc, 200_000)), ("JSON, 5 MB", json_of_bytes(5_000_000))]
    print(f"ceiling {args.ceiling} tokens; best of {args.repeat}")
    print(f"{'tool result':18} {'MB':>5} {'tokens':>8} {'request before':>14} {'lossless':>9} {'cut':>6} "
          f"{'tiktoken s':>10} {'lossless/tk':>11} {'cut/tk':>7}")
    with tempfile.TemporaryDirectory() as store:
        for name, content in cases:
            body = chat_body(content)
            text = body.decode()
            before = len(enc.encode_ordinary(text))
            count_s = best_seconds(lambda: enc.encode_ordinary(text), args.repeat)
            runs = iter(range(10**6))
            lossless_s = best_seconds(lambda: zanthorix.compress_request(body, min_tokens=64 + next(runs)),
                                      args.repeat)
            lossless = zanthorix.compress_request(body)
            cut_s = best_seconds(lambda: zanthorix.compress_request(
                body, max_result_tokens=args.ceiling, retrieval_store=store, namespace=f"bench-{next(runs)}"),
                args.repeat)
            cut = zanthorix.compress_request(body, max_result_tokens=args.ceiling, retrieval_store=store)
            after_lossless = len(enc.encode_ordinary(lossless.text))
            after_cut = len(enc.encode_ordinary(cut.text))
            print(f"{name:18} {len(content) / 1e6:5.1f} {len(enc.encode_ordinary(content)):8,} {before:14,} {after_lossless:9,} {after_cut:6,} "
                  f"{count_s:10.3f} {lossless_s / count_s:11.2f} {cut_s / count_s:7.2f}")
            reduction = cut.report["tool_results"][0].get("reduction")
            if reduction:
                print(f"{'':18} kept {reduction['kept']:,} {reduction['unit']}, omitted {reduction['omitted']:,} "
                      f"in {len(reduction['recall_ids'])} parts")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
