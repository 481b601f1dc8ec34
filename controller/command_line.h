// The controller's whole command line: the option table, the outcome of
// reading an option or the whole line, the reading itself (parsing against
// the table, then every occurrence in command-line order: general options,
// the flow selection, flow options and flow endpoint options), and what
// follows once the line is read: every flow of the test is completed (each
// endpoint reads for as long as the other writes, and an endpoint without
// -H gets the local host's RPC endpoint) and checked as a whole (delays,
// durations, rates and block sizes of both endpoints).
//
// Option code returns outcomes as values and prints nothing, so tests can
// call command_line_read directly; controller_read_command_line is the
// program's top level, which prints what the line leads to and ends the
// process unless the run goes on.
//
// Thread safety: start-up only, on the main thread; the table is constant.
#pragma once

#include <cstdint>
#include <string>

#include "common/option_parser.h"
#include "controller/controller_state.h"

namespace tarnstock {

// --- outcomes ---------------------------------------------------------------

// What reading one option, or the whole command line, leads to: go on,
// print one of the help texts or the version and stop with status 0, or
// fail with an error message, followed or not by the usage hint, and stop
// with status 1.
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

// --- the option table -------------------------------------------------------

// Every option with its long name, argument kind, class and mutual-exclusion
// groups, as the option parser reads them. The class tells the reader who
// handles an occurrence.

// option_entry::option_class of the controller's options.
enum controller_option_class : int32_t {
  option_class_general = 0,        // handled once, for the whole run
  option_class_flow_selector = 1,  // -F: chooses the flows the next options reach
  option_class_flow = 2,           // applies to the selected flows
  option_class_flow_endpoint = 3,  // applies to the selected flows at the endpoints named
};

// The codes of the long options that have no short form.
constexpr int32_t option_code_log_file = 128;  // --log-file
constexpr int32_t option_code_json = 129;      // --json

// The table, in its fixed order, closed by the terminating entry.
const option_entry* controller_option_table();

// --- completion and checks --------------------------------------------------

// Refuses a -F flow id at or above the number of flows (with the usage
// hint), then completes flows 0 to num_flows-1. Ends the process (fatal
// diagnostic) when memory for a registry entry runs out.
option_outcome flows_complete(controller_state& state, int32_t largest_flow_id);

// The checks across the settings of each flow, in flow order; the first that
// fails is returned, without the usage hint.
option_outcome flows_check(const controller_state& state);

// --- the whole line ---------------------------------------------------------

// Reads argv (argc words, word 0 the program) into state, which must hold
// its defaults. Returns action_continue when the run can go on, a help or
// version action, or the first failure: its message, and whether the usage
// hint follows (errors while reading the line; not the cross-flow checks).
option_outcome command_line_read(controller_state& state, int argc, const char* const* argv);

// Prints what outcome asks for: the usage, socket or traffic help or the
// version text on standard output, or the error and, when asked for, the
// usage hint on standard error. Returns the exit status (0 or 1), or -1 for
// action_continue, which prints nothing.
int command_line_report(const controller_state& state, const option_outcome& outcome);

// command_line_read, then command_line_report; ends the process with the
// exit status unless the run goes on.
void controller_read_command_line(controller_state& state, int argc, const char* const* argv);

}  // namespace tarnstock
