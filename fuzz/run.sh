#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each for a while on a working copy of its seeds with its
# dictionary:
#
#   fuzz/run.sh [SECONDS] [TARGET...]     default 60 seconds, every target
#
# Each target's corpus grows in build/fuzz/corpus/<target>; a failing input
# lands in build/fuzz/artifacts/<target>/. Replay one with
#   build/fuzz/fuzz/<target> FILE
# The last line of each run gives its executions and edges (cov).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//'))
fi
cmake=$(command -v cmake || echo "$root/.venv/bin/cmake")
cxx=${ZX_FUZZ_CXX:-$(command -v clang++-19 || command -v clang++)}
python=$(command -v python3)
[ -x "$root/.venv/bin/python" ] && python=$root/.venv/bin/python

[ -f build/fuzz/build.ninja ] || CXX="$cxx" "$cmake" -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DZX_BUILD_FUZZ=ON -DZX_BUILD_TESTS=OFF -DZX_BUILD_BENCH=OFF -DZX_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$python"
"$cmake" --build build/fuzz --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target's run; its outcome is the fuzzer's exit status.
fuzz_one() {
  local target=$1 name=${1%_fuzz}
  local corpus=build/fuzz/corpus/$name artifacts=build/fuzz/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  build/fuzz/fuzz/"$target" "$corpus" -dict=fuzz/dict/"$name".dict -max_total_time="$seconds" \
    -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts"/ >build/fuzz/"$name".log 2>&1
}

# Each fuzzer runs on one core: as many run at once as there are cores
# (FUZZ_JOBS), so the whole set takes a fraction of the sum of its times.
jobs=${FUZZ_JOBS:-$(nproc)}
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzzing $target for ${seconds}s (log: build/fuzz/${target%_fuzz}.log)"
  rm -f build/fuzz/"${target%_fuzz}".status
  (
    rc=0
    fuzz_one "$target" || rc=$?
    echo "$rc" >build/fuzz/"${target%_fuzz}".status
  ) &
done
wait

status=0
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  log=build/fuzz/$name.log
  if [ "$(cat build/fuzz/"$name".status 2>/dev/null)" != 0 ]; then
    echo "  $target FAILED:"
    grep -E "ERROR|check failed|runtime error|Test unit written" "$log" | head -20 | sed 's/^/    /'
    status=1
  fi
  summary=$(grep -E "^#[0-9]+" "$log" | tail -1 || true)
  echo "  $target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}') executions; last: $summary"
done
exit $status
