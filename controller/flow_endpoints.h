// The flows' endpoints on their daemons: made before the test starts and
// told to stop at its end, the calls going to all daemons at once
// (daemon_calls.h), each daemon's in flow order.
//
// Preparation: for every flow, first the destination endpoint
// (add_flow_destination, which answers with the port its listening socket
// got), then the source endpoint (add_flow_source, told to connect to the
// destination's test address and that port). The flow ids and real buffer
// sizes the daemons answer are kept in the flow table. A source waits for
// its destination's answer, on whichever daemon that is.
//
// The stop, at the end of a test, normal or asked for (SIGINT, a closed
// standard output), and in the clean-up before a fatal fault once endpoints
// are prepared: every endpoint that has neither sent its final report nor
// been stopped is told to stop, so its daemon queues its final report for
// the last collection and holds no endpoint of this run afterwards. The
// calls have the stop-phase limits; a URL that lets one of them run out of
// time is taken to be hung: it is kept in unanswered_urls and called no
// more in this run, so a hung daemon costs one time limit, not one per
// endpoint.
//
// Thread safety: called on the main thread while no polling thread runs.
#pragma once

#include <cstdint>

#include "controller/controller_state.h"

namespace tarnstock {

// The settings sent for one endpoint of flow id: the endpoint's own
// settings with what is kept at flow or run level filled in (test address
// as bind_address, the flow's index, the reporting interval or 0 for -Q,
// shutdown, byte counting and the random seed with its bits unchanged).
flow_params endpoint_call_settings(const controller_flow& flow, endpoint_role endpoint, int32_t id,
                                   const run_settings& settings);

// Prepares flows 0 to num_flows-1. Faults are fatal, once the calls in
// progress have ended and the endpoints prepared so far are stopped.
// Returns false when a stop is requested before all flows are prepared.
bool flows_prepare(controller_state& state);

// Calls stop_flow for every unfinished endpoint of flows 0 to num_flows-1
// that was prepared, marks it ended and counts each unfinished flow off
// running_flows. The outcome of stop_flow is ignored.
void flows_stop(controller_state& state);

}  // namespace tarnstock
