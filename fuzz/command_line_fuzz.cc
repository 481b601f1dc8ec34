// Fuzzes the controller's whole command-line reading (command_line_read):
// any command line (NUL-separated words) against fresh defaults. A line
// that is accepted must leave settings the run can use, and the first
// flow's two add_flow_ calls must survive the trip through XML to the
// daemon's decoder unchanged.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "common/protocol.h"
#include "controller/command_line.h"
#include "controller/controller_state.h"
#include "controller/flow_endpoints.h"
#include "fuzz/fuzz_support.h"

namespace tarnstock {
namespace {

// The state is large (2048 flow slots); one instance serves every input.
controller_state& fuzz_state() {
  static const std::unique_ptr<controller_state> state = std::make_unique<controller_state>();
  return *state;
}

// xmlrpc-c reads back some doubles it wrote one unit in the last place or
// so off (0.05 arrives as 0.05000000000000001); that is the library's, and
// harmless for durations and distribution parameters.
bool same_double(double a, double b) {
  return a == b || std::fabs(a - b) <= 1e-12 * std::fmax(std::fabs(a), std::fabs(b));
}

bool same_spec(const traffic_spec& a, const traffic_spec& b) {
  return a.distribution == b.distribution && same_double(a.param_one, b.param_one) &&
         same_double(a.param_two, b.param_two);
}

void check_flow(const controller_flow& flow) {
  for (const endpoint_role endpoint : {endpoint_source, endpoint_destination}) {
    const flow_params& settings = flow.settings[endpoint];
    fuzz_require(flow.endpoint[endpoint].target != nullptr, "every endpoint has a daemon");
    fuzz_require(!flow.endpoint[endpoint].data_address.empty(), "every endpoint has a host");
    fuzz_require(std::memchr(settings.cc_alg, '\0', sizeof settings.cc_alg) != nullptr,
                 "the congestion-control name is terminated");
    fuzz_require(settings.write_rate >= 0, "the rate is not negative");
    fuzz_require(settings.write_rate == 0 || flow.rate_text[endpoint].has_value(),
                 "a rate keeps its text");
    fuzz_require(settings.maximum_block_size >= 0, "the block size is not negative");
    fuzz_require(settings.write_duration >= 0 && settings.write_delay >= 0,
                 "durations and delays are not negative");
    fuzz_require(settings.dscp >= 0 && settings.dscp <= 63, "the DSCP fits six bits");
  }
}

// Sends one endpoint's settings through XML as the controller would and
// decodes them as the daemon does.
void check_call_round_trip(const controller_state& state, const controller_flow& flow,
                           endpoint_role endpoint) {
  const flow_params sent = endpoint_call_settings(flow, endpoint, 0, state.settings);
  source_target target;
  target.destination_port = 5000;
  const bool source = endpoint == endpoint_source;
  fault_state fault;
  xmlrpc_env* env = &fault.env;
  unique_value params(build_add_flow_call(env, sent, source ? &target : nullptr,
                                          state.settings.dump_prefix.c_str()));
  // A text the library will not carry is a fault the controller reports.
  if (env->fault_occurred) return;
  xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, 0);
  fuzz_require(!env->fault_occurred, "a memory block for the call");
  xmlrpc_serialize_call(env, block, method_add_flow_source, params.get());
  if (env->fault_occurred) {
    xmlrpc_mem_block_free(block);
    return;
  }
  const std::string xml(static_cast<const char*>(xmlrpc_mem_block_contents(block)),
                        xmlrpc_mem_block_size(block));
  xmlrpc_mem_block_free(block);
  const char* method = nullptr;
  xmlrpc_value* parsed = nullptr;
  xmlrpc_parse_call(env, xml.data(), xml.size(), &method, &parsed);
  fuzz_require(!env->fault_occurred, "a serialized call parses again");
  std::free(const_cast<char*>(method));
  const unique_value received(parsed);
  add_flow_call call;
  decode_add_flow_call(env, received.get(), source, call);
  fuzz_require(!env->fault_occurred, "the daemon decodes what the controller sends");
  const flow_params& got = call.settings;
  fuzz_require(call.bind_address == sent.bind_address, "bind_address arrives unchanged");
  fuzz_require(call.cc_alg == sent.cc_alg, "cc_alg arrives unchanged");
  fuzz_require(call.dump_prefix == state.settings.dump_prefix, "dump_prefix arrives unchanged");
  fuzz_require(same_double(got.write_delay, sent.write_delay) &&
                   same_double(got.write_duration, sent.write_duration) &&
                   same_double(got.read_delay, sent.read_delay) &&
                   same_double(got.read_duration, sent.read_duration) &&
                   same_double(got.reporting_interval, sent.reporting_interval),
               "times arrive unchanged");
  fuzz_require(got.requested_send_buffer_size == sent.requested_send_buffer_size &&
                   got.requested_read_buffer_size == sent.requested_read_buffer_size &&
                   got.maximum_block_size == sent.maximum_block_size &&
                   got.write_rate == sent.write_rate && got.random_seed == sent.random_seed &&
                   got.dscp == sent.dscp,
               "sizes, rate, seed and DSCP arrive unchanged");
  fuzz_require(same_spec(got.request_size, sent.request_size) &&
                   same_spec(got.response_size, sent.response_size) && same_spec(got.gap, sent.gap),
               "traffic generation arrives unchanged");
}

}  // namespace
}  // namespace tarnstock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  const fuzz_command_line line("tarnstock", data, size);
  controller_state& state = fuzz_state();
  controller_state_set_defaults(state);
  const option_outcome outcome = command_line_read(state, line.argc(), line.argv.data());
  if (outcome.action == action_fail) {
    fuzz_require(!outcome.message.empty(), "a failure says why");
    return 0;
  }
  fuzz_require(outcome.message.empty(), "only a failure has a message");
  if (outcome.action != action_continue) return 0;
  const run_settings& settings = state.settings;
  fuzz_require(settings.num_flows >= 1 && settings.num_flows <= max_test_flows,
               "the number of flows is within the table");
  fuzz_require(settings.reporting_interval > 0, "the reporting interval is positive");
  for (int32_t id = 0; id < settings.num_flows; ++id) {
    check_flow(state.flows[static_cast<size_t>(id)]);
  }
  check_call_round_trip(state, state.flows[0], endpoint_destination);
  check_call_round_trip(state, state.flows[0], endpoint_source);
  return 0;
}
