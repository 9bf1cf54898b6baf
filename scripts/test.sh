#!/usr/bin/env bash
# Builds Lopak and runs every test: the release build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the end-to-end tests under ThreadSanitizer,
# and each fuzz target for a bounded time.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
"$here/scripts/install-deps.sh"
jobs="$(nproc)"

run_suite() {
  local dir="$1" label="$2"; shift 2
  cmake -S . -B "$dir" -G Ninja -DLOPAK_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 900 ${label:+-L "$label"}
}

run_suite build "" -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOPAK_SANITIZE=ON
TSAN_OPTIONS=second_deadlock_stack=1 \
  run_suite build-tsan e2e -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOPAK_TSAN=ON
if [ -x "$here/scripts/fuzz.sh" ]; then
  "$here/scripts/fuzz.sh"
fi
