/*
 * Turns each parsed flow option into writes to slots of the flow table. The path runs through
 * flow_parse_state: a selector replaces its list of flow ids, and the later options loop over that
 * list and write to each slot named there. The state must be initialised before the first option,
 * because an empty selection would make the loops do nothing. Exclusions belong to the selection
 * as a whole, not to single flows, and are cleared together with it. The first failure ends the
 * work on an option, and settings already written by then stay written.
 */
#include "controller/flow_options.h"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "controller/endpoint_options.h"
#include "controller/number_reading.h"
#include "controller/report_columns.h"

namespace tarnstock {

namespace {

constexpr int32_t all_flows = -1;

// Selects all 2048 slots, not just the flows of the test, so the result does not depend on whether
// the number of flows has been read yet.
void select_all(std::vector<int32_t>& selection) {
  selection.clear();
  for (int32_t id = 0; id < max_test_flows; ++id) selection.push_back(id);
}

// Calls visit for each comma-separated part of text, in order, until one
// returns a failure.
template <typename visitor>
option_outcome for_each_part(std::string_view text, visitor visit) {
  // "s=1,d=2" gives "s=1" and "d=2". Empty text still gives one empty part, and a trailing comma
  // gives an empty last part, so each visitor must cope with empty input.
  while (true) {
    const size_t comma = text.find(',');
    // Copied into a string because the visitors hand c_str() to readers that need a terminator,
    // which a view into the middle of the argument lacks. Without a comma, substr takes the rest.
    const std::string part(text.substr(0, comma));
    if (option_outcome outcome = visit(part); outcome.action != action_continue) return outcome;
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

option_outcome conflict(const option_parser& parser, int32_t flow, int32_t i, int32_t other) {
  return option_failure(true, "In flow %i: option %s conflicts with option %s", flow,
                        option_parser_display_name(parser, i),
                        option_parser_display_name(parser, other));
}

option_outcome set_random_seed(const char* text, const char* display_name, controller_flow& flow) {
  uint64_t seed = 0;
  // The limit passed here, 4294967295, is the largest value that the cast below keeps whole.
  if (!read_unsigned(text, std::numeric_limits<uint32_t>::max(), seed)) {
    return option_failure(true, "option %s needs an integer argument", display_name);
  }
  flow.random_seed = static_cast<uint32_t>(seed);
  return {};
}

// Applies flow option `code` to one flow.
option_outcome flow_option_set(int32_t code, const char* argument, const char* display_name,
                               controller_flow& flow) {
  switch (code) {
    case 'E':
      flow.byte_counting = true;
      return {};
    case 'J':
      return set_random_seed(argument, display_name, flow);
    case 'L':
      flow.late_connect = true;
      return {};
    case 'N':
      flow.shutdown = true;
      return {};
    case 'Q':
      flow.final_only = true;
      return {};
    default:
      return option_failure(true, "uncaught option: %s", display_name);
  }
}

// One x=VALUE (or xVALUE) part of an endpoint option at one flow.
option_outcome endpoint_part_apply(const option_parser& parser, int32_t i, int32_t flow,
                                   const std::string& part, flow_parse_state& parse,
                                   controller_state& state) {
  const char* display_name = option_parser_display_name(parser, i);
  // An empty part, as in "s=1,,d=2", becomes '\0' and is refused by the check below.
  const char letter = part.empty() ? '\0' : part[0];
  if (letter != 's' && letter != 'd' && letter != 'b') {
    return option_failure(true, "Invalid endpoint specifier in Option %s", display_name);
  }
  // Both "s=20" and "s20" give "20"; a bare "s" gives the empty string at the terminator. The
  // pointer is into part and is good only as long as part lives.
  const char* value = part.c_str() + (part.size() >= 2 && part[1] == '=' ? 2 : 1);
  const int32_t code = option_parser_code(parser, i);
  int32_t other = 0;
  if (letter == 's' || letter == 'b') {
    // Source and destination have separate contexts, so options that exclude each other can still
    // be used at opposite ends of one flow.
    if (exclusion_check_and_set(parser, parse.source_context, i, other)) {
      return conflict(parser, flow, i, other);
    }
    option_outcome applied =
        endpoint_option_apply(state, code, display_name, flow, endpoint_source, value);
    if (applied.action != action_continue) return applied;
  }
  // With 'b' the source has been set by now, and a failure here does not undo it.
  if (letter == 'd' || letter == 'b') {
    if (exclusion_check_and_set(parser, parse.destination_context, i, other)) {
      return conflict(parser, flow, i, other);
    }
    return endpoint_option_apply(state, code, display_name, flow, endpoint_destination, value);
  }
  return {};
}

}  // namespace

bool flow_parse_state_init(flow_parse_state& parse, const option_parser& parser) {
  select_all(parse.selection);
  parse.largest_flow_id = 0;
  return exclusion_init(parser, parse.flow_context) &&
         exclusion_init(parser, parse.source_context) &&
         exclusion_init(parser, parse.destination_context);
}

// Gathers the ids in a local list, so a malformed or out-of-range part leaves the previous
// selection and exclusions in force. Order and duplicates are kept: "3,0,3" selects 3, 0, 3, and
// later options are applied to flow 3 twice.
option_outcome flow_selector_apply(const option_parser& parser, int32_t i,
                                   flow_parse_state& parse) {
  std::vector<int32_t> selection;
  bool all = false;
  option_outcome outcome =
      for_each_part(option_parser_argument(parser, i), [&](const std::string& part) {
        if (all) return option_outcome{};  // parts after -1 are not read
        long id = 0;
        if (!read_long(part.c_str(), id)) {
          return option_failure(true, "%s", "Malformed flow specifier");
        }
        // Compared as long, before the cast to int32_t, so a huge number cannot wrap into range.
        // 2047 passes, 2048 fails.
        if (id < all_flows || id >= max_test_flows) {
          return option_failure(true, "flow id '%s' out of range [-1..%d]", part.c_str(),
                                max_test_flows - 1);
        }
        if (id == all_flows) {
          all = true;
          return option_outcome{};
        }
        selection.push_back(static_cast<int32_t>(id));
        // Carried over from one selector to the next: after "5" and then "1" it is still 5. In
        // "2,-1" the 2 counts too, although all flows end up selected.
        if (id > parse.largest_flow_id) parse.largest_flow_id = static_cast<int32_t>(id);
        return option_outcome{};
      });
  if (outcome.action != action_continue) return outcome;
  if (all) {
    select_all(parse.selection);
  } else {
    parse.selection = std::move(selection);
  }
  exclusion_reset(parse.flow_context);
  exclusion_reset(parse.source_context);
  exclusion_reset(parse.destination_context);
  return {};
}

option_outcome flow_option_apply(const option_parser& parser, int32_t i, flow_parse_state& parse,
                                 controller_state& state) {
  int32_t other = 0;
  // Checked once, ahead of the loop, because the context covers the whole selection. A conflict is
  // therefore reported for the first selected flow.
  if (exclusion_check_and_set(parser, parse.flow_context, i, other)) {
    return conflict(parser, parse.selection.empty() ? 0 : parse.selection.front(), i, other);
  }
  const int32_t code = option_parser_code(parser, i);
  if (code == 'I') {
    // One-way delay needs no flow setting; it only shows its columns.
    set_columns_visible(state.columns, true, delay_columns);
    return {};
  }
  const char* argument = option_parser_argument(parser, i);
  const char* display_name = option_parser_display_name(parser, i);
  for (int32_t flow : parse.selection) {
    option_outcome outcome =
        flow_option_set(code, argument, display_name, state.flows[static_cast<size_t>(flow)]);
    if (outcome.action != action_continue) return outcome;
  }
  return {};
}

option_outcome flow_endpoint_option_apply(const option_parser& parser, int32_t i,
                                          flow_parse_state& parse, controller_state& state) {
  const char* argument = option_parser_argument(parser, i);
  for (int32_t flow : parse.selection) {
    // The argument is split again for each flow. With flows 0 and 1, "s=1,d=2" sets the source and
    // destination of flow 0, then those of flow 1.
    option_outcome outcome = for_each_part(argument, [&](const std::string& part) {
      return endpoint_part_apply(parser, i, flow, part, parse, state);
    });
    if (outcome.action != action_continue) return outcome;
  }
  return {};
}

}  // namespace tarnstock
