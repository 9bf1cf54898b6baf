#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-14 in build-fuzz and runs each one for FUZZ_SECONDS
# (default 60) on a copy of its seed corpus, all at once. Prints each target's executions and
# time; exits non-zero when any target finds a crash, a leak, a timeout or a broken property.
#   FUZZ_SECONDS=300 scripts/fuzz.sh                 longer runs
#   FUZZ_TARGETS="range_header size_text" scripts/fuzz.sh   some targets only
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${FUZZ_SECONDS:-60}"
build="$here/build-fuzz"
compiler="${FUZZ_CXX:-clang++-14}"

if ! command -v "$compiler" >/dev/null; then
  echo "fuzz.sh: $compiler not found (scripts/install-deps.sh installs clang-14)" >&2
  exit 1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Debug \
  -DLOPAK_FUZZ=ON -DLOPAK_TESTS=OFF >/dev/null
cmake --build "$build" --target lopak_fuzzers -j "$(nproc)"

targets="${FUZZ_TARGETS:-$(cd fuzz && ls -- *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//')}"
runs="$build/fuzz-runs"
rm -rf "$runs"
mkdir -p "$runs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

declare -A pids
for target in $targets; do
  dir="$runs/$target"
  # libFuzzer adds what it finds to the first corpus folder: give it a copy, so the committed
  # seeds stay as they are.
  mkdir -p "$dir/corpus" "$dir/findings"
  cp -- "fuzz/corpus/$target/"* "$dir/corpus/"
  "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in $targets; do
  dir="$runs/$target"
  status=0
  wait "${pids[$target]}" || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
  time="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -n 1)"
  findings="$(find "$dir/findings" -type f | wc -l)"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "FAIL $target: exit $status, findings in $dir/findings, log $dir/log"
    grep -E "property does not hold|ERROR: |SUMMARY: |runtime error" "$dir/log" | head -n 5 | sed 's/^/    /'
  else
    echo "ok   $target: ${execs:-?} executions in ${time:-?} s"
  fi
done
exit "$failed"
