#!/bin/sh
# Installs the dependencies, builds Tarnstock twice (a normal build and one
# with AddressSanitizer and UndefinedBehaviorSanitizer) and runs the whole
# test suite in both. Tests that need root (network namespaces, packet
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
echo "All tests passed in both builds."
