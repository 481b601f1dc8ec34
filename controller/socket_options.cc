/*
 * Turns one socket option value into a change of a flow's settings. The value is compared with a
 * table of plain flags first, then with two congestion-control prefixes, and whatever is left is
 * refused. Each refusal returns before settings is written, so a failed option leaves earlier ones
 * intact.
 */
#include "controller/socket_options.h"

#include <cstring>
#include <string_view>

#include "common/protocol.h"

namespace tarnstock {

namespace {

// A socket option that only switches one flag on.
struct flag_option {
  std::string_view name;
  // Pointer to member, so one loop can set whichever flow_params field the matching row names.
  int32_t flow_params::*field;
};

constexpr flag_option flag_options[] = {
    {"TCP_CORK", &flow_params::cork},
    {"TCP_ELCN", &flow_params::elcn},
    {"TCP_LCD", &flow_params::lcd},
    {"TCP_MTCP", &flow_params::mtcp},
    {"TCP_NODELAY", &flow_params::nonagle},
    {"ROUTE_RECORD", &flow_params::route_record},
    {"SO_DEBUG", &flow_params::so_debug},
    {"IP_MTU_DISCOVER", &flow_params::ipmtudiscover},
};

constexpr std::string_view cong_module_prefix = "TCP_CONG_MODULE=";
constexpr std::string_view congestion_prefix = "TCP_CONGESTION=";

}  // namespace

option_outcome socket_option_apply(flow_params& settings, int32_t flow, const char* display_name,
                                   const char* value) {
  // value must not be null, since the view measures it up to its terminator.
  const std::string_view name = value;
  if (name.empty()) {
    return option_failure(true, "in flow %i: option %s requires a value for each endpoint", flow,
                          display_name);
  }
  for (const flag_option& option : flag_options) {
    // The whole value must match, case included: "TCP_NODELAY=1" falls through to the unknown
    // option failure.
    if (name == option.name) {
      settings.*option.field = 1;
      return {};
    }
  }
  // Both spellings fill the same cc_alg, so a later one replaces an earlier one; module only
  // selects the prefix length and the error text.
  if (name.starts_with(cong_module_prefix) || name.starts_with(congestion_prefix)) {
    const bool module = name.starts_with(cong_module_prefix);
    const std::string_view algorithm =
        name.substr(module ? cong_module_prefix.size() : congestion_prefix.size());
    // Equality is refused as well, because the terminator needs the last byte of cc_alg.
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
    // The view's data is copied without a terminator: "TCP_CONGESTION=reno" loses its 15-byte
    // prefix, copies 4 bytes and puts the zero at index 4.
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
