#!/usr/bin/env bash
# The main job: compress the bundled example payload and show the report.
set -euo pipefail
cd "$(dirname "$0")/.."
python -c 'import zanthorix, importlib.metadata; print("zanthorix", importlib.metadata.version("zanthorix"))'
