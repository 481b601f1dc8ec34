// The flow endpoint options: what each of -A, -B, -C, -D, -G, -M, -O, -P,
// -R, -S, -T, -U, -W and -Y does to one endpoint of one flow, given the
// value of one x=VALUE part of its argument. -H lives in host_option.h.
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "controller/controller_state.h"
#include "controller/option_outcome.h"

namespace tarnstock {

// Applies the option with this code (display_name names it in messages) and
// value to endpoint `endpoint` of flow `flow`. Returns action_continue or the
// option's failure (with the usage hint).
option_outcome endpoint_option_apply(controller_state& state, int32_t code,
                                     const char* display_name, int32_t flow, endpoint_role endpoint,
                                     const char* value);

}  // namespace tarnstock
