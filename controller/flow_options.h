// The flow options of the command line: the flow selection (-F), the
// options that apply to every selected flow (-E, -I, -J, -L, -N, -Q) and the
// options that apply to the selected flows at the endpoints their x=VALUE
// parts name (-A to -Y). Within one selection, -G excludes -A, -R and -S at
// the same endpoint; -F starts a new selection and clears those exclusions.
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include <cstdint>
#include <vector>

#include "common/option_parser.h"
#include "controller/command_line.h"
#include "controller/controller_state.h"

namespace tarnstock {

// What reading the flow options needs to remember between occurrences.
struct flow_parse_state {
  std::vector<int32_t> selection;       // the flows the next options reach, in order
  int32_t largest_flow_id = 0;          // the largest id named by -F, -1 excluded
  exclusion_state flow_context;         // exclusions of the flow options
  exclusion_state source_context;       // ... of the endpoint options at the sources
  exclusion_state destination_context;  // ... at the destinations
};

// Selects every flow slot and sets up the three exclusion contexts for this
// parse. false when the contexts cannot be set up.
bool flow_parse_state_init(flow_parse_state& parse, const option_parser& parser);

// -F, occurrence i: replaces the selection and clears the exclusions.
option_outcome flow_selector_apply(const option_parser& parser, int32_t i, flow_parse_state& parse);

// A flow option, occurrence i, applied to every selected flow.
option_outcome flow_option_apply(const option_parser& parser, int32_t i, flow_parse_state& parse,
                                 controller_state& state);

// A flow endpoint option, occurrence i: for every selected flow, every part
// of the argument in order, checked against the exclusions of its endpoint
// and applied there.
option_outcome flow_endpoint_option_apply(const option_parser& parser, int32_t i,
                                          flow_parse_state& parse, controller_state& state);

}  // namespace tarnstock
