// The daemon's eight XML-RPC methods. Six hand a request to the worker
// thread and build the reply from its results; get_reports takes reports
// from the report queue and get_version asks the system. Every failure is an
// XML-RPC fault (-501 for settings that fail a check, -500 with the worker's
// text) and is logged.
//
// Thread safety: handlers run on any RPC thread; they share state only
// through the request hand-off, the report queue and the dump prefix, all
// under request_lock.
#pragma once

#include <xmlrpc-c/server.h>

#include <string>

namespace tarnstock {

// Registers the eight methods with the registry. Failure is fatal.
void register_method_handlers(xmlrpc_registry* registry);

// The dump prefix of the latest add_flow_ call; read under request_lock.
std::string dump_prefix_copy();

}  // namespace tarnstock
