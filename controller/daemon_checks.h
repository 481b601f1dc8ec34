// The checks of the daemons found before any flow is prepared: each
// daemon's version (a different one is only warned about, and the run
// pauses 5 seconds so the user can read it) and its state (a daemon that
// holds flows or has been started belongs to another test and ends the
// run). get_version also gives each daemon_record its operating system.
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

}  // namespace tarnstock
