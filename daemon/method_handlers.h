// The daemon's eight XML-RPC methods. Five hand requests to the worker
// threads through the worker pool and build the reply from their results;
// get_reports takes reports from the report queue, get_uuid gives the
// daemon's UUID and get_version asks the system. Every failure is an XML-RPC
// fault (-501 for settings that fail a check, -500 with the worker's text)
// and is logged.
//
// Thread safety: handlers run on any RPC thread; they share state only
// through the worker pool, the report queue and the dump prefix, each under
// a lock of its own.
#pragma once

#include <xmlrpc-c/server.h>

namespace tarnstock {

// Registers the eight methods with the registry. Failure is fatal.
void register_method_handlers(xmlrpc_registry* registry);

}  // namespace tarnstock
