/*
 * Parses one -H value and stores the result in the chosen endpoint. The value is first cut into a
 * local host_parts, which is checked for address syntax, port range, text and length before the
 * RPC URL is built from it. The controller state is written only after the last check, so a
 * refused value leaves it as it was.
 */
#include "controller/host_option.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <new>
#include <string>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "common/rpc_address.h"
#include "controller/control_registry.h"

namespace tarnstock {

namespace {

constexpr int max_port = 65535;

// inet_pton returns 1 only for a valid address. It takes the bare form, so "::1" passes and
// "[::1]" does not.
bool ipv6_address_valid(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool has_colon(const std::string& text) { return text.find(':') != std::string::npos; }

// The parts of one -H value once split and checked.
struct host_parts {
  std::string host;     // the test address
  std::string control;  // the control host
  int port = default_rpc_port;
  bool ipv6 = false;  // control is a numeric IPv6 address
};

option_outcome host_parts_split(const std::string& value, int32_t flow, host_parts& parts) {
  const size_t slash = value.find('/');
  parts.host = value.substr(0, slash);
  // A colon in HOST can only mean IPv6, so "host:6000" is refused here; a port belongs after the
  // slash.
  if (has_colon(parts.host) && !ipv6_address_valid(parts.host)) {
    return option_failure(true, "flow %i: invalid IPv6 address '%s' for test connection", flow,
                          parts.host.c_str());
  }
  if (slash == std::string::npos) {
    parts.control = parts.host;
    parts.ipv6 = has_colon(parts.host);
    return {};
  }
  std::string control_text = value.substr(slash + 1);
  char* control = control_text.data();
  split_rpc_address(control, parts.port, parts.ipv6);
  // control points into control_text, so the text is copied before that local string goes away.
  parts.control = control;
  if (parts.ipv6 && !ipv6_address_valid(parts.control)) {
    return option_failure(true, "flow %i: invalid IPv6 address '%s' for RPC", flow,
                          parts.control.c_str());
  }
  // Keeps the later cast to uint16_t lossless.
  if (parts.port < 1 || parts.port > max_port) {
    return option_failure(true, "flow %i: invalid port for RPC", flow);
  }
  return {};
}

// The controller keeps these texts whole or refuses them; it never cuts one.
option_outcome host_parts_check_lengths(const host_parts& parts, int32_t flow) {
  if (parts.host.size() > max_data_address_length) {
    return option_failure(true, "flow %i: test host too long (at most %zu characters)", flow,
                          max_data_address_length);
  }
  if (parts.control.size() > max_control_host_length) {
    return option_failure(true, "flow %i: control host too long (at most %zu characters)", flow,
                          max_control_host_length);
  }
  return {};
}

}  // namespace

option_outcome host_option_apply(controller_state& state, int32_t flow, endpoint_role endpoint,
                                 const char* value) {
  host_parts parts;
  if (option_outcome split = host_parts_split(value, flow, parts);
      split.action != action_continue) {
    return split;
  }
  // Catches a value such as "/ctl", which splits without error but leaves HOST empty.
  if (parts.host.empty()) {
    return option_failure(true, "flow %i: no test host given in argument", flow);
  }
  // The test host travels to the daemons as the bind and destination
  // addresses.
  if (!protocol_text_valid(parts.host)) {
    return option_failure(true, "flow %i: test host must be UTF-8 text without control characters",
                          flow);
  }
  if (option_outcome checked = host_parts_check_lengths(parts, flow);
      checked.action != action_continue) {
    return checked;
  }

  const std::string url = rpc_url(parts.control.c_str(), parts.port, parts.ipv6);
  if (url.empty()) print_fatal(0, "could not allocate memory for RPC URL");
  if (url.size() > max_rpc_url_length) {
    return option_failure(true, "flow %i: RPC URL too long (at most %zu characters)", flow,
                          max_rpc_url_length);
  }

  // flow must already be a valid index into state.flows; it is not checked here.
  endpoint_info& info = state.flows[static_cast<size_t>(flow)].endpoint[endpoint];
  try {
    // The endpoint keeps a pointer to the registry's entry, not a copy, so the entry must stay at
    // its address while the flow uses it.
    info.target = &registry_find_or_add(state.registry, url, parts.control,
                                        static_cast<uint16_t>(parts.port));
  } catch (const std::bad_alloc&) {
    print_fatal(0, "could not allocate memory for flows rpc info");
  }
  info.data_address = parts.host;
  return {};
}

}  // namespace tarnstock
