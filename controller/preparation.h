// Preparation of the flows on their daemons: for every flow, first the
// destination endpoint (add_flow_destination, which answers with the port
// its listening socket got), then the source endpoint (add_flow_source,
// told to connect to the destination's test address and that port). The
// flow ids and real buffer sizes the daemons answer are kept in the flow
// table. All daemons are prepared at once, each seeing its calls in flow
// order; a source waits for its destination's answer, on whichever daemon
// that is.
//
// Thread safety: called on the main thread before any polling thread runs.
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

}  // namespace tarnstock
