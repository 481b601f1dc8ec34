#include "controller/stop_phase.h"

#include <xmlrpc-c/base.h>

#include "common/protocol.h"
#include "controller/rpc_call.h"

namespace tarnstock {

namespace {

// Sends stop_flow for one endpoint and ignores the outcome, but for a time
// limit that ran out. A failure to stop the source (the flow already gone,
// its daemon unreachable) does not keep the destination from being stopped.
void endpoint_stop(controller_state& state, controller_flow& flow, endpoint_role endpoint,
                   rpc_client& client) {
  if (flow.remote_flow_id[endpoint] == -1 || flow.ended[endpoint]) return;
  flow.ended[endpoint] = true;
  const std::string& url = flow.endpoint[endpoint].target->url;
  if (state.unanswered_urls.count(url) != 0) return;
  fault_state fault;
  unique_value params(build_stop_flow_call(&fault.env, flow.remote_flow_id[endpoint]));
  if (fault.env.fault_occurred) return;
  const rpc_outcome outcome =
      rpc_client_call(client, url, method_stop_flow, params.get(), stop_call_limits());
  if (outcome.timed_out) state.unanswered_urls.insert(url);
}

}  // namespace

void flows_stop(controller_state& state, rpc_client& client) {
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    controller_flow& flow = state.flows[static_cast<size_t>(id)];
    if (flow.ended[endpoint_source] && flow.ended[endpoint_destination]) continue;
    endpoint_stop(state, flow, endpoint_source, client);
    endpoint_stop(state, flow, endpoint_destination, client);
    if (state.settings.running_flows > 0) --state.settings.running_flows;
  }
}

}  // namespace tarnstock
