// One XML-RPC call of the test run to one daemon, made through the run's
// client, and what a fault in it means for the run: before the flows are
// polled, a fault is fatal ("XML-RPC Fault: %s (%d)"), unless the call was
// abandoned because the user asked the run to stop (the first SIGINT makes
// the client give up the call in progress), in which case the run goes on
// to its stop phase.
//
// Thread safety: the controller is single-threaded; a client belongs to the
// main thread.
#pragma once

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include <string>

#include "common/protocol.h"

namespace tarnstock {

// Prints "XML-RPC Fault: %s (%d)" with env's fault and ends the process
// with exit status 1.
[[noreturn]] void rpc_fault_fatal(const xmlrpc_env& env);

// Calls method at url with params (an array; none for an empty parameter
// list). Returns the result; none with the fault left in env (cleared
// before the call), or none without a fault when the call returned no
// value.
unique_value rpc_call(xmlrpc_env* env, xmlrpc_client* client, const std::string& url,
                      const char* method, xmlrpc_value* params = nullptr);

// rpc_call whose fault is fatal, except while a stop is requested: then
// it returns none and the caller is expected to test stop_requested.
unique_value rpc_call_or_fatal(xmlrpc_env* env, xmlrpc_client* client, const std::string& url,
                               const char* method, xmlrpc_value* params = nullptr);

}  // namespace tarnstock
