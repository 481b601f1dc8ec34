// Calls to all daemons of a run at once: one lane for each daemon of the
// daemon list, at most one call at a time on each lane (a daemon sees the
// calls meant for it one after another, in the order its lane asks for
// them), and all lanes driven together on the calling thread, so that a
// slow daemon holds back only its own calls.
//
// Thread safety: a lane_runner belongs to one thread; runners on different
// threads work independently.
#pragma once

#include <cstddef>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/rpc_client.h"
#include "controller/controller_state.h"

namespace tarnstock {

// One call a lane asks for.
struct lane_call {
  std::string url;            // where the call goes (one of the daemon's URLs)
  const char* method = nullptr;
  unique_value params;        // none for an empty parameter list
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
