// Fetching reports from the daemons while a test runs: one pass asks every
// daemon for its queued reports (again at once while a daemon says it holds
// more), decodes each, prints interval reports as rows of the interval table
// and stores final reports in the flow table, counting down running_flows
// when both endpoints of a flow have ended.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include <cstdint>

#include "common/rpc_client.h"
#include "controller/controller_state.h"

namespace tarnstock {

enum poll_pass {
  // While the flows run: polling limits (rpc_call.h); a stop request ends
  // the pass, abandoning a call in progress after its grace time.
  poll_pass_running,
  // The last collection, after the stop phase: stop-phase limits, every
  // daemon but those that let a stop-phase call run out of time.
  poll_pass_last,
};

// The get_reports replies one pass takes from one daemon at most: enough
// for all that a daemon can hold (its interval reports and a final report
// for each endpoint of the test), so that a daemon which always says it
// holds more cannot keep the pass for ever.
int32_t poll_replies_per_daemon(int32_t num_flows);

// One pass over all daemons of state.daemons, in list order, through client.
// Faults are printed as errors and never end the pass; a call abandoned for
// a stop ends it quietly.
void poll_reports(controller_state& state, rpc_client& client, poll_pass pass);

}  // namespace tarnstock
