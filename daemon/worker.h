// The worker thread, owner of every flow endpoint, the flow list, the
// started flag and the daemon's UUID. It loops forever: it decides per flow
// what to watch, ends flows whose time is over, waits in ppoll until the
// earliest moment a flow is due (its next request block, the start or end
// of a direction, an interval report; at most 10 ms while flows exist),
// handles queued requests, makes due interval reports and moves data on
// every ready test connection. Pushy loops return within their share of a
// cycle, and no write waits: what a socket does not take stays in the flow.
//
// Thread safety: start_worker runs once at start-up; everything else here
// belongs to the worker thread.
#pragma once

#include "common/list.h"
#include "common/timestamp.h"
#include "daemon/test_flow.h"

namespace tarnstock {

// The flow endpoints in order of creation, holding test_flow records. Worker
// thread only.
extern list flows;

// Initialises the flow list; start-up calls it before start_worker.
void flows_init();

// Creates the wake-up pipe and the worker thread. Failures are fatal.
void start_worker();

// Gives the flow its schedule from start and seeds its random generator.
void flow_start(test_flow& flow, const timestamp& start);

// Ends a flow: kernel snapshot, the closing interval report when asked for
// (and the flow reports at intervals), the final report, tear-down, removal
// from flows and release of the record. snapshot_without_socket makes the
// kernel snapshot also when the flow has no test socket (its warning then
// shows that the flow never got a connection).
void flow_finish(test_flow* flow, bool with_interval_report, bool snapshot_without_socket);

}  // namespace tarnstock
