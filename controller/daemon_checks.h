// The checks of the daemons found before any flow is prepared: each
// daemon's version (a different one is only warned about, and the run
// pauses 5 seconds so the user can read it) and its state (a daemon that
// holds flows or has been started belongs to another test and ends the
// run). get_version also gives each daemon_record its operating system,
// get_status the number of interval reports it had dropped for a full
// report queue; after the last collection a daemon that dropped more during
// the run is warned about.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include "common/rpc_client.h"
#include "controller/controller_state.h"

namespace tarnstock {

// Seconds the run waits after warning about other versions.
constexpr unsigned version_warning_pause = 5;

// Calls get_version at every daemon in list order and stores its API
// version and system. Faults are fatal. Returns false when a stop is
// requested before the checks are done.
bool daemons_check_versions(controller_state& state, rpc_client& client);

// Calls get_status at every daemon; a busy one is fatal ("node %s is busy.
// %d flows, started=%d"), and so is a fault. Returns false when a stop is
// requested before the checks are done.
bool daemons_check_status(controller_state& state, rpc_client& client);

// The warning printed once for each daemon that dropped interval reports
// during the run, with their number and the daemon's URL.
constexpr const char* dropped_reports_warning =
    "daemon %s dropped %llu interval reports during the test: its report queue was full";

// After the last collection: calls get_status, with stop-phase limits, at
// every daemon whose status at the start counted dropped reports, but those
// in unanswered_urls, and prints dropped_reports_warning for each whose
// count grew. A daemon that lets the call run out of time is added to
// unanswered_urls; other failures, and a reply without the count, are
// passed over: the count is then unknown.
void daemons_check_dropped_reports(controller_state& state, rpc_client& client);

}  // namespace tarnstock
