// The header line printed before a test starts and the final report printed
// after it: two lines per flow, source and destination, built from each
// endpoint's last final report, the settings the controller sent and what
// the daemons answered during preparation. Both go through write_output.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include "controller/controller_state.h"

namespace tarnstock {

// Prints "# Date: ..., controlling host = ..., number of flows = ..., ...".
void print_header_line(controller_state& state);

// Prints the final report of every flow and releases the stored final
// reports.
void print_final_report(controller_state& state);

}  // namespace tarnstock
