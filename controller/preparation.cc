#include "controller/preparation.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/protocol.h"
#include "controller/rpc_call.h"
#include "controller/sigint.h"

namespace tarnstock {

namespace {

// Copies text into a fixed field, cut to what the field holds.
template <size_t size>
void field_copy(char (&field)[size], const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// Calls one add_flow_ method; false when it was abandoned for a stop.
bool add_flow_call(xmlrpc_env* env, xmlrpc_client* client, const controller_state& state,
                   const char* method, const flow_params& settings, const source_target* target,
                   const std::string& url, unique_value& reply) {
  unique_value params(
      build_add_flow_call(env, settings, target, state.settings.dump_prefix.c_str()));
  if (env->fault_occurred) rpc_fault_fatal(*env);
  reply = rpc_call_or_fatal(env, client, url, method, params.get());
  return !env->fault_occurred;
}

bool flow_prepare(controller_state& state, int32_t id, xmlrpc_env* env, xmlrpc_client* client) {
  controller_flow& flow = state.flows[static_cast<size_t>(id)];
  endpoint_info& destination = flow.endpoint[endpoint_destination];
  endpoint_info& source = flow.endpoint[endpoint_source];

  unique_value reply;
  const flow_params destination_settings =
      endpoint_call_settings(flow, endpoint_destination, id, state.settings);
  if (!add_flow_call(env, client, state, method_add_flow_destination, destination_settings, nullptr,
                     destination.target->url, reply)) {
    // The call was abandoned, but the daemon may still make the endpoint.
    // It names endpoints by the flow id sent, so the stop phase can reach it.
    flow.remote_flow_id[endpoint_destination] = destination_settings.flow_id;
    return false;
  }
  destination_reply listening;
  if (reply != nullptr) {
    decode_destination_reply(env, reply.get(), listening);
    if (env->fault_occurred) rpc_fault_fatal(*env);
    flow.remote_flow_id[endpoint_destination] = listening.flow_id;
    destination.real_send_buffer_size = listening.real_listen_send_buffer_size;
    destination.real_read_buffer_size = listening.real_listen_read_buffer_size;
  }

  source_target target;
  field_copy(target.destination_address, destination.data_address);
  target.destination_port = listening.listen_data_port;
  target.late_connect = flow.late_connect ? 1 : 0;
  const flow_params source_settings =
      endpoint_call_settings(flow, endpoint_source, id, state.settings);
  if (!add_flow_call(env, client, state, method_add_flow_source, source_settings, &target,
                     source.target->url, reply)) {
    flow.remote_flow_id[endpoint_source] = source_settings.flow_id;
    return false;
  }
  if (reply != nullptr) {
    source_reply connected;
    decode_source_reply(env, reply.get(), connected);
    if (env->fault_occurred) rpc_fault_fatal(*env);
    flow.remote_flow_id[endpoint_source] = connected.flow_id;
    source.real_send_buffer_size = connected.real_send_buffer_size;
    source.real_read_buffer_size = connected.real_read_buffer_size;
  }
  return true;
}

}  // namespace

flow_params endpoint_call_settings(const controller_flow& flow, endpoint_role endpoint, int32_t id,
                                   const run_settings& settings) {
  flow_params sent = flow.settings[endpoint];
  field_copy(sent.bind_address, flow.endpoint[endpoint].data_address);
  sent.flow_id = id;
  sent.reporting_interval = flow.final_only ? 0 : settings.reporting_interval;
  sent.shutdown = flow.shutdown ? 1 : 0;
  sent.byte_counting = flow.byte_counting ? 1 : 0;
  // The seed travels as the int with the same bits.
  sent.random_seed = static_cast<int32_t>(flow.random_seed);
  return sent;
}

bool flows_prepare(controller_state& state, xmlrpc_env* env, xmlrpc_client* client) {
  if (stop_requested.load()) return false;
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    if (!flow_prepare(state, id, env, client)) return false;
    if (stop_requested.load()) return false;
  }
  return true;
}

}  // namespace tarnstock
