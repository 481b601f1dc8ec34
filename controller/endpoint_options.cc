/*
 * Applies one endpoint option to the controller's state: the option code selects a handler, which
 * reads the value text and writes the result into the endpoint's flow_params or, for the test
 * host, its endpoint_info. Handlers work on references into state.flows, so a change takes effect
 * at once and nothing is committed later. A value is parsed and checked before its field is
 * written, so a refused one leaves the earlier setting in place. Bad values come back as an
 * option_outcome for the caller to act on, while running out of memory during host handling ends
 * the process. Two effects go beyond the endpoint: a request size can enlarge the blocks of all
 * flow slots, and the round-trip option shows report columns.
 */
#include "controller/endpoint_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "common/rpc_address.h"
#include "controller/control_registry.h"
#include "controller/number_reading.h"
#include "controller/traffic_options.h"

namespace tarnstock {

namespace {

// Held as 64 bits to match the limit parameter of read_unsigned, though the fields it guards are
// int32_t.
constexpr uint64_t int32_maximum = std::numeric_limits<int32_t>::max();
// DSCP is a 6-bit field.
constexpr uint64_t dscp_maximum = 63;

// Reads an unsigned decimal that fits a signed 32-bit field.
bool read_size(const char* value, int32_t& size) {
  // The value is read at 64 bits and bounded first, so the cast below cannot change it, and size
  // is written only on success. Callers rely on that when they pass a settings field directly.
  uint64_t read = 0;
  if (!read_unsigned(value, int32_maximum, read)) return false;
  size = static_cast<int32_t>(read);
  return true;
}

option_outcome set_size_option(const char* value, int32_t flow, const char* display_name,
                               int32_t& field) {
  if (!read_size(value, field)) {
    return option_failure(true, "in flow %i: option %s needs positive integer", flow, display_name);
  }
  return {};
}

// Differs from set_size_option only in the wording of the failure.
option_outcome set_read_buffer(const char* value, int32_t flow, const char* display_name,
                               int32_t& field) {
  if (!read_size(value, field)) {
    return option_failure(true, "in flow %i: option %s needs non-negative number", flow,
                          display_name);
  }
  return {};
}

// The digits are hexadecimal, not decimal: 10 stores 16, and 3f is 63, the largest code point.
option_outcome set_dscp(const char* value, int32_t flow, const char* display_name, int32_t& field) {
  uint64_t dscp = 0;
  if (!read_unsigned_hex(value, dscp_maximum, dscp)) {
    return option_failure(true, "in flow %i: option %s service code point is malformed", flow,
                          display_name);
  }
  field = static_cast<int32_t>(dscp);
  return {};
}

option_outcome set_write_duration(const char* value, int32_t flow, const char* display_name,
                                  double& field) {
  double seconds = 0;
  // The reader has to refuse non-finite numbers itself, because a NaN would pass the test for a
  // negative value.
  if (!read_finite_double(value, seconds) || seconds < 0) {
    return option_failure(true, "in flow %i: option %s needs positive number", flow, display_name);
  }
  field = seconds;
  return {};
}

option_outcome set_write_delay(const char* value, int32_t flow, const char* display_name,
                               double& field) {
  double seconds = 0;
  if (!read_finite_double(value, seconds) || seconds < 0) {
    return option_failure(true, "in flow %i: option %s needs non-negative number", flow,
                          display_name);
  }
  field = seconds;
  return {};
}

// -S: a constant request size; the block buffers of every flow slot grow to
// hold it.
option_outcome set_request_size(controller_state& state, const char* value, int32_t flow,
                                const char* display_name, flow_params& settings) {
  // Read into a local first, because the value feeds several fields and a refused one must change
  // none of them.
  int32_t size = 0;
  if (!read_size(value, size)) {
    return option_failure(true, "in flow %i: option %s needs positive integer", flow, display_name);
  }
  settings.request_size.distribution = distribution_constant;
  settings.request_size.param_one = size;
  // Blocks are only ever raised here: with a size of 20000, a block of 8192 becomes 20000 and one
  // of 32768 stays. The loop covers all slots, not just the flow named by the option. -U assigns
  // its endpoint's block size outright, so the order in which the two options are applied matters.
  for (controller_flow& slot : state.flows) {
    for (flow_params& endpoint : slot.settings) {
      if (endpoint.maximum_block_size < size) endpoint.maximum_block_size = size;
    }
  }
  return {};
}

// -A: the smallest response that carries what the round-trip time needs.
void set_rtt_response(controller_state& state, flow_params& settings) {
  // The response size is set for this endpoint alone, but the columns belong to the whole report,
  // so one endpoint with -A makes them visible for all flows.
  settings.response_size.distribution = distribution_constant;
  settings.response_size.param_one = rtt_response_size;
  set_columns_visible(state.columns, true, rtt_columns);
}

}  // namespace

// The caller must pass a flow and endpoint that index state.flows and its settings, as neither is
// checked here. The value is ignored for A, C, M and P, which are plain switches. G and R receive
// the whole flow with the endpoint's index instead of just its settings.
option_outcome endpoint_option_apply(controller_state& state, int32_t code,
                                     const char* display_name, int32_t flow, endpoint_role endpoint,
                                     const char* value) {
  controller_flow& target = state.flows[static_cast<size_t>(flow)];
  flow_params& settings = target.settings[endpoint];
  switch (code) {
    case 'A':
      set_rtt_response(state, settings);
      return {};
    case 'B':
      return set_size_option(value, flow, display_name, settings.requested_send_buffer_size);
    case 'C':
      settings.flow_control = 1;
      return {};
    case 'D':
      return set_dscp(value, flow, display_name, settings.dscp);
    case 'G':
      return traffic_option_apply(target, flow, endpoint, value);
    case 'H':
      return host_option_apply(state, flow, endpoint, value);
    case 'M':
      settings.traffic_dump = 1;
      return {};
    case 'O':
      return socket_option_apply(settings, flow, display_name, value);
    case 'P':
      settings.pushy = 1;
      return {};
    case 'R':
      return rate_option_apply(target, flow, endpoint, display_name, value);
    case 'S':
      return set_request_size(state, value, flow, display_name, settings);
    case 'T':
      return set_write_duration(value, flow, display_name, settings.write_duration);
    case 'U':
      return set_size_option(value, flow, display_name, settings.maximum_block_size);
    case 'W':
      return set_read_buffer(value, flow, display_name, settings.requested_read_buffer_size);
    case 'Y':
      return set_write_delay(value, flow, display_name, settings.write_delay);
    default:
      return option_failure(true, "uncaught option: %s", display_name);
  }
}

namespace {

constexpr int max_port = 65535;

// inet_pton returns 0 for malformed text and -1 for an unsupported family, so only 1 counts as
// valid. Brackets around the address are not accepted; the parsed bytes are discarded.
bool ipv6_address_valid(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Host names and IPv4 addresses contain no colon, so one marks the text as meant to be IPv6.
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
  // Without a slash the position is npos and substr takes the whole value.
  parts.host = value.substr(0, slash);
  if (has_colon(parts.host) && !ipv6_address_valid(parts.host)) {
    return option_failure(true, "flow %i: invalid IPv6 address '%s' for test connection", flow,
                          parts.host.c_str());
  }
  // The test host doubles as control host on the default port. A port can only follow a slash:
  // "alpha:6000" has a colon, is no IPv6 address and was refused above, while "alpha/alpha:6000"
  // names one.
  if (slash == std::string::npos) {
    parts.control = parts.host;
    parts.ipv6 = has_colon(parts.host);
    return {};
  }
  // The split works on a writable local copy, and parts.control takes its own copy of the result
  // because control_text ends with this function.
  std::string control_text = value.substr(slash + 1);
  char* control = control_text.data();
  split_rpc_address(control, parts.port, parts.ipv6);
  parts.control = control;
  if (parts.ipv6 && !ipv6_address_valid(parts.control)) {
    return option_failure(true, "flow %i: invalid IPv6 address '%s' for RPC", flow,
                          parts.control.c_str());
  }
  // This range makes the later cast to uint16_t lossless; 65537 would otherwise turn into port 1.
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

// All refusals come before the endpoint or the registry is touched, so a failed -H leaves an
// earlier host and target intact.
option_outcome host_option_apply(controller_state& state, int32_t flow, endpoint_role endpoint,
                                 const char* value) {
  host_parts parts;
  if (option_outcome split = host_parts_split(value, flow, parts);
      split.action != action_continue) {
    return split;
  }
  // Catches an empty value as well as one such as "/beta", which names only a control host.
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
  // An empty URL is taken as failed allocation, hence fatal instead of a usage failure.
  if (url.empty()) print_fatal(0, "could not allocate memory for RPC URL");
  if (url.size() > max_rpc_url_length) {
    return option_failure(true, "flow %i: RPC URL too long (at most %zu characters)", flow,
                          max_rpc_url_length);
  }

  endpoint_info& info = state.flows[static_cast<size_t>(flow)].endpoint[endpoint];
  try {
    // The endpoint keeps a pointer into the registry, so entries must stay at their address while
    // later -H options add more.
    info.target = &registry_find_or_add(state.registry, url, parts.control,
                                        static_cast<uint16_t>(parts.port));
  } catch (const std::bad_alloc&) {
    print_fatal(0, "could not allocate memory for flows rpc info");
  }
  info.data_address = parts.host;
  return {};
}

namespace {

// A socket option that only switches one flag on.
struct flag_option {
  std::string_view name;
  // A pointer to member, so that one loop can set whichever field the matching table row names.
  int32_t flow_params::*field;
};

constexpr flag_option flag_options[] = {
    {"TCP_CORK", &flow_params::cork},       {"TCP_ELCN", &flow_params::elcn},
    {"TCP_LCD", &flow_params::lcd},         {"TCP_MTCP", &flow_params::mtcp},
    {"TCP_NODELAY", &flow_params::nonagle}, {"ROUTE_RECORD", &flow_params::route_record},
    {"SO_DEBUG", &flow_params::so_debug},   {"IP_MTU_DISCOVER", &flow_params::ipmtudiscover},
};

// The equals sign is part of each prefix, so a bare "TCP_CONGESTION" matches neither and ends as
// an unknown option.
constexpr std::string_view cong_module_prefix = "TCP_CONG_MODULE=";
constexpr std::string_view congestion_prefix = "TCP_CONGESTION=";

}  // namespace

option_outcome socket_option_apply(flow_params& settings, int32_t flow, const char* display_name,
                                   const char* value) {
  // value must not be null, since the view measures its length at once.
  const std::string_view name = value;
  if (name.empty()) {
    return option_failure(true, "in flow %i: option %s requires a value for each endpoint", flow,
                          display_name);
  }
  for (const flag_option& option : flag_options) {
    if (name == option.name) {
      settings.*option.field = 1;
      return {};
    }
  }
  // Both spellings fill the same cc_alg, so the later one replaces the earlier; module only
  // selects the prefix length and the message. For "TCP_CONGESTION=reno" the 15 prefix characters
  // are dropped and "reno" remains.
  if (name.starts_with(cong_module_prefix) || name.starts_with(congestion_prefix)) {
    const bool module = name.starts_with(cong_module_prefix);
    const std::string_view algorithm =
        name.substr(module ? cong_module_prefix.size() : congestion_prefix.size());
    // Equal length is refused too, because the terminator needs the last byte.
    if (algorithm.size() >= sizeof settings.cc_alg) {
      return module ? option_failure(true,
                                     "in flow %i: option %s: too large string for "
                                     "TCP_CONG_MODULE",
                                     flow, display_name)
                    : option_failure(true,
                                     "in flow %i: option %s: too large string for "
                                     "TCP_CONGESTION",
                                     flow, display_name);
    }
    // The name travels to the daemon as cc_alg.
    if (!protocol_text_valid(algorithm)) {
      return option_failure(true,
                            "in flow %i: option %s: congestion control name must be UTF-8 text "
                            "without control characters",
                            flow, display_name);
    }
    // The view carries no terminator of its own, so one is added. Bytes behind it are not cleared:
    // "reno" over "westwood" leaves "ood" there, so cc_alg must be read as a C string.
    std::memcpy(settings.cc_alg, algorithm.data(), algorithm.size());
    settings.cc_alg[algorithm.size()] = '\0';
    return {};
  }
  return option_failure(true,
                        "in flow %i: option %s: unknown socket option or socket option not "
                        "implemented",
                        flow, display_name);
}

}  // namespace tarnstock
