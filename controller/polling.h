// The running test: all daemons start their flows with one common start
// timestamp, then every daemon is polled for reports once per reporting
// interval, the controller sleeping for the rest of each interval, until
// every flow has both final reports (running_flows reaches 0) or a stop is
// requested.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include "common/rpc_client.h"
#include "common/timestamp.h"
#include "controller/controller_state.h"

namespace tarnstock {

// When the last poll began and when it was done; both start just before
// the flows are started.
struct poll_clock {
  timestamp last_poll;
  timestamp poll_done;
};

// Calls start_flows at every daemon in list order with the real-time
// clock's whole seconds plus 2, read once, and sets running_flows to
// num_flows. Faults are fatal, once the prepared endpoints are stopped.
// Returns false when a stop is requested before every daemon has started.
bool flows_start(controller_state& state, rpc_client& client, poll_clock& clock);

// Polls until running_flows is 0 or a stop is requested.
void flows_poll(controller_state& state, rpc_client& client, poll_clock& clock);

}  // namespace tarnstock
