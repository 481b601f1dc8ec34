// -H, the test host and control connection of one flow endpoint:
// HOST[/CONTROL[:PORT]]. HOST becomes the endpoint's test address; the
// endpoint's XML-RPC calls go to CONTROL (HOST when none is given) on PORT
// (5999 by default), through the registry entry of that URL.
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "controller/controller_state.h"
#include "controller/option_outcome.h"

namespace tarnstock {

// Sets the test address and RPC endpoint of endpoint `endpoint` of flow
// `flow`, adding the URL to the registry when it is new. Returns
// action_continue, or a failure with the usage hint for an invalid IPv6
// address or port, a missing HOST, a HOST that is not UTF-8 text without
// control characters (protocol_text_valid), or a HOST, control host or URL
// longer than the controller keeps. Ends the process (fatal diagnostic) when memory
// runs out.
option_outcome host_option_apply(controller_state& state, int32_t flow, endpoint_role endpoint,
                                 const char* value);

}  // namespace tarnstock
