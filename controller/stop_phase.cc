#include "controller/stop_phase.h"

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include "common/protocol.h"
#include "common/version_text.h"
#include "controller/rpc_call.h"
#include "controller/rpc_client.h"

namespace tarnstock {

namespace {

// A client with the library's default parameters; fatal on a fault.
unique_client stop_client_create(xmlrpc_env* env) {
  xmlrpc_client* client = nullptr;
  xmlrpc_client_create(env, XMLRPC_CLIENT_NO_FLAGS, client_application_name, tarnstock_version,
                       nullptr, 0, &client);
  if (env->fault_occurred) rpc_fault_fatal(*env);
  return unique_client(client);
}

// Sends stop_flow for one endpoint and ignores the outcome. Each call gets
// a fresh fault state: a failure to stop the source (the flow already gone,
// its daemon unreachable) must not spoil the call for the destination.
void endpoint_stop(controller_flow& flow, endpoint_role endpoint, xmlrpc_client* client) {
  if (flow.remote_flow_id[endpoint] == -1 || flow.ended[endpoint]) return;
  flow.ended[endpoint] = true;
  fault_state fault;
  unique_value params(build_stop_flow_call(&fault.env, flow.remote_flow_id[endpoint]));
  if (!fault.env.fault_occurred) {
    rpc_call(&fault.env, client, flow.endpoint[endpoint].target->url, method_stop_flow,
             params.get());
  }
}

}  // namespace

void flows_stop(controller_state& state) {
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    controller_flow& flow = state.flows[static_cast<size_t>(id)];
    if (flow.ended[endpoint_source] && flow.ended[endpoint_destination]) continue;
    fault_state fault;
    unique_client client = stop_client_create(&fault.env);
    endpoint_stop(flow, endpoint_source, client.get());
    endpoint_stop(flow, endpoint_destination, client.get());
    if (state.settings.running_flows > 0) --state.settings.running_flows;
    client.reset();
  }
}

}  // namespace tarnstock
