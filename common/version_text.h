// The version and the texts that -v prints, the same in all three programs.
#pragma once

#include <cstdio>

namespace tarnstock {

// The version of every program and of the protocol's client identity.
constexpr const char* tarnstock_version = "0.8.2";
// The clients' identity: their User-Agent is "<name>/<version>".
constexpr const char* client_application_name = "Tarnstock";

// One line: the copyright notice.
extern const char* const version_notice;
// Three lines, without a final newline: the licence notice.
extern const char* const version_licence;
// One line: the credits.
extern const char* const version_credits;

// Prints the version text: "<program> 0.8.2", the notice, the licence
// notice, an empty line and the credits, each ended by a newline.
void print_version_text(FILE* stream, const char* program);

}  // namespace tarnstock
