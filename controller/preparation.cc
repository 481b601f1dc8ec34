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

// Calls one add_flow_ method for one endpoint of flow. Returns the reply;
// none when the call was abandoned for a stop. From the moment the call is
// sent the endpoint counts as prepared under the flow id sent, by which the
// daemon names it, so that the stop phase reaches an endpoint the daemon may
// have made whatever becomes of the call; the reply's flow id replaces it.
unique_value add_flow_call(controller_state& state, rpc_client& client, controller_flow& flow,
                           endpoint_role endpoint, const char* method,
                           const flow_params& settings, const source_target* target) {
  fault_state fault;
  unique_value params(
      build_add_flow_call(&fault.env, settings, target, state.settings.dump_prefix.c_str()));
  if (fault.env.fault_occurred) run_fault_fatal(state, client, fault.env);
  flow.remote_flow_id[endpoint] = settings.flow_id;
  return rpc_call_or_fatal(state, client, flow.endpoint[endpoint].target->url, method,
                           params.get());
}

bool flow_prepare(controller_state& state, int32_t id, rpc_client& client) {
  controller_flow& flow = state.flows[static_cast<size_t>(id)];
  endpoint_info& destination = flow.endpoint[endpoint_destination];
  endpoint_info& source = flow.endpoint[endpoint_source];
  fault_state fault;

  const flow_params destination_settings =
      endpoint_call_settings(flow, endpoint_destination, id, state.settings);
  unique_value reply = add_flow_call(state, client, flow, endpoint_destination,
                                     method_add_flow_destination, destination_settings, nullptr);
  if (reply == nullptr) return false;  // abandoned for the stop
  destination_reply listening;
  decode_destination_reply(&fault.env, reply.get(), listening);
  if (fault.env.fault_occurred) run_fault_fatal(state, client, fault.env);
  flow.remote_flow_id[endpoint_destination] = listening.flow_id;
  destination.real_send_buffer_size = listening.real_listen_send_buffer_size;
  destination.real_read_buffer_size = listening.real_listen_read_buffer_size;

  source_target target;
  field_copy(target.destination_address, destination.data_address);
  target.destination_port = listening.listen_data_port;
  target.late_connect = flow.late_connect ? 1 : 0;
  const flow_params source_settings =
      endpoint_call_settings(flow, endpoint_source, id, state.settings);
  reply = add_flow_call(state, client, flow, endpoint_source, method_add_flow_source,
                        source_settings, &target);
  if (reply == nullptr) return false;
  source_reply connected;
  decode_source_reply(&fault.env, reply.get(), connected);
  if (fault.env.fault_occurred) run_fault_fatal(state, client, fault.env);
  flow.remote_flow_id[endpoint_source] = connected.flow_id;
  source.real_send_buffer_size = connected.real_send_buffer_size;
  source.real_read_buffer_size = connected.real_read_buffer_size;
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

bool flows_prepare(controller_state& state, rpc_client& client) {
  if (stop_requested.load()) return false;
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    if (!flow_prepare(state, id, client)) return false;
    if (stop_requested.load()) return false;
  }
  return true;
}

}  // namespace tarnstock
