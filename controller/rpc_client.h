// The controller's XML-RPC client: the library's global state and the one
// client through which the run calls the daemons, over the curl transport,
// identified as application "Tarnstock" with the program's version and with
// the library's own name and version kept out of the User-Agent header.
//
// Thread safety: the library's global set-up and tear-down run once, on the
// main thread, while no client exists; a client belongs to one thread.
#pragma once

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include "common/client_owner.h"

namespace tarnstock {

// Sets up the client library's global state; a failure is left in env.
void rpc_client_library_setup(xmlrpc_env* env);

// Releases the library's global state; after the last client is destroyed.
void rpc_client_library_teardown();

// Creates the client: transport "curl" with dont_advertise on and every other
// transport parameter at its default (no time-out). None, with the fault in
// env, on failure.
unique_client rpc_client_create(xmlrpc_env* env);

}  // namespace tarnstock
