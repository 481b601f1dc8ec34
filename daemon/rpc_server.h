// The daemon's XML-RPC server: the method registry, the listening socket
// bound before the daemon detaches, and the HTTP server that serves the
// registry at /RPC2 for the rest of the process's life.
//
// The control port is open to the network, so it defends itself: every
// request body passes the XML check before the XML-RPC library sees it;
// connections from outside the allowed networks (-a) are closed at once;
// connections are served by a few event-driven threads, so idle ones cost
// no thread, and each call that adds a flow runs on a thread of its own
// while its connection waits, so a call that waits (for a slow name lookup,
// say) holds up no other connection; one client address may hold only part of the
// connections; a connection must deliver each complete request within a few
// seconds.
//
// Thread safety: set-up on the main thread during start-up; the server then
// runs method handlers on its own threads, and the main thread watches the
// connections' deadlines.
#pragma once

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>

#include <memory>

#include "common/unique_fd.h"
#include "daemon/daemon_settings.h"

namespace tarnstock {

struct registry_release {
  void operator()(xmlrpc_registry* registry) const { xmlrpc_registry_free(registry); }
};
using unique_registry = std::unique_ptr<xmlrpc_registry, registry_release>;

// Creates the method registry with the daemon's methods. Failure is fatal.
unique_registry rpc_create_registry();

// Announces the server, resolves the bind address and port and binds a
// stream socket to the first resolved address that takes it, listening
// already, so that calls made as soon as the daemon has detached wait for
// the server instead of being refused. Failures are fatal.
unique_fd rpc_bind_socket(const daemon_settings& in);

// Serves XML-RPC on the listening socket until the process ends, taking calls
// from in.allowed only (everyone when empty). Does not return: a
// server that cannot start is a fatal error.
[[noreturn]] void rpc_run_server(xmlrpc_registry* registry, unique_fd socket,
                                 const daemon_settings& in);

}  // namespace tarnstock
