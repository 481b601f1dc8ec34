/*
 * Applies one general option at a time to the run settings and the report columns, choosing the
 * action by the option's code. Values are checked before they are stored, so a refused number or
 * word leaves the earlier setting in place; the column list is the exception, as it changes the
 * table while it is being read. Help and version requests change nothing and come back as stop
 * actions for the caller to carry out.
 */
#include "controller/general_options.h"

#include <cstring>
#include <string_view>

#include "common/protocol.h"
#include "controller/command_line.h"
#include "controller/flow_table.h"
#include "controller/number_reading.h"

namespace tarnstock {

namespace {

// -c: hides every column but the flow column, then shows each listed group.
option_outcome show_columns(std::string_view types, report_table& columns) {
  // Hiding comes first, so a later -c replaces the choice of an earlier one instead of adding to
  // it. If a group is then refused, the columns stay hidden apart from the groups already shown.
  for (int32_t id = column_begin; id < report_column_count; ++id) {
    columns.columns[static_cast<size_t>(id)].visible = false;
  }
  while (true) {
    const size_t comma = types.find(',');
    // An empty entry, as in "a,,b", reaches this call as an empty name.
    if (!report_table_show_group(columns, types.substr(0, comma))) {
      return option_failure(true, "malformed option '-c'");
    }
    if (comma == std::string_view::npos) return {};
    types.remove_prefix(comma + 1);
  }
}

option_outcome show_help(const char* what, const char* display_name) {
  // An empty argument asks for the general usage text; the two words below choose a special help
  // page, and other words are an error.
  if (what[0] == '\0') return option_stop(action_print_usage);
  if (std::strcmp(what, "socket") == 0) return option_stop(action_print_socket_help);
  if (std::strcmp(what, "traffic") == 0) return option_stop(action_print_traffic_help);
  return option_failure(true, "invalid argument '%s' for %s", what, display_name);
}

option_outcome set_reporting_interval(const char* text, const char* display_name,
                                      run_settings& settings) {
  double interval = 0;
  // Zero is refused here because endpoint_call_settings sends an interval of 0 to mean final
  // reports only.
  if (!read_finite_double(text, interval) || interval <= 0) {
    return option_failure(true, "option %s needs a positive number (in seconds)", display_name);
  }
  settings.reporting_interval = interval;
  return {};
}

// Read wider than the 16-bit field, so that 70000 fails instead of wrapping.
option_outcome set_num_flows(const char* text, const char* display_name, run_settings& settings) {
  long flows = 0;
  if (!read_long(text, flows) || flows < 1 || flows > max_test_flows) {
    return option_failure(true, "option %s (number of flows) must be within [1..%d]", display_name,
                          max_test_flows);
  }
  // The range check above makes this cast lossless, as 2048 fits in 16 bits.
  settings.num_flows = static_cast<uint16_t>(flows);
  return {};
}

option_outcome set_stack_unit(const char* text, const char* display_name, run_settings& settings) {
  // The whole word must match, in lower case.
  if (std::strcmp(text, "segment") == 0) {
    settings.stack_unit = stack_unit_segment;
  } else if (std::strcmp(text, "byte") == 0) {
    settings.stack_unit = stack_unit_byte;
  } else {
    return option_failure(true, "invalid argument '%s' for option %s", text, display_name);
  }
  return {};
}

// --json=FILE; "-" sends the JSON Lines to standard output in place of the
// table. The parser refuses an empty FILE.
option_outcome set_json_path(const char* text, run_settings& settings) {
  settings.json.path = text;
  settings.json.to_screen = std::strcmp(text, "-") == 0;
  return {};
}

}  // namespace

option_outcome general_option_apply(const option_parser& parser, int32_t i,
                                    controller_state& state) {
  run_settings& settings = state.settings;
  const char* argument = option_parser_argument(parser, i);
  const char* display_name = option_parser_display_name(parser, i);
  switch (option_parser_code(parser, i)) {
    case 'c':
      return show_columns(argument, state.columns);
    case 'e':
      // The prefix travels to the daemons in every add_flow_ call.
      if (!protocol_text_valid(argument)) {
        return option_failure(true,
                              "option %s: dump prefix must be UTF-8 text without control "
                              "characters",
                              display_name);
      }
      settings.dump_prefix = argument;
      return {};
    case 'h':
      return show_help(argument, display_name);
    case 'i':
      return set_reporting_interval(argument, display_name, settings);
    case option_code_json:
      return set_json_path(argument, settings);
    case option_code_log_file:
      settings.write_log_file = true;
      // Without a file name the log is still switched on and log_path keeps its current value,
      // which makes the option equal to -w.
      if (argument[0] != '\0') settings.log_path = argument;
      return {};
    case 'm':
      // The flag and the column unit are set together so that the settings and the table agree on
      // the throughput unit.
      settings.throughput_mib = true;
      change_column_unit(state.columns, column_throughput, unit_mebibytes_per_second);
      return {};
    case 'n':
      return set_num_flows(argument, display_name, settings);
    case 'o':
      settings.overwrite_log = true;
      return {};
    case 'p':
      settings.show_symbolic = false;
      return {};
    case 'q':
      settings.print_to_screen = false;
      return {};
    case 's':
      return set_stack_unit(argument, display_name, settings);
    case 'v':
      return option_stop(action_print_version);
    case 'w':
      settings.write_log_file = true;
      return {};
    // Code 0 marks a word that is not an option; the word itself is in argument, so the message
    // quotes that and not the display name.
    case 0:
      return option_failure(true, "invalid argument: %s", argument);
    // Reached only by a code that has no case above, such as one newly added to the parser's table
    // but not here.
    default:
      return option_failure(true, "uncaught option: %s", display_name);
  }
}

}  // namespace tarnstock
