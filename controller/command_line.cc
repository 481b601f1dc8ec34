#include "controller/command_line.h"

#include <cstdio>
#include <cstdlib>

#include "common/diagnostics.h"
#include "common/option_parser.h"
#include "common/version_text.h"
#include "controller/flow_checks.h"
#include "controller/flow_options.h"
#include "controller/general_options.h"
#include "controller/help_texts.h"
#include "controller/option_table.h"

namespace tarnstock {

namespace {

// Frees the parser on every way out of command_line_read.
struct parser_owner {
  option_parser parser;
  ~parser_owner() { option_parser_free(parser); }
};

option_outcome out_of_memory() {
  return option_failure(false, "could not allocate memory for option parser");
}

option_outcome general_occurrence_apply(const option_parser& parser, int32_t i,
                                        exclusion_state& general_context, controller_state& state) {
  int32_t other = 0;
  if (exclusion_check_and_set(parser, general_context, i, other)) {
    return option_failure(true, "Option %s conflicts with option %s",
                          option_parser_display_name(parser, i),
                          option_parser_display_name(parser, other));
  }
  return general_option_apply(parser, i, state);
}

// Hands every occurrence, in order, to the code of its class.
option_outcome occurrences_apply(const option_parser& parser, flow_parse_state& parse,
                                 controller_state& state) {
  exclusion_state general_context;
  if (!exclusion_init(parser, general_context)) return out_of_memory();
  for (int32_t i = 0; i < option_parser_count(parser); ++i) {
    option_outcome outcome;
    switch (option_parser_entry(parser, i)->option_class) {
      case option_class_general:
        outcome = general_occurrence_apply(parser, i, general_context, state);
        break;
      case option_class_flow_selector:
        outcome = flow_selector_apply(parser, i, parse);
        break;
      case option_class_flow:
        outcome = flow_option_apply(parser, i, parse, state);
        break;
      case option_class_flow_endpoint:
        outcome = flow_endpoint_option_apply(parser, i, parse, state);
        break;
      default:
        outcome = option_failure(true, "uncaught option tag!");
        break;
    }
    if (outcome.action != action_continue) return outcome;
  }
  return {};
}

}  // namespace

option_outcome command_line_read(controller_state& state, int argc, const char* const* argv) {
  parser_owner owner;
  option_parser& parser = owner.parser;
  if (!option_parser_parse(parser, argc, argv, controller_option_table(), false)) {
    return out_of_memory();
  }
  if (const char* error = option_parser_error(parser); error != nullptr) {
    return option_failure(true, "%s", error);
  }
  flow_parse_state parse;
  if (!flow_parse_state_init(parse, parser)) return out_of_memory();
  if (option_outcome outcome = occurrences_apply(parser, parse, state);
      outcome.action != action_continue) {
    return outcome;
  }
  if (option_outcome outcome = flows_complete(state, parse.largest_flow_id);
      outcome.action != action_continue) {
    return outcome;
  }
  return flows_check(state);
}

int command_line_report(const controller_state& state, const option_outcome& outcome) {
  switch (outcome.action) {
    case action_continue:
      return -1;
    case action_print_usage:
      std::fputs(usage_text(program_name, state.settings.dump_prefix).c_str(), stdout);
      break;
    case action_print_socket_help:
      std::fputs(socket_help_text(program_name).c_str(), stdout);
      break;
    case action_print_traffic_help:
      std::fputs(traffic_help_text(program_name).c_str(), stdout);
      break;
    case action_print_version:
      print_version_text(stdout, program_name);
      break;
    case action_fail:
      print_diagnostic(diag_error, 0, "%s", outcome.message.c_str());
      if (outcome.usage_hint) print_usage_hint();
      break;
  }
  std::fflush(stdout);
  return option_outcome_exit_status(outcome);
}

void controller_read_command_line(controller_state& state, int argc, const char* const* argv) {
  const option_outcome outcome = command_line_read(state, argc, argv);
  const int status = command_line_report(state, outcome);
  if (status >= 0) std::exit(status);
}

}  // namespace tarnstock
