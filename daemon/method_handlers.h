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

#include <string>

namespace tarnstock {

// Registers the eight methods with the registry. Failure is fatal.
void register_method_handlers(xmlrpc_registry* registry);

// The dump prefix of the latest add_flow_ call. Takes the prefix's own lock,
// never another, so it may be called while another thread holds any.
std::string dump_prefix_copy();

}  // namespace tarnstock
