#!/usr/bin/env bash
# Builds the fuzz targets with AddressSanitizer and UndefinedBehaviorSanitizer
# and lets each mutate its seeds at random for a while:
#
#   fuzz/run.sh [SECONDS] [TARGET...]     default 300 seconds, every target
#
# A failing input is left in build/fuzz/<target>/crash-last; replay it with
#   build/fuzz/fuzz/<target> < build/fuzz/<target>/crash-last
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-300}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//'))
fi
cmake=$(command -v cmake || echo "$root/.venv/bin/cmake")

[ -f build/fuzz/build.ninja ] || "$cmake" -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZX_SANITIZE=ON -DZX_BUILD_FUZZ=ON -DZX_BUILD_TESTS=OFF -DZX_BUILD_BENCH=OFF -DZX_BUILD_PYTHON=OFF \
  -DPython_EXECUTABLE="$(command -v python3)"
"$cmake" --build build/fuzz --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  seeds=("$root"/fuzz/seeds/${target%_fuzz}/*)
  mkdir -p "build/fuzz/$target"
  echo "fuzzing $target for ${seconds}s"
  if ! (cd "build/fuzz/$target" && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
        "$root/build/fuzz/fuzz/$target" --random "$seconds" "${seeds[@]}"); then
    echo "  $target FAILED: input in build/fuzz/$target/crash-last"
    status=1
  fi
done
exit $status
