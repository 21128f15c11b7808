"""Savings on real payloads (bench/savings_corpus.py), by format and preset,
next to what plain minification gives (the peer: Python's compact
json.dumps, counted with tiktoken's o200k_base). Prints a Markdown table.

    python bench/savings_bench.py [--json PATH]
"""

import argparse
import json
import pathlib
import sys

import zanthorix

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
import peers  # noqa: E402
from savings_corpus import corpus  # noqa: E402

PRESETS = ("conservative", "balanced", "aggressive")


def pct(before, after):
    return 100.0 * (before - after) / before if before else 0.0


def minified_tokens(enc, payload):
    """The peer: what a compact re-serialization alone would cost."""
    if payload.format != "json":
        return None
    compact = json.dumps(json.loads(payload.data), separators=(",", ":"), ensure_ascii=False)
    return len(enc.encode(compact, allowed_special="all"))


def measure(payload, enc):
    row = {"kind": payload.kind, "source": payload.source, "format": payload.format, "bytes": len(payload.data)}
    for preset in PRESETS:
        report = zanthorix.inspect(payload.data, format=payload.format, preset=preset)
        row["tokens"] = report.original_tokens
        row[preset] = pct(report.original_tokens, report.compressed_tokens)
    if payload.format == "json":
        toon = zanthorix.inspect(payload.data, format="json", encoding="toon")
        row["toon"] = pct(toon.original_tokens, toon.compressed_tokens)
    minified = minified_tokens(enc, payload)
    row["minify_only"] = None if minified is None else pct(row["tokens"], minified)
    return row


def table(rows):
    lines = ["| payload | source | format | tokens | conservative | balanced | aggressive | balanced + TOON | "
             "minify only (peer) |", "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        cell = lambda v: "" if v is None else f"{v:.1f}%"  # noqa: E731
        lines.append(f"| {r['kind']} | {r['source']} | `{r['format']}` | {r['tokens']} | {cell(r['conservative'])} | "
                     f"{cell(r['balanced'])} | {cell(r['aggressive'])} | {cell(r.get('toon'))} | "
                     f"{cell(r['minify_only'])} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", help="also write the rows as JSON to this path")
    args = ap.parse_args()
    enc = peers.o200k_reference()
    rows = [measure(p, enc) for p in corpus()]
    print(table(rows))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=2))


if __name__ == "__main__":
    main()
