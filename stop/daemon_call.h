// The stop tool's one XML-RPC call: stop_flow with flow_id -1 ("all flows")
// at a daemon's URL, through a client of its own that lives for that call
// only. The client is created without flags, as application "Tarnstock"
// 0.8.2, with the library's default parameters (the curl transport, which
// has no time-out of its own).
//
// A call is bounded in time all the same: a daemon that is stopped, hung or
// black-holed would otherwise hold the tool (and every address after it) for
// minutes or for ever. When the limit passes, SIGALRM sets the client's
// interrupt flag and the library abandons the call with a fault.
//
// Thread safety: single-threaded use only. The client library's global state
// is set up and torn down once per process, and the time limit owns SIGALRM
// and the process's alarm timer while a call runs.
#pragma once

#include <xmlrpc-c/base.h>

#include <string>

namespace tarnstock {

// Seconds one call may take before it is abandoned. A healthy daemon answers
// within milliseconds (its worker handles a request within one 10 ms cycle);
// the limit only has to end waits on daemons that will never answer.
constexpr unsigned daemon_call_time_limit = 10;

// The text and code of a failed call, as the library or the daemon gave them;
// the text escaped for printing (fault_text).
struct call_fault {
  std::string text;
  int code = 0;
};

// Owns the client library's global state for the life of the object. A
// failed set-up is kept and given as the fault of every call.
class client_library {
 public:
  client_library();
  ~client_library();
  client_library(const client_library&) = delete;
  client_library& operator=(const client_library&) = delete;

  bool ready() const { return ready_; }
  const call_fault& setup_fault() const { return setup_fault_; }

 private:
  bool ready_ = false;
  call_fault setup_fault_;
};

// Calls stop_flow with flow_id -1 at url and releases the result unread.
// true on success; false with fault filled when the client could not be
// created, the call failed (daemon unreachable, HTTP error, the time limit
// passed) or the daemon answered with a fault.
bool daemon_call_stop_all(const client_library& library, const char* url,
                          unsigned time_limit_seconds, call_fault& fault);

}  // namespace tarnstock
