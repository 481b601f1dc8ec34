// The controller's whole command line: parsing against the option table,
// handling every occurrence in command-line order (general options, the flow
// selection, flow options and flow endpoint options), then completing and
// checking the flows. command_line_read returns what the command line leads
// to as a value and prints nothing, so tests can call it directly;
// controller_read_command_line is the program's top level, which prints and
// ends the process unless the run goes on.
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include "controller/controller_state.h"
#include "controller/option_outcome.h"

namespace tarnstock {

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
