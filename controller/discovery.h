// Discovery of the daemons a test uses: every RPC endpoint of the registry
// is asked for its daemon's server UUID, and each flow endpoint gets the
// daemon_record of the daemon behind its RPC endpoint. Daemons are told
// apart by their UUID alone, so two URLs that reach one daemon (two names
// or addresses of its host) give one record, kept under the URL by which it
// was found first. The daemon list keeps the order of discovery.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include <string>

#include "common/rpc_client.h"
#include "controller/controller_state.h"

namespace tarnstock {

// Gives every endpoint of flows 0 to num_flows-1 that uses target and has
// no daemon yet the record with server_uuid, appending one (url := the
// target's URL) when the list has none. Throws std::bad_alloc when memory
// runs out.
void daemons_assign(controller_state& state, const control_target& target,
                    const std::string& server_uuid);

// Calls get_uuid at every RPC endpoint in registry order and assigns the
// daemons found. A fault is fatal. Returns false, leaving the rest
// undiscovered, when a stop is requested.
bool daemons_discover(controller_state& state, rpc_client& client);

}  // namespace tarnstock
