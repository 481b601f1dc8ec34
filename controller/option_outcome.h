// The result of reading one command-line option, or the whole command line:
// go on, print one of the help texts or the version and stop with status 0,
// or fail with an error message, followed or not by the usage hint, and stop
// with status 1. Option code returns these values and prints nothing; the
// program's top level prints them (command_line.h).
//
// Thread safety: plain data.
#pragma once

#include <string>

namespace tarnstock {

enum option_action {
  action_continue,            // accepted; go on
  action_print_usage,         // -h: print the usage text, exit 0
  action_print_socket_help,   // --help=socket
  action_print_traffic_help,  // --help=traffic
  action_print_version,       // -v
  action_fail,                // print message as an error, exit 1
};

struct option_outcome {
  option_action action = action_continue;
  std::string message;      // action_fail: the error text, without program name or label
  bool usage_hint = false;  // action_fail: the usage hint follows the error
};

// An outcome of a help or version action, which ends the program with
// status 0 once printed.
option_outcome option_stop(option_action action);

// An action_fail outcome with the formatted message.
option_outcome option_failure(bool usage_hint, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The exit status an outcome ends the program with: 0 after a help text or
// the version, 1 after a failure, -1 when the program goes on.
int option_outcome_exit_status(const option_outcome& outcome);

}  // namespace tarnstock
