// The end of a test, normal or asked for by SIGINT: every endpoint that has
// neither sent its final report nor been stopped is told to stop through a
// client of its own (the run's client may have been left in the middle of
// a call), so its daemon queues its final report for the last collection.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include "controller/controller_state.h"

namespace tarnstock {

// Calls stop_flow for every unfinished endpoint of flows 0 to num_flows-1
// that was prepared, marks it ended and counts each unfinished flow off
// running_flows. The outcome of stop_flow is ignored; a client that cannot
// be created is fatal ("XML-RPC Fault: %s (%d)").
void flows_stop(controller_state& state);

}  // namespace tarnstock
