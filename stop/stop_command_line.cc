/*
 * Turns the command line into a decision to run or exit, printing whatever text an exit calls for.
 * Parse errors are handled first, then options, then the check for an empty list. The parsed
 * addresses stay in the caller's parser, which the run reads afterwards.
 */
#include "stop/stop_command_line.h"

#include <cstdio>

#include "common/diagnostics.h"
#include "common/version_text.h"

namespace tarnstock {

namespace {

constexpr option_entry stop_options[] = {
    {'h', "help", argument_none, 0, nullptr},
    {'v', "version", argument_none, 0, nullptr},
    {0, nullptr, argument_none, 0, nullptr},
};

// Arguments: the program name, then the program name again for the example.
constexpr const char* usage_format =
    "Usage: %s [OPTION]... [ADDRESS]...\n"
    "Stop all flows on the daemons running at the given addresses.\n"
    "\n"
    "Mandatory arguments to long options are mandatory for short options too.\n"
    "  -h, --help     display this help and exit\n"
    "  -v, --version  print version information and exit\n"
    "\n"
    "Example:\n"
    "   %s localhost 192.0.2.1:5999 daemon.example.org\n";

}  // namespace

void stop_usage_print(const char* program) { std::printf(usage_format, program, program); }

stop_command stop_command_line_read(option_parser& parser, int argc, const char* const* argv) {
  if (!option_parser_parse(parser, argc, argv, stop_options, false)) {
    print_fatal(0, "could not allocate memory for option parser");
  }
  // Checked before any option is acted on, so a bad option beside -h gives the error and not the
  // help.
  if (const char* error = option_parser_error(parser); error != nullptr) {
    print_diagnostic(diag_error, 0, "%s", error);
    print_usage_hint();
    return stop_command_exit_failure;
  }
  // The parser places every option before the first address, so the first
  // option decides even when it was written after some addresses.
  const int32_t count = option_parser_count(parser);
  // With "localhost -v -h" the parser yields -v, -h, localhost, so the version is printed and -h
  // is never reached. Addresses fall to the default case and are left for the caller.
  for (int32_t i = 0; i < count; ++i) {
    switch (option_parser_code(parser, i)) {
      case 'v':
        print_version_text(stdout, program_name);
        return stop_command_exit_success;
      case 'h':
        stop_usage_print(program_name);
        return stop_command_exit_success;
      default:
        break;
    }
  }
  // Both options return inside the loop, so a nonzero count here consists of addresses alone.
  if (count == 0) {
    print_diagnostic(diag_error, 0, "no address given");
    print_usage_hint();
    return stop_command_exit_failure;
  }
  return stop_command_run;
}

}  // namespace tarnstock
