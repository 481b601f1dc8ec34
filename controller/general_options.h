// The general (controller) options: everything that sets the run as a whole
// rather than one flow (-c, -e, -h, -i, --json, --log-file, -m, -n, -o, -p,
// -q, -s, -v, -w), and the words that are not options.
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include <cstdint>

#include "common/option_parser.h"
#include "controller/command_line.h"
#include "controller/controller_state.h"

namespace tarnstock {

// Applies general occurrence i of the parse to the state. Returns
// action_continue, a help or version action (the caller prints and exits 0),
// or a failure with its message.
option_outcome general_option_apply(const option_parser& parser, int32_t i,
                                    controller_state& state);

}  // namespace tarnstock
