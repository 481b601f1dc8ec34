/*
 * Defines the notice texts and prints them after the program's name and version.
 */
#include "common/version_text.h"

namespace tarnstock {

// These constants get external linkage from the extern declarations in the header; a
// namespace-scope const is otherwise local to its file.
const char* const version_notice = "Copyright (C) 2026 The Tarnstock developers";
const char* const version_licence =
    "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.";
const char* const version_credits =
    "Tarnstock is built on xmlrpc-c, libcurl, libmicrohttpd, expat, the GNU Scientific\n"
    "Library, libpcap and libuuid.";

void print_version_text(FILE* stream, const char* program) {
  // The texts lack final newlines, so the format supplies them.
  std::fprintf(stream, "%s %s\n%s\n%s\n\n%s\n", program, tarnstock_version, version_notice,
               version_licence, version_credits);
}

}  // namespace tarnstock
