#!/usr/bin/env bash
# The main job: compress the bundled example payload and show the report.
set -euo pipefail
cd "$(dirname "$0")/.."

payload=examples/listing.json
report=$(mktemp)
trap 'rm -f "$report"' EXIT

zanthorix compress "$payload" --format json --report "$report" > /dev/null
python - "$payload" "$report" <<'PY'
import json, sys
payload, report_path = sys.argv[1], sys.argv[2]
report = json.load(open(report_path))
print(f"{payload}: {report['original_tokens']} -> {report['compressed_tokens']} tokens "
      f"({report['savings_pct']:.1f}% saved, status {report['status']}, estimator {report['estimator']['backend']})")
for t in report["transforms"]:
    reason = f" ({t['skipped_reason']})" if t["skipped_reason"] else ""
    print(f"  {t['id']:<18} {t['status']:<12} {t['tokens_before']:>6} -> {t['tokens_after']:<6}{reason}")
for w in report["warnings"]:
    print(f"  warning [{w['severity']}] {w['code']}: {w['message']}")
print()
print("report:")
print(json.dumps(report, indent=2))
PY
echo
echo "compressed payload:"
zanthorix compress "$payload" --format json
echo
