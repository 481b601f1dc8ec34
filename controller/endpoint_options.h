// The flow endpoint options: what each of -A, -B, -C, -D, -G, -H, -M, -O,
// -P, -R, -S, -T, -U, -W and -Y does to one endpoint of one flow, given the
// value of one x=VALUE part of its argument. Two of them take more than a
// number and are read here as well: -H, the test host and control
// connection, HOST[/CONTROL[:PORT]] (HOST becomes the endpoint's test
// address; its XML-RPC calls go to CONTROL, HOST when none is given, on
// PORT, 5999 by default, through the registry entry of that URL), and -O,
// the socket options of the endpoint's test socket, named by the option
// value ("TCP_NODELAY", "TCP_CONGESTION=reno", ...), which accumulate (the
// last congestion-control name wins). -G and -R live in traffic_options.h.
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "controller/command_line.h"
#include "controller/controller_state.h"

namespace tarnstock {

// Applies the option with this code (display_name names it in messages) and
// value to endpoint `endpoint` of flow `flow`. Returns action_continue or the
// option's failure (with the usage hint).
option_outcome endpoint_option_apply(controller_state& state, int32_t code,
                                     const char* display_name, int32_t flow, endpoint_role endpoint,
                                     const char* value);

// -H: sets the test address and RPC endpoint of endpoint `endpoint` of flow
// `flow`, adding the URL to the registry when it is new. Returns
// action_continue, or a failure with the usage hint for an invalid IPv6
// address or port, a missing HOST, a HOST that is not UTF-8 text without
// control characters (protocol_text_valid), or a HOST, control host or URL
// longer than the controller keeps. Ends the process (fatal diagnostic)
// when memory runs out.
option_outcome host_option_apply(controller_state& state, int32_t flow, endpoint_role endpoint,
                                 const char* value);

// -O: sets the socket option that value names in settings. Returns
// action_continue, or a failure with the usage hint for an empty value, an
// unknown name, or a congestion-control name of 16 characters or more or
// not UTF-8 text without control characters (protocol_text_valid).
option_outcome socket_option_apply(flow_params& settings, int32_t flow, const char* display_name,
                                   const char* value);

}  // namespace tarnstock
