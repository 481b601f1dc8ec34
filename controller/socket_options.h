// -O, the socket options of one flow endpoint's test socket, named by the
// option value ("TCP_NODELAY", "TCP_CONGESTION=reno", ...). Options of one
// endpoint accumulate; the last congestion-control name wins.
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "controller/option_outcome.h"

namespace tarnstock {

// Sets the socket option that value names in settings. Returns
// action_continue, or a failure with the usage hint for an empty value, an
// unknown name, or a congestion-control name of 16 characters or more or
// not UTF-8 text without control characters (protocol_text_valid).
option_outcome socket_option_apply(flow_params& settings, int32_t flow, const char* display_name,
                                   const char* value);

}  // namespace tarnstock
