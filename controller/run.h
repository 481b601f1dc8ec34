// The controller's test run, from the discovery of the daemons to the final
// report: what follows once start-up has read and checked the command line,
// opened the log file and created the XML-RPC client.
//
// Thread safety: runs on the main thread.
#pragma once

#include "common/rpc_client.h"
#include "controller/controller_state.h"

namespace tarnstock {

// Runs the test described by state through client. Returns the exit status
// of the program: 0 when the run ended normally or after a first SIGINT, 1
// when standard output was found closed (the run then stopped its flows as
// on a SIGINT, and the log file still got the whole report).
int controller_run(controller_state& state, rpc_client& client);

}  // namespace tarnstock
