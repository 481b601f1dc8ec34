#!/bin/sh
# Lists the C++ files under common/ daemon/ controller/ stop/ fuzz/ bench/
# that differ from .clang-format's layout and exits 1 when there are any;
# skips with a message when clang-format 14 is missing. scripts/test.sh runs
# it before the builds; scripts/format.sh formats the files in place.
exec "$(dirname "$0")/format.sh" --check
