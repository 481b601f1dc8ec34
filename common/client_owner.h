// Ownership of an XML-RPC client of the clients' library (the controller's
// and the stop tool's): the owner destroys the client on destruction.
// Programs that include this link the client library.
#pragma once

#include <xmlrpc-c/client.h>

#include <memory>

namespace tarnstock {

// Destroys a client owned by a unique_ptr.
struct client_destroy {
  void operator()(xmlrpc_client* client) const { xmlrpc_client_destroy(client); }
};
using unique_client = std::unique_ptr<xmlrpc_client, client_destroy>;

}  // namespace tarnstock
