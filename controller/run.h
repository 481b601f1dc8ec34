// The controller's test run, from the discovery of the daemons to the final
// report: what follows once start-up has read and checked the command line,
// opened the log file and created the XML-RPC client.
//
// Thread safety: runs on the main thread.
#pragma once

#include <xmlrpc-c/base.h>

#include "controller/controller_state.h"
#include "controller/rpc_client.h"

namespace tarnstock {

// Runs the test described by state through client, which it takes over and
// destroys. Returns the exit status of the program.
int controller_run(controller_state& state, xmlrpc_env* env, unique_client client);

}  // namespace tarnstock
