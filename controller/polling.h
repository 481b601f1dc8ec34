// The running test: all daemons start their flows with one common start
// timestamp, then every daemon is polled for reports once per reporting
// interval until every flow has both final reports (running_flows reaches
// 0) or a stop is requested. Up to 8 threads poll, each its share of the
// daemons, all of them at once, so that neither a slow daemon nor the
// decoding of one daemon's replies holds back the rows of another.
//
// Thread safety: flows_start and flows_poll are called on the main thread;
// while flows_poll runs, the polling threads change the flow table, the
// columns and running_flows only under their dispatch lock, and nothing
// else touches them.
#pragma once

#include "controller/controller_state.h"

namespace tarnstock {

// Calls start_flows at every daemon, all at once, with the real-time
// clock's whole seconds plus 2, read once, and sets running_flows to
// num_flows. Faults are fatal, once the prepared endpoints are stopped.
// Returns false when a stop is requested before every daemon has started.
bool flows_start(controller_state& state);

// Polls until running_flows is 0 or a stop is requested; the first pass
// one reporting interval after the call, each further one an interval
// after the last began (at once when a pass took longer).
void flows_poll(controller_state& state);

}  // namespace tarnstock
