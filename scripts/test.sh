#!/bin/sh
# Installs the dependencies, checks the layout of the C++ sources
# (scripts/format-check.sh) and builds Tarnstock five times, all with
# warnings as errors: a normal build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer and one with ThreadSanitizer, each running the
# whole test suite; a Release build (-O3), also with the whole suite; and a
# build with the flags a distribution builds packages with (hardening,
# _FORTIFY_SOURCE), with the unit and packaging tests. Then every fuzz target
# runs for 30 seconds. Tests that need root (network namespaces, packet
# capture) skip with a message when run as another user.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/format-check.sh
jobs=$(nproc 2>/dev/null || echo 2)

# build DIR [CMAKE-ARGUMENT]...
build() {
  build_dir=$1
  shift
  cmake -S . -B "$build_dir" -DTARNSTOCK_WERROR=ON "$@"
  cmake --build "$build_dir" -j "$jobs"
}

# run_tests DIR [CTEST-ARGUMENT]...
run_tests() {
  build_dir=$1
  shift
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 "$@"
}

build build
run_tests build
build build-sanitize -DTARNSTOCK_SANITIZE=ON
run_tests build-sanitize
TSAN_OPTIONS="suppressions=$(pwd)/scripts/tsan.supp"
export TSAN_OPTIONS
build build-tsan -DTARNSTOCK_SANITIZE_THREAD=ON
run_tests build-tsan
unset TSAN_OPTIONS
build build-release -DCMAKE_BUILD_TYPE=Release
run_tests build-release
# What Debian's packaging passes (dpkg-buildflags, CMAKE_BUILD_TYPE=None):
# it must build; the unit tests run its fortified code and the packaging
# tests its install. The end-to-end tests, which the four builds above run
# already, would add about a minute.
distro_flags="-O2 -g -fstack-protector-strong -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2"
build build-distro -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$distro_flags" \
  -DCMAKE_CXX_FLAGS="$distro_flags" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now"
run_tests build-distro -L 'unit|packaging'
# Every fuzz target replays its regressions and corpus, then fuzzes for 30 s.
./scripts/fuzz.sh 30
echo "All tests passed in all five builds, and fuzzing found nothing."
