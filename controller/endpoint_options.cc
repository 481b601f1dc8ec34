#include "controller/endpoint_options.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "controller/host_option.h"
#include "controller/number_reading.h"
#include "controller/socket_options.h"
#include "controller/traffic_options.h"

namespace tarnstock {

namespace {

constexpr uint64_t int32_maximum = std::numeric_limits<int32_t>::max();
// DSCP is a 6-bit field.
constexpr uint64_t dscp_maximum = 63;

// Reads an unsigned decimal that fits a signed 32-bit field.
bool read_size(const char* value, int32_t& size) {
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

option_outcome set_read_buffer(const char* value, int32_t flow, const char* display_name,
                               int32_t& field) {
  if (!read_size(value, field)) {
    return option_failure(true, "in flow %i: option %s needs non-negative number", flow,
                          display_name);
  }
  return {};
}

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
  int32_t size = 0;
  if (!read_size(value, size)) {
    return option_failure(true, "in flow %i: option %s needs positive integer", flow, display_name);
  }
  settings.request_size.distribution = distribution_constant;
  settings.request_size.param_one = size;
  for (controller_flow& slot : state.flows) {
    for (flow_params& endpoint : slot.settings) {
      if (endpoint.maximum_block_size < size) endpoint.maximum_block_size = size;
    }
  }
  return {};
}

// -A: the smallest response that carries what the round-trip time needs.
void set_rtt_response(controller_state& state, flow_params& settings) {
  settings.response_size.distribution = distribution_constant;
  settings.response_size.param_one = rtt_response_size;
  set_columns_visible(state.columns, true, rtt_columns);
}

}  // namespace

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

}  // namespace tarnstock
