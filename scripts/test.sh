#!/bin/sh
# Installs the dependencies, builds Tarnstock three times (a normal build,
# one with AddressSanitizer and UndefinedBehaviorSanitizer, and one with
# ThreadSanitizer) and runs the whole test suite in each, then runs every
# fuzz target for 30 seconds. Tests that need root (network namespaces, packet
# capture) skip with a message when run as another user.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  build_dir=$1
  shift
  cmake -S . -B "$build_dir" "$@"
  cmake --build "$build_dir" -j "$jobs"
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build
run_suite build-sanitize -DTARNSTOCK_SANITIZE=ON
TSAN_OPTIONS="suppressions=$(pwd)/scripts/tsan.supp"
export TSAN_OPTIONS
run_suite build-tsan -DTARNSTOCK_SANITIZE_THREAD=ON
# Every fuzz target replays its regressions and corpus, then fuzzes for 30 s.
./scripts/fuzz.sh 30
echo "All tests passed in all three builds, and fuzzing found nothing."
