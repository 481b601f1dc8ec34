// The controller's XML-RPC calls to its daemons (common/rpc_client.h): one
// at a time through the run's one client at start-up, or to all daemons at
// once through lanes, one for each daemon of the daemon list, at most one
// call at a time on each (a daemon sees the calls meant for it one after
// another, in the order its lane asks for them), all driven together on the
// calling thread so that a slow daemon holds back only its own calls. And
// what a fault means for the run: before the flows are polled, a fault is
// fatal ("XML-RPC Fault: %s (%d)"), unless a stop was requested, in which
// case the run goes on to its stop phase. A fatal fault first stops every
// endpoint already prepared and drops the reports that leaves queued, so
// that the daemons are left idle, with nothing of this run queued, for the
// next run.
//
// The limits of each kind of call:
//   start-up (discovery to start_flows): no time limit, and abandoned at
//     once by the first SIGINT, so that a daemon which takes the connection
//     but never answers holds the run only until the user gives up on it;
//   polling (get_reports while the flows run): 10 s, longer than any real
//     reply takes, and abandoned by the first SIGINT after a grace time of
//     250 ms, in which an answer already on its way still arrives (the
//     daemon has taken those reports off its queue);
//   stop phase and last collection: 3 s, never abandoned (the stop request
//     is set by then; a second SIGINT ends the process).
//
// Thread safety: the start-up calls and run_fault_fatal run on the main
// thread, which owns the run's client; the limits may be read anywhere. A
// run of lanes belongs to the thread that runs it; runs on different
// threads work independently.
#pragma once

#include <xmlrpc-c/base.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/rpc_client.h"
#include "controller/controller_state.h"

namespace tarnstock {

// --- limits and faults ------------------------------------------------------

constexpr long poll_call_time_limit_ms = 10000;
constexpr long poll_call_grace_ms = 250;
constexpr long stop_call_time_limit_ms = 3000;

// The limits of the three kinds of call described above.
rpc_call_limits start_call_limits();
rpc_call_limits poll_call_limits();
rpc_call_limits stop_call_limits();

// Stops every prepared endpoint (flows_stop) and drops the reports that
// leaves queued (reports_drop_after_stop), then prints "XML-RPC Fault: %s
// (%d)" with text and code and ends the process with exit status 1.
[[noreturn]] void run_fault_fatal(controller_state& state, int code, const char* text);

// run_fault_fatal with env's fault (one of decoding a reply or building a
// call).
[[noreturn]] void run_fault_fatal(controller_state& state, const xmlrpc_env& env);

// --- start-up calls ---------------------------------------------------------

// Whether the run takes the end of a start-up call as a stop: the call was
// abandoned, or a stop was requested while it ran; its reply, whatever it
// is, is then left alone.
bool start_call_stopped(const rpc_outcome& outcome);

// A start-up call of method at url with params (an array; none for an empty
// parameter list). Returns the outcome: success with the result, or
// abandoned when start_call_stopped says so (the fault of a call that
// failed once a stop was asked for among them). Any other fault is fatal
// through run_fault_fatal.
rpc_outcome rpc_call_or_fatal(controller_state& state, rpc_client& client, const std::string& url,
                              const char* method, xmlrpc_value* params = nullptr);

// --- all daemons at once ----------------------------------------------------

// One call a lane asks for.
struct lane_call {
  std::string url;  // where the call goes (one of the daemon's URLs)
  const char* method = nullptr;
  unique_value params;  // none for an empty parameter list
  rpc_call_limits limits;
  rpc_reply_form form = rpc_reply_parsed;
};

// The calls of some lanes. next_call(lane, call) fills the lane's next call
// and returns true, or returns false when the lane has nothing to call now;
// call_ended(lane, outcome) takes the outcome of each call before its lane
// is asked for the next one.
struct lane_work {
  std::function<bool(size_t, lane_call&)> next_call;
  std::function<void(size_t, rpc_outcome&)> call_ended;
};

// Runs lanes 0 to lanes-1 until none has a call in progress or one to make:
// every idle lane is asked for its next call at the start and again after
// each call that ends (a lane may wait for another lane's call). Returns
// false with a one-line text in error when the call set cannot be made.
bool lanes_run(size_t lanes, const lane_work& work, std::string& error);

// The index in state.daemons of each flow endpoint's daemon, for flows 0 to
// num_flows-1 ([flow][endpoint]); -1 for an endpoint without one.
std::vector<std::array<long, 2>> endpoint_daemon_index(const controller_state& state);

}  // namespace tarnstock
