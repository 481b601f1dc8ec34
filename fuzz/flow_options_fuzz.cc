// Fuzzes the parsers of the flow endpoint options' values. The first byte
// chooses the parser and the endpoint; the rest, up to a NUL, is the value:
//   0: -G traffic generation   1: -H host and control connection
//   2: -O socket option        3: -R rate
//   4: the x=VALUE parts of an endpoint option, through the option parser
//      and the flow selection as the command line reads them; the second
//      byte picks the option letter
// A value that is accepted must leave settings the run can use.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/option_parser.h"
#include "controller/command_line.h"
#include "controller/controller_state.h"
#include "controller/endpoint_options.h"
#include "controller/flow_options.h"
#include "controller/traffic_options.h"
#include "fuzz/fuzz_support.h"

namespace tarnstock {
namespace {

constexpr int32_t flow_id = 0;

// The state is large (2048 flow slots); one instance serves every input,
// set to its defaults once. Each input resets only what the options it
// runs can touch: flow 0, the registry and the columns.
controller_state& fuzz_state() {
  static const std::unique_ptr<controller_state> state = [] {
    auto made = std::make_unique<controller_state>();
    controller_state_set_defaults(*made);
    return made;
  }();
  return *state;
}

void check_endpoint(const controller_flow& flow, endpoint_role endpoint) {
  const flow_params& settings = flow.settings[endpoint];
  fuzz_require(std::memchr(settings.cc_alg, '\0', sizeof settings.cc_alg) != nullptr,
               "the congestion-control name is terminated");
  fuzz_require(settings.write_rate >= 0, "the rate is not negative");
  fuzz_require(settings.write_rate == 0 || flow.rate_text[endpoint].has_value(),
               "a rate keeps its text");
  fuzz_require(settings.maximum_block_size >= 0, "the block size is not negative");
  fuzz_require(flow.endpoint[endpoint].data_address.size() <= max_data_address_length,
               "the test host fits");
  if (const control_target* target = flow.endpoint[endpoint].target; target != nullptr) {
    fuzz_require(target->url.size() <= max_rpc_url_length, "the RPC URL fits");
    fuzz_require(target->control_host.size() <= max_control_host_length, "the control host fits");
    fuzz_require(target->control_port >= 1, "the RPC port is a port");
  }
}

// Frees the parser on every way out.
struct parser_owner {
  option_parser parser;
  ~parser_owner() { option_parser_free(parser); }
};

// The x=VALUE parts of "-<letter> value" for flow 0, read as the command
// line reads them.
option_outcome endpoint_parts_apply(controller_state& state, char letter, const char* value) {
  const std::string option = std::string("-") + letter;
  const char* argv[] = {"tarnstock", "-F", "0", option.c_str(), value};
  parser_owner owner;
  option_parser& parser = owner.parser;
  fuzz_require(option_parser_parse(parser, 5, argv, controller_option_table(), true),
               "the parse runs");
  if (option_parser_error(parser) != nullptr) return {};
  flow_parse_state parse;
  fuzz_require(flow_parse_state_init(parse, parser), "the flow contexts are set up");
  fuzz_require(flow_selector_apply(parser, 0, parse).action == action_continue, "-F 0 selects");
  const option_entry* entry = option_parser_entry(parser, 1);
  fuzz_require(entry != nullptr, "the option was read");
  if (entry->option_class == option_class_flow_endpoint) {
    return flow_endpoint_option_apply(parser, 1, parse, state);
  }
  if (entry->option_class == option_class_flow) return flow_option_apply(parser, 1, parse, state);
  return {};
}

}  // namespace
}  // namespace tarnstock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  if (size < 2) return 0;
  controller_state& state = fuzz_state();
  controller_flow& flow = state.flows[flow_id];
  flow_set_defaults(flow);
  state.registry.targets.clear();
  report_table_init(state.columns);

  const endpoint_role endpoint = (data[0] & 0x80) != 0 ? endpoint_destination : endpoint_source;
  const char letter = static_cast<char>(data[1]);
  const std::string value(reinterpret_cast<const char*>(data + 2), size - 2);
  option_outcome outcome;
  switch ((data[0] & 0x7f) % 5) {
    case 0:
      outcome = traffic_option_apply(flow, flow_id, endpoint, value.c_str());
      break;
    case 1:
      outcome = host_option_apply(state, flow_id, endpoint, value.c_str());
      break;
    case 2:
      outcome = socket_option_apply(flow.settings[endpoint], flow_id, "-O", value.c_str());
      break;
    case 3:
      outcome = rate_option_apply(flow, flow_id, endpoint, "-R", value.c_str());
      break;
    default:
      outcome = endpoint_parts_apply(state, letter, value.c_str());
      break;
  }
  if (outcome.action == action_fail) {
    fuzz_require(!outcome.message.empty(), "a failure says why");
  } else {
    fuzz_require(outcome.action == action_continue, "a flow option only goes on or fails");
  }
  check_endpoint(flow, endpoint_source);
  check_endpoint(flow, endpoint_destination);
  return 0;
}
