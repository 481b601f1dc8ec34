#include "fuzz/protocol_decoders.h"

#include <memory>
#include <string>

#include "common/protocol.h"
#include "controller/controller_state.h"
#include "controller/final_report.h"
#include "controller/report_dispatch.h"
#include "fuzz/fuzz_support.h"

namespace tarnstock {

namespace {

// Items of an array that are decoded on their own; a get_reports reply
// holds at most 51.
constexpr int items_decoded = 60;

// The daemon side of add_flow_destination or add_flow_source: the call,
// then its extra socket options with the count the call gave, as the
// handler decodes them, and with the array's own length.
void decode_add_flow(xmlrpc_value* value, bool with_target) {
  fault_state fault;
  add_flow_call call;
  decode_add_flow_call(&fault.env, value, with_target, call);
  if (fault.env.fault_occurred) return;
  fuzz_require(call.extra_socket_options != nullptr, "a decoded call holds its options array");
  for (const int count : {call.settings.num_extra_socket_options, call.extra_socket_option_count}) {
    fault_state options_fault;
    flow_params settings;
    const extra_options_result result = decode_extra_socket_options(
        &options_fault.env, call.extra_socket_options.get(), count, settings);
    fuzz_require((result == extra_options_fault) == (options_fault.env.fault_occurred != 0),
                 "a fault result leaves a fault, and only then");
    if (result != extra_options_ok) continue;
    for (const extra_socket_option& option : settings.extra_socket_options) {
      fuzz_require(option.optlen >= 0 && option.optlen <= extra_socket_option_value_size,
                   "an option value fits its field");
    }
  }
}

template <typename reply>
void decode_reply(void (*decode)(xmlrpc_env*, xmlrpc_value*, reply&), xmlrpc_value* value) {
  fault_state fault;
  reply out;
  decode(&fault.env, value, out);
}

void decode_single_ints(xmlrpc_value* value) {
  {
    fault_state fault;
    decode_start_flows_call(&fault.env, value);
  }
  fault_state fault;
  decode_stop_flow_call(&fault.env, value);
}

void decode_one_report(xmlrpc_value* value) {
  fault_state fault;
  report_record report;
  decode_report(&fault.env, value, report);
}

// A controller with two prepared flows, daemon flow ids 0 to 3, whose
// report output (interval rows and the final report) is formatted but
// written nowhere.
controller_state& dispatch_state() {
  static const std::unique_ptr<controller_state> state = [] {
    auto made = std::make_unique<controller_state>();
    controller_state_set_defaults(*made);
    return made;
  }();
  return *state;
}

void dispatch_reply(xmlrpc_value* value) {
  controller_state& state = dispatch_state();
  run_settings_set_defaults(state.settings);
  state.settings.num_flows = 2;
  state.settings.running_flows = 2;
  state.settings.print_to_screen = false;
  report_table_init(state.columns);
  state.unmatched_reports = 1;  // the warning about unknown flows was given
  for (int32_t id = 0; id < 2; ++id) {
    controller_flow& flow = state.flows[static_cast<size_t>(id)];
    flow_set_defaults(flow);
    flow.remote_flow_id = {2 * id, 2 * id + 1};
  }
  reports_reply_dispatch(state, value);
  fuzz_require(state.settings.running_flows <= 2, "running flows only count down");
  print_final_report(state);
}

void decode_all(xmlrpc_value* value) {
  decode_add_flow(value, false);
  decode_add_flow(value, true);
  decode_single_ints(value);
  decode_reply(decode_destination_reply, value);
  decode_reply(decode_source_reply, value);
  decode_reply(decode_version_reply, value);
  decode_reply(decode_status_reply, value);
  decode_reply(decode_uuid_reply, value);
  decode_one_report(value);
}

}  // namespace

void protocol_decode_everything(xmlrpc_value* value) {
  decode_all(value);
  if (xmlrpc_value_type(value) != XMLRPC_TYPE_ARRAY) return;
  dispatch_reply(value);
  fault_state fault;
  const int size = xmlrpc_array_size(&fault.env, value);
  for (int i = 0; i < size && i < items_decoded; ++i) {
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(&fault.env, value, static_cast<unsigned>(i), &item);
    if (fault.env.fault_occurred) return;
    const unique_value owner(item);
    decode_all(item);
  }
}

}  // namespace tarnstock
