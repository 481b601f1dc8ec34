#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs them:
#
#   scripts/fuzz.sh [-j JOBS] [--merge] [SECONDS] [TARGET...]
#
# Each target (all of fuzz/*_fuzz.cc by default) first replays its
# regression inputs (fuzz/regressions/NAME/) and seed corpus
# (fuzz/corpus/NAME/), then fuzzes for SECONDS (30 by default) from the
# corpus. New corpus entries go to build-fuzz/fuzz-scratch/NAME/, never into
# the repository; --merge afterwards adds those that reach new code to
# fuzz/corpus/NAME/. An input that crashes, leaks, hangs (10 s) or takes
# more than 2 GB is written to fuzz/crashes/NAME/. JOBS targets run at once
# (one core each; the number of cores by default). Exits 1 when any target
# failed; its log is in build-fuzz/fuzz-logs/NAME.log.
set -eu
cd "$(dirname "$0")/.."

self=$(pwd)/scripts/fuzz.sh
build_dir=build-fuzz
scratch_dir=$build_dir/fuzz-scratch
log_dir=$build_dir/fuzz-logs

# One target, run by the main part below through xargs.
if [ "${1:-}" = "--run-one" ]; then
  name=$2
  seconds=$3
  program=$build_dir/fuzz/${name}_fuzz
  log=$log_dir/$name.log
  mkdir -p "fuzz/crashes/$name" "$scratch_dir/$name" "fuzz/regressions/$name"
  set -- -timeout=10 -rss_limit_mb=2048 -artifact_prefix="fuzz/crashes/$name/"
  if [ -f "fuzz/$name.dict" ]; then set -- "$@" -dict="fuzz/$name.dict"; fi
  # -runs=0 runs every input of the folders once and fuzzes nothing. The
  # target's own output is kept here, where it names a broken invariant.
  if ! "$program" "$@" -runs=0 "fuzz/regressions/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz: $name FAILED on a regression or corpus input (see $log)"
    tail -n 60 "$log"
    exit 1
  fi
  # While fuzzing, -close_fd_mask=3 silences the target (libFuzzer and the
  # sanitizers still report); run the target on the saved input to see why.
  if ! "$program" "$@" -close_fd_mask=3 -max_total_time="$seconds" -print_final_stats=1 \
      "$scratch_dir/$name" "fuzz/corpus/$name" >>"$log" 2>&1; then
    echo "fuzz: $name FAILED; the input is in fuzz/crashes/$name/ (see $log; run" \
      "$program on the input to see the target's own message)"
    tail -n 60 "$log"
    exit 1
  fi
  echo "fuzz: $name ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" |
    grep -o '[0-9]*$') runs in $seconds s)"
  exit 0
fi

jobs=$(nproc 2>/dev/null || echo 2)
merge=false
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --merge) merge=true; shift ;;
    -h|--help) sed -n '2,15p' "$self" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
seconds=30
case ${1:-} in
  ''|*[!0-9]*) ;;
  *) seconds=$1; shift ;;
esac
if [ $# -gt 0 ]; then
  targets=$*
else
  targets=$(for f in fuzz/*_fuzz.cc; do basename "$f" _fuzz.cc; done)
fi
for name in $targets; do
  if [ ! -f "fuzz/${name}_fuzz.cc" ]; then
    echo "fuzz: no target '$name' (there is no fuzz/${name}_fuzz.cc)" >&2
    exit 2
  fi
done

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DTARNSTOCK_FUZZ=ON -DTARNSTOCK_WERROR=ON -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++
fi
# Only the targets and the libraries they link; the programs and unit tests
# of this build are built by a plain "cmake --build build-fuzz".
# shellcheck disable=SC2046 # one word per target on purpose
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" \
  $(for name in $targets; do printf -- '--target %s_fuzz ' "$name"; done)

mkdir -p "$log_dir"
status=0
# shellcheck disable=SC2086 # one word per target on purpose
printf '%s\n' $targets | xargs -P "$jobs" -I '{}' "$self" --run-one '{}' "$seconds" || status=1

if $merge; then
  for name in $targets; do
    "$build_dir/fuzz/${name}_fuzz" -merge=1 -close_fd_mask=3 "fuzz/corpus/$name" \
      "$scratch_dir/$name" >>"$log_dir/$name.log" 2>&1 || status=1
  done
  echo "fuzz: merged the new inputs that reach new code into fuzz/corpus/"
fi
exit "$status"
