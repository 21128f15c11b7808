#!/usr/bin/env bash
# Runs every benchmark, each next to its peer in the same run. Expects the
# release build in build/release and the module installed in the active venv
# (`make bench` does both). Figures are printed; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
B=build/release/bench

section() { printf '\n==== %s ====\n' "$1"; }

section "JSON reader and writer vs RapidJSON"
"$B/json_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
section "Lossless JSON transforms vs parse + write"
"$B/json_transforms_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
section "Token counter vs tiktoken"
python bench/token_bench.py
section "Text transforms and redaction vs Python re"
python bench/text_bench.py
section "TOON vs toon-format"
python bench/toon_bench.py
section "Pipeline vs one tiktoken count"
python bench/pipeline_bench.py
section "Agent requests: compress_request vs one tiktoken count, memo replay"
python bench/agent_bench.py
section "Lossy step"
"$B/lossy_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
section "Store lookups and SHA-256 vs hashlib"
python bench/sha256_bench.py
section "Python layer overhead"
python bench/python_overhead.py
section "Savings on real payloads, by format and preset"
python bench/savings_bench.py
section "Peak memory of a call, as a multiple of the payload, 1 to 100 MB"
python bench/memory_bench.py
section "Tool results cut to a 4,000-token ceiling vs one tiktoken count"
python bench/recall_bench.py
section "zanthorix serve vs the fake upstream called directly"
python bench/serve_bench.py
section "Retrieval store: Redis vs the file store (a 2 MB lossy compress; run it without --quick for 10 MB)"
python bench/store_backends_bench.py --quick
section "zanthorix serve beside nginx as a reverse proxy (wrk, nginx static upstream)"
python bench/serve_nginx_bench.py
