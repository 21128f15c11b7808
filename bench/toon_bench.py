#!/usr/bin/env python3
"""TOON output: token saving against minified JSON, and encoder throughput
next to the `toon-format` package, on the documents of
tests/python/toon_corpus.py.

    .venv/bin/python bench/toon_bench.py [--repeat N] [--rounds R]

Tokens are counted with our o200k_base counter (tools/zx_count). Our time is
one `encode_toon` call as `zx_toon encode --bench` measures it: JSON parse,
TOON write, read-back and comparison. The peer's times are measured in this
process: its encoder alone (`toon_format.encode` on the parsed value, the bar),
and the same work as ours (json.loads, encode, decode, compare). Binaries are
taken from ZX_TOON_BIN / ZX_COUNT_BIN, else build/release/tools.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

from timing import best_seconds

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import peers  # noqa: E402
import toon_corpus  # noqa: E402
import toon_format  # noqa: E402

BAR = 20.0


def count_tokens(zx_count: Path, texts: list[str]) -> list[int]:
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, text in enumerate(texts):
            p = Path(tmp) / f"{i}.txt"
            p.write_text(text, encoding="utf-8")
            paths.append(str(p))
        out = subprocess.run([str(zx_count), *paths], check=True, capture_output=True, text=True).stdout
    return [int(line.split()[0]) for line in out.splitlines()]


def our_encode_seconds(zx_toon: Path, minified: str, repeat: int) -> float:
    """Best time of one encode_toon call."""
    out = subprocess.run([str(zx_toon), "encode", "--bench", str(repeat)], input=minified.encode(),
                         check=True, capture_output=True).stdout.split()
    return float(out[0])


def peer_like_ours(minified: str) -> None:
    value = json.loads(minified)
    text = toon_format.encode(value)
    assert toon_format.decode(text) == value


def documents() -> dict[str, object]:
    docs = toon_corpus.documents()
    picked = {name: docs[name] for name in ("users", "logs", "orders", "issues", "config", "metrics", "mixed")}
    # A larger record listing, for throughput at size.
    rng = toon_corpus.random.Random(7)
    picked["users_2000"] = toon_corpus.users(rng, 2000)
    return picked


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    zx_toon, zx_count = peers.tool_or_exit("zx_toon"), peers.tool_or_exit("zx_count")

    rows = []
    for name, value in documents().items():
        minified = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        ours = subprocess.run([str(zx_toon), "encode"], input=minified.encode(), check=True,
                              capture_output=True).stdout.decode()
        peer = toon_format.encode(value)
        json_tokens, our_tokens, peer_tokens = count_tokens(zx_count, [minified, ours, peer])
        # Best of alternating rounds: a burst of load on the machine slows
        # one side's round, not the best of each.
        t_ours = t_peer = float("inf")
        for _ in range(args.rounds):
            t_ours = min(t_ours, our_encode_seconds(zx_toon, minified, args.repeat))
            t_peer = min(t_peer, best_seconds(lambda: toon_format.encode(value), args.repeat))
        t_peer_like = best_seconds(lambda: peer_like_ours(minified), max(3, args.repeat // 4))
        rows.append((name, len(minified), json_tokens, our_tokens, peer_tokens, t_ours, t_peer, t_peer_like))

    print(f"{'document':<11} {'bytes':>7} {'json tok':>8} {'toon tok':>8} {'saving':>7} {'peer tok':>8}"
          f" {'ours MB/s':>9} {'x encode':>8} {'x e+d':>7}")
    worst = float("inf")
    for name, size, jt, ot, pt, t_ours, t_peer, t_like in rows:
        ratio = t_peer / t_ours
        worst = min(worst, ratio)
        print(f"{name:<11} {size:>7} {jt:>8} {ot:>8} {100 * (jt - ot) / jt:>6.1f}% {pt:>8}"
              f" {size / t_ours / 1e6:>9.1f} {ratio:>7.1f}x {t_like / t_ours:>6.1f}x")
    total_json = sum(r[2] for r in rows)
    total_toon = sum(r[3] for r in rows)
    print(f"all tokens: json {total_json}, toon {total_toon}, saving {100 * (total_json - total_toon) / total_json:.1f}%")
    print(f"x encode: peer encoder time / our encode_toon time (bar {BAR:.0f}x); worst {worst:.1f}x")
    print("x e+d: peer json.loads + encode + decode + compare time / our encode_toon time")
    return 0 if worst >= BAR else 1


if __name__ == "__main__":
    sys.exit(main())
