// The end of a test, normal or asked for (SIGINT, a closed standard output),
// and the clean-up before a fatal fault once endpoints are prepared: every
// endpoint that has neither sent its final report nor been stopped is told
// to stop, so its daemon queues its final report for the last collection
// and holds no endpoint of this run afterwards.
//
// The calls go to all daemons at once (controller/daemon_lanes.h), each
// daemon's in flow order, with the stop-phase limits (rpc_call.h). A URL
// that lets one of them run out of time is taken to be hung: it is kept in
// unanswered_urls and called no more in this run, so a hung daemon costs
// one time limit, not one per endpoint.
//
// Thread safety: called on the main thread while no polling thread runs.
#pragma once

#include "controller/controller_state.h"

namespace tarnstock {

// Calls stop_flow for every unfinished endpoint of flows 0 to num_flows-1
// that was prepared, marks it ended and counts each unfinished flow off
// running_flows. The outcome of stop_flow is ignored.
void flows_stop(controller_state& state);

}  // namespace tarnstock
