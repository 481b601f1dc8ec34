// The clients' XML-RPC calls to one daemon at a time (the controller's
// start-up calls and the stop tool's): a client is a call set of one lane
// (common/rpc_call_set.h), whose checks, outcomes and request headers it
// shares, and each call waits for its own end.
//
// A call may be bounded in time and may watch a flag that a signal handler
// sets: the signal wakes the call's wait, and the call ends within a few
// milliseconds (within 50 ms should the signal land on another thread or
// just before the wait begins).
//
// Thread safety: libcurl's global state is set up by one rpc_client_library
// per process, on the main thread, before any client or call set exists. A
// client belongs to one thread at a time; different clients may be used by
// different threads.
#pragma once

#include <xmlrpc-c/base.h>

#include <string>

#include "common/rpc_call_set.h"

namespace tarnstock {

// Owns libcurl's global state for the life of the object. One per process,
// made before any client and destroyed after the last one.
class rpc_client_library {
 public:
  rpc_client_library();
  ~rpc_client_library();
  rpc_client_library(const rpc_client_library&) = delete;
  rpc_client_library& operator=(const rpc_client_library&) = delete;

  // false when the set-up failed; error() then says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

 private:
  bool ready_ = false;
  std::string error_;
};

// One client: a call set of one lane, which keeps its connection open from
// one call to the next (HTTP keep-alive). Move-only; made by
// rpc_client_create.
struct rpc_client {
  rpc_call_set calls;
};

// Makes client ready for calls. false with a one-line text in error when
// libcurl cannot make its handles (out of memory).
bool rpc_client_create(rpc_client& client, std::string& error);

// Calls method at url (an "http://" URL) with params (an array; none for an
// empty parameter list) through client, within limits, and waits for the
// call's end. The outcome is that of rpc_calls_wait (common/rpc_call_set.h),
// the result parsed.
rpc_outcome rpc_client_call(rpc_client& client, const std::string& url, const char* method,
                            xmlrpc_value* params, const rpc_call_limits& limits);

}  // namespace tarnstock
