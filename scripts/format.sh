#!/bin/sh
# Lays out the C++ sources as .clang-format says, with clang-format 14:
#
#   scripts/format.sh            formats every file in place
#   scripts/format.sh --check    changes nothing; lists the files that
#                                differ and exits 1 when there are any
#
# The sources are the .cc and .h files under common/ daemon/ controller/
# stop/ fuzz/ bench/. Another major version of clang-format lays some
# constructs out differently, so without clang-format 14 (clang-format-14,
# or a clang-format of that version) the script does nothing, says so and
# exits 0 (scripts/install-deps.sh installs it).
set -eu
cd "$(dirname "$0")/.."

check=false
case ${1:-} in
  --check) check=true ;;
  '') ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

formatter=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 &&
      "$candidate" --version | grep -q 'version 14\.'; then
    formatter=$candidate
    break
  fi
done
if [ -z "$formatter" ]; then
  echo "format: clang-format 14 not found, C++ layout not checked or formatted"
  exit 0
fi

sources=$(find common daemon controller stop fuzz bench \( -name '*.cc' -o -name '*.h' \) |
  LC_ALL=C sort)
if ! $check; then
  # shellcheck disable=SC2086 # one word per file on purpose; no names hold blanks
  "$formatter" -i --style=file $sources
  exit 0
fi
# One run over all files: --dry-run writes a warning for each place that
# differs and exits 0, or non-zero when it cannot run at all.
# shellcheck disable=SC2086 # one word per file on purpose
if ! report=$("$formatter" --dry-run --style=file $sources 2>&1); then
  printf '%s\n' "$report" >&2
  echo "format: $formatter failed" >&2
  exit 2
fi
differing=$(printf '%s\n' "$report" |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | uniq)
if [ -n "$differing" ]; then
  echo "format: these files differ from the layout of .clang-format (scripts/format.sh formats them):"
  printf '%s\n' "$differing" | sed 's/^/  /'
  exit 1
fi
echo "format: every C++ file is laid out as .clang-format says"
