// The controller's three help texts: the usage text of -h, the socket option
// help of --help=socket and the traffic generation help of --help=traffic.
// Each is returned as one text; the caller prints it to standard output.
//
// Thread safety: works on its arguments only.
#pragma once

#include <string>

namespace tarnstock {

// The usage text, naming the program and the current dump prefix.
std::string usage_text(const char* program, const std::string& dump_prefix);

// The help on the -O socket options.
std::string socket_help_text(const char* program);

// The help on stochastic traffic generation with -G.
std::string traffic_help_text(const char* program);

}  // namespace tarnstock
