/*
 * Turns the command line into a filled controller_state or into an outcome that ends the program.
 * The words are first parsed as a whole against the option table; each occurrence then goes, by
 * its class, to the general, selector, flow or endpoint code, with flow_parse_state carrying the
 * current selection from one occurrence to the next. Only after the last occurrence are the flows
 * completed and then checked, because a later option can still change the number of flows or
 * either endpoint. Each stage hands back an option_outcome, and the first one that is not
 * action_continue ends the reading. Printing and exiting are left to the last two functions.
 */
#include "controller/command_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/diagnostics.h"
#include "common/option_parser.h"
#include "common/text_format.h"
#include "common/version_text.h"
#include "controller/flow_options.h"
#include "controller/general_options.h"
#include "controller/help_texts.h"

namespace tarnstock {

// --- outcomes ---------------------------------------------------------------

option_outcome option_stop(option_action action) { return option_outcome{action, {}, false}; }

// The message is formatted into the outcome at once, so arguments that point into the parser need
// to live only for this call.
option_outcome option_failure(bool usage_hint, const char* format, ...) {
  option_outcome outcome{action_fail, {}, usage_hint};
  va_list arguments;
  va_start(arguments, format);
  append_format_v(outcome.message, format, arguments);
  va_end(arguments);
  return outcome;
}

// The default branch covers the three help texts and the version. An action added to option_action
// lands there too and ends with 0 unless it gets a case of its own.
int option_outcome_exit_status(const option_outcome& outcome) {
  switch (outcome.action) {
    case action_continue:
      return -1;
    case action_fail:
      return 1;
    default:
      return 0;
  }
}

// --- the option table -------------------------------------------------------

namespace {

// -G excludes -A (group 1), -R (group 2) and -S (group 3) at one endpoint.
constexpr int32_t groups_a[] = {1, 0};
constexpr int32_t groups_r[] = {2, 0};
constexpr int32_t groups_s[] = {3, 0};
// -G shares one number with each of the other three, while those share none among themselves: "-A
// s -R s=1MB" is accepted, "-R s=1MB -G s=g:C:1" is a conflict.
constexpr int32_t groups_g[] = {1, 2, 3, 0};

// The option classes, short for the table.
constexpr int32_t general = option_class_general;
constexpr int32_t selector = option_class_flow_selector;
constexpr int32_t flow_wide = option_class_flow;
constexpr int32_t endpoint = option_class_flow_endpoint;

// An entry's class decides which branch of occurrences_apply handles it, so a new option needs
// both an entry here and code behind that class. A null long name leaves the option with its short
// form only.
const option_entry options[] = {
    {'c', "show-colon", argument_required, general, nullptr},
    {'e', "dump-prefix", argument_required, general, nullptr},
    {'h', "help", argument_optional, general, nullptr},
    {'i', "report-interval", argument_required, general, nullptr},
    {option_code_json, "json", argument_required, general, nullptr},
    {option_code_log_file, "log-file", argument_optional, general, nullptr},
    {'m', nullptr, argument_none, general, nullptr},
    {'n', "flows", argument_required, general, nullptr},
    {'o', nullptr, argument_none, general, nullptr},
    {'p', nullptr, argument_none, general, nullptr},
    {'q', "quiet", argument_none, general, nullptr},
    {'s', "tcp-stack", argument_required, general, nullptr},
    {'v', "version", argument_none, general, nullptr},
    {'w', nullptr, argument_none, general, nullptr},
    {'A', nullptr, argument_required, endpoint, groups_a},
    {'B', nullptr, argument_required, endpoint, nullptr},
    // -C takes the endpoint selector its usage line shows ("-C x").
    {'C', nullptr, argument_required, endpoint, nullptr},
    {'D', nullptr, argument_required, endpoint, nullptr},
    {'E', nullptr, argument_none, flow_wide, nullptr},
    {'F', nullptr, argument_required, selector, nullptr},
    {'G', nullptr, argument_required, endpoint, groups_g},
    {'H', nullptr, argument_required, endpoint, nullptr},
    {'I', nullptr, argument_none, flow_wide, nullptr},
    {'J', nullptr, argument_required, flow_wide, nullptr},
    {'L', nullptr, argument_none, flow_wide, nullptr},
    {'M', nullptr, argument_required, endpoint, nullptr},
    {'N', nullptr, argument_none, flow_wide, nullptr},
    {'O', nullptr, argument_required, endpoint, nullptr},
    {'P', nullptr, argument_required, endpoint, nullptr},
    {'Q', nullptr, argument_none, flow_wide, nullptr},
    {'R', nullptr, argument_required, endpoint, groups_r},
    {'S', nullptr, argument_required, endpoint, groups_s},
    {'T', nullptr, argument_required, endpoint, nullptr},
    {'U', nullptr, argument_required, endpoint, nullptr},
    {'W', nullptr, argument_required, endpoint, nullptr},
    {'Y', nullptr, argument_required, endpoint, nullptr},
    {0, nullptr, argument_none, general, nullptr},
};

}  // namespace

const option_entry* controller_option_table() { return options; }

// --- completion and checks --------------------------------------------------

namespace {

// Reading mirrors the other side's writing: with "-T d=5 -Y d=1" the source gets read_duration 5
// and read_delay 1. This must wait until the whole line is read, since a later -T or -Y would
// leave the copies stale.
void flow_complete(controller_flow& flow, control_registry& registry) {
  flow_params& source = flow.settings[endpoint_source];
  flow_params& destination = flow.settings[endpoint_destination];
  source.read_delay = destination.write_delay;
  source.read_duration = destination.write_duration;
  destination.read_delay = source.write_delay;
  destination.read_duration = source.write_duration;
  for (endpoint_info& info : flow.endpoint) {
    // The local target is asked for only when an endpoint has none yet. A test whose endpoints
    // were all given by -H therefore adds no local host to the registry.
    if (info.target == nullptr) info.target = &registry_local_target(registry);
  }
}

// A block size of 0 cannot be too big for any rate, and is not divided by;
// the daemon refuses block sizes below 40 on its own.
bool block_too_big_for_rate(const flow_params& settings) {
  // The quotient is below 1 when one block holds more than a second's worth of data. "-R s=1kb" is
  // 128 bytes per second, so a block of 1000 is too big, while a rate of 100 with a block of 100
  // gives 1 and passes.
  return settings.write_rate != 0 && settings.maximum_block_size != 0 &&
         settings.write_rate / settings.maximum_block_size < 1;
}

// The order of the checks decides which message a flow with several problems gets. Only values set
// by options are read here, not the read times that flow_complete copies.
option_outcome flow_check(const controller_flow& flow, int32_t id) {
  const flow_params& source = flow.settings[endpoint_source];
  const flow_params& destination = flow.settings[endpoint_destination];
  // Delays are compared only if the server writes at all, and equal delays pass: "-L -Y s=2 -Y d=2
  // -T d=5" is accepted, without "-Y d=2" it is refused.
  if (destination.write_duration > 0 && flow.late_connect &&
      source.write_delay > destination.write_delay) {
    return option_failure(
        false, "server flow %d starts earlier than client flow while late connecting", id);
  }
  if (source.write_delay > 0 && source.write_duration == 0) {
    return option_failure(false, "client flow %d has a delay but no runtime", id);
  }
  // The server's write duration is 0 by default, so "-Y d=1" without a -T for d ends here.
  if (destination.write_duration == 0 && destination.write_delay > 0) {
    return option_failure(false, "server flow %d has a delay but no runtime", id);
  }
  if (source.write_duration == 0 && destination.write_duration == 0) {
    return option_failure(false, "server and client flow have both zero runtime for flow %d", id);
  }
  for (const endpoint_role role : {endpoint_source, endpoint_destination}) {
    const flow_params& settings = flow.settings[role];
    // Whether a rate was given is judged by the kept text of -R, separately for each endpoint: "-C
    // d -R s=1MB" still fails for the destination.
    if (settings.flow_control != 0 && !flow.rate_text[role].has_value()) {
      return option_failure(false, "flow %d has flow control enabled but no rate", id);
    }
    if (block_too_big_for_rate(settings)) {
      return option_failure(false, "client block size for flow %u is too big for specified rate",
                            static_cast<unsigned>(id));
    }
  }
  return {};
}

}  // namespace

option_outcome flows_complete(controller_state& state, int32_t largest_flow_id) {
  const int32_t num_flows = state.settings.num_flows;
  // This can't be decided when -F is read, because -n may follow it. With 3 flows the ids 0 to 2
  // pass and 3 is refused, before anything is completed.
  if (largest_flow_id >= num_flows) {
    return option_failure(true, "must not specify option for non-existing flow");
  }
  try {
    // Slots from num_flows on may have been changed by "-F -1", but they are left uncompleted and
    // keep a null target if no -H reached them.
    for (int32_t id = 0; id < num_flows; ++id) {
      flow_complete(state.flows[static_cast<size_t>(id)], state.registry);
    }
  } catch (const std::bad_alloc&) {
    print_fatal(0, "could not allocate memory for flows rpc info");
  }
  return {};
}

option_outcome flows_check(const controller_state& state) {
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    if (option_outcome outcome = flow_check(state.flows[static_cast<size_t>(id)], id);
        outcome.action != action_continue) {
      return outcome;
    }
  }
  return {};
}

// --- the whole line ---------------------------------------------------------

namespace {

// Frees the parser on every way out of command_line_read.
struct parser_owner {
  option_parser parser;
  ~parser_owner() { option_parser_free(parser); }
};

// Shared by the parser, the flow parse state and the exclusion state, so all three failures read
// the same and come without the usage hint.
option_outcome out_of_memory() {
  return option_failure(false, "could not allocate memory for option parser");
}

option_outcome general_occurrence_apply(const option_parser& parser, int32_t i,
                                        exclusion_state& general_context, controller_state& state) {
  int32_t other = 0;
  // On a conflict, other receives the index of the earlier occurrence, which the message needs to
  // name both options. The context lives for the whole line, not for one flow selection.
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
  // Each occurrence takes effect before the next is looked at. "--version -n 0" therefore prints
  // the version, whereas "-n 0 -h" fails.
  for (int32_t i = 0; i < option_parser_count(parser); ++i) {
    option_outcome outcome;
    switch (option_parser_entry(parser, i)->option_class) {
      case option_class_general:
        outcome = general_occurrence_apply(parser, i, general_context, state);
        break;
      // The selector gets no state: it changes only parse, which the flow and endpoint options
      // after it consult.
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
    // Help and version actions stop the loop just as failures do. What earlier options wrote into
    // state stays there, which lets the usage text show a dump prefix set before -h.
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
  // A parser error anywhere in the line wins over every option, even a help option before it,
  // because nothing has been applied yet. The text passes through "%s" since it may quote the
  // user's words, percent signs included.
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
      // The message can contain user text, so it is an argument here and not the format.
      print_diagnostic(diag_error, 0, "%s", outcome.message.c_str());
      if (outcome.usage_hint) print_usage_hint();
      break;
  }
  // Standard output may be buffered, so the flush gets the text out before returning, also for
  // callers that don't exit afterwards.
  std::fflush(stdout);
  return option_outcome_exit_status(outcome);
}

void controller_read_command_line(controller_state& state, int argc, const char* const* argv) {
  const option_outcome outcome = command_line_read(state, argc, argv);
  const int status = command_line_report(state, outcome);
  // std::exit does not destroy automatic objects, but the parser is already freed by then, when
  // command_line_read returned.
  if (status >= 0) std::exit(status);
}

}  // namespace tarnstock
