#include "controller/stop_phase.h"

#include <xmlrpc-c/base.h>

#include <vector>

#include "common/protocol.h"
#include "controller/daemon_lanes.h"
#include "controller/rpc_call.h"

namespace tarnstock {

namespace {

// One stop_flow call.
struct stop_step {
  int32_t id = 0;
  endpoint_role endpoint = endpoint_source;
};

// Whether the endpoint is to be told to stop; marks it ended. A failure to
// stop the source (the flow already gone, its daemon unreachable) does not
// keep the destination from being stopped.
bool endpoint_stop_due(controller_flow& flow, endpoint_role endpoint) {
  if (flow.remote_flow_id[endpoint] == -1 || flow.ended[endpoint]) return false;
  flow.ended[endpoint] = true;
  return true;
}

}  // namespace

void flows_stop(controller_state& state) {
  const auto lanes = endpoint_daemon_index(state);
  std::vector<std::vector<stop_step>> steps(state.daemons.daemons.size());
  std::vector<size_t> next_step(steps.size(), 0);
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    controller_flow& flow = state.flows[static_cast<size_t>(id)];
    if (flow.ended[endpoint_source] && flow.ended[endpoint_destination]) continue;
    for (const endpoint_role endpoint : {endpoint_source, endpoint_destination}) {
      const long lane = lanes[static_cast<size_t>(id)][endpoint];
      if (endpoint_stop_due(flow, endpoint) && lane >= 0) {
        steps[static_cast<size_t>(lane)].push_back({id, endpoint});
      }
    }
    if (state.settings.running_flows > 0) --state.settings.running_flows;
  }
  lane_work work;
  work.next_call = [&](size_t lane, lane_call& call) {
    while (next_step[lane] < steps[lane].size()) {
      const stop_step step = steps[lane][next_step[lane]++];
      const controller_flow& flow = state.flows[static_cast<size_t>(step.id)];
      const std::string& url = flow.endpoint[step.endpoint].target->url;
      // A URL that let a call run out of time is called no more.
      if (state.unanswered_urls.count(url) != 0) continue;
      fault_state fault;
      call.params.reset(build_stop_flow_call(&fault.env, flow.remote_flow_id[step.endpoint]));
      if (fault.env.fault_occurred) continue;
      call.url = url;
      call.method = method_stop_flow;
      call.limits = stop_call_limits();
      return true;
    }
    return false;
  };
  work.call_ended = [&](size_t lane, rpc_outcome& outcome) {
    if (!outcome.timed_out) return;
    const stop_step step = steps[lane][next_step[lane] - 1];
    const controller_flow& flow = state.flows[static_cast<size_t>(step.id)];
    state.unanswered_urls.insert(flow.endpoint[step.endpoint].target->url);
  };
  std::string error;
  lanes_run(steps.size(), work, error);  // the outcome of stop_flow is ignored
}

}  // namespace tarnstock
