// The stop tool's command line: -h and -v, and any number of daemon
// addresses. Reading it prints the usage or version text on request, or the
// command-line error with its usage hint, and tells the caller whether to go
// on with the addresses or to exit.
//
// Thread safety: called once, on the main thread, at start-up.
#pragma once

#include "common/option_parser.h"

namespace tarnstock {

enum stop_command {
  stop_command_run,           // every occurrence in the parser is an address
  stop_command_exit_success,  // the usage or version text was printed
  stop_command_exit_failure,  // a command-line error was printed with its hint
};

// Parses argv into parser (keep_order false, so every option comes before
// every address) and acts on the first option: -v prints the version text, -h
// the usage text, both on standard output. A command-line error or an empty
// list of addresses is printed as an error followed by the usage hint. Ends
// the process with the fatal "could not allocate memory for option parser"
// when the parser runs out of memory. The caller frees the parser.
stop_command stop_command_line_read(option_parser& parser, int argc, const char* const* argv);

// Prints the usage text of the program to standard output.
void stop_usage_print(const char* program);

}  // namespace tarnstock
