// Fetching reports from the daemons while a test runs: one pass asks every
// daemon for its queued reports (again at once while a daemon says it holds
// more), decodes each, prints interval reports as rows of the interval table
// and stores final reports in the flow table, counting down running_flows
// when both endpoints of a flow have ended.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include <xmlrpc-c/client.h>

#include "controller/controller_state.h"

namespace tarnstock {

// One pass over all daemons of state.daemons, in list order, through client.
// Faults are printed as errors and never end the pass.
void poll_reports(controller_state& state, xmlrpc_client* client);

}  // namespace tarnstock
