/*
 * Sets the limits for each kind of daemon call, decides whether a failed start call is fatal or
 * just stopped, and runs calls to several daemons at once. lanes_run drives a call set through two
 * callbacks of lane_work: next_call supplies a lane's next call and call_ended receives its
 * outcome. endpoint_daemon_index maps flow endpoints to positions in the daemon list.
 */
#include "controller/daemon_calls.h"

#include <unordered_map>

#include "common/diagnostics.h"
#include "controller/flow_endpoints.h"
#include "controller/report_poll.h"
#include "controller/stop_requested.h"

namespace tarnstock {

rpc_call_limits start_call_limits() {
  rpc_call_limits limits;
  limits.abandon = &stop_requested;
  return limits;
}

rpc_call_limits poll_call_limits() {
  rpc_call_limits limits;
  limits.time_limit_ms = poll_call_time_limit_ms;
  limits.abandon = &stop_requested;
  limits.abandon_grace_ms = poll_call_grace_ms;
  return limits;
}

// stop_requested is not attached here, because it may already be set when these calls are made.
rpc_call_limits stop_call_limits() {
  rpc_call_limits limits;
  limits.time_limit_ms = stop_call_time_limit_ms;
  return limits;
}

void run_fault_fatal(controller_state& state, int code, const char* text) {
  flows_stop(state);
  reports_drop_after_stop(state);
  print_fatal(0, "XML-RPC Fault: %s (%d)", text, code);
}

void run_fault_fatal(controller_state& state, const xmlrpc_env& env) {
  run_fault_fatal(state, env.fault_code, env.fault_string);
}

bool start_call_stopped(const rpc_outcome& outcome) {
  // A call can also fail by itself while a stop is pending; that counts as stopped, not as a
  // fault.
  return outcome.kind == rpc_outcome_abandoned || stop_requested.load();
}

rpc_outcome rpc_call_or_fatal(controller_state& state, rpc_client& client, const std::string& url,
                              const char* method, xmlrpc_value* params) {
  rpc_outcome outcome = rpc_client_call(client, url, method, params, start_call_limits());
  // Success is tested before the stop flag, so a reply that did arrive is kept even if a stop was
  // requested meanwhile.
  if (outcome.kind == rpc_outcome_success) return outcome;
  if (!start_call_stopped(outcome)) {
    run_fault_fatal(state, outcome.fault_code, outcome.fault_text.c_str());
  }
  // The failure is relabelled so that callers need to test for abandoned only.
  outcome.kind = rpc_outcome_abandoned;
  return outcome;
}

namespace {

// Starts the next call of every idle lane that has one.
void idle_lanes_start(rpc_call_set& set, const lane_work& work) {
  for (size_t lane = 0; lane < set.lanes.size(); ++lane) {
    if (rpc_lane_busy(set, lane)) continue;
    lane_call call;
    // A lane without a call stays idle but is asked again after the next calls end.
    if (!work.next_call(lane, call)) continue;
    rpc_call_start(set, lane, call.url, call.method, call.params.get(), call.limits, call.form);
  }
}

}  // namespace

bool lanes_run(size_t lanes, const lane_work& work, std::string& error) {
  if (lanes == 0) return true;
  rpc_call_set set;
  if (!rpc_call_set_create(set, lanes, error)) return false;
  std::vector<rpc_ended_call> ended;
  idle_lanes_start(set, work);
  while (rpc_calls_wait(set, ended)) {
    // Outcomes are delivered before idle lanes are refilled, so next_call can depend on them. If
    // lane 0 ends first, it gets its next call while lane 1 is still busy.
    for (rpc_ended_call& call : ended) work.call_ended(call.lane, call.outcome);
    idle_lanes_start(set, work);
  }
  return true;
}

std::vector<std::array<long, 2>> endpoint_daemon_index(const controller_state& state) {
  std::unordered_map<const daemon_record*, long> index;
  for (size_t k = 0; k < state.daemons.daemons.size(); ++k) {
    index[state.daemons.daemons[k].get()] = static_cast<long>(k);
  }
  std::vector<std::array<long, 2>> lanes(static_cast<size_t>(state.settings.num_flows),
                                         std::array<long, 2>{-1, -1});
  for (size_t id = 0; id < lanes.size(); ++id) {
    for (size_t endpoint = 0; endpoint < 2; ++endpoint) {
      // An endpoint without a daemon has a null entry, which the index never holds, so it keeps
      // -1. With two daemons, a flow whose first endpoint uses the second daemon and whose other
      // has none yields {1, -1}.
      const auto found = index.find(state.flows[id].endpoint[endpoint].daemon_entry);
      if (found != index.end()) lanes[id][endpoint] = found->second;
    }
  }
  return lanes;
}

}  // namespace tarnstock
