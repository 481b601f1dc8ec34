#include "stop/stop_tool.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/diagnostics.h"
#include "common/rpc_client.h"
#include "stop/daemon_call.h"
#include "stop/stop_command_line.h"
#include "stop/stop_sigint.h"
#include "stop/stop_target.h"

namespace tarnstock {

namespace {

// The tool's client, or why there is none: a failed set-up is reported for
// every address, which is still announced.
struct stop_client {
  rpc_client client;
  bool ready = false;
  std::string setup_error;
  long time_limit_ms = daemon_call_time_limit_ms;  // of each call
};

void stop_address(stop_client& stop, const char* address) {
  const stop_target target = stop_target_from_address(address);
  if (!target.host_valid) {
    print_diagnostic(diag_error, 0, "invalid IPv6 address '%s' for RPC", target.host.c_str());
  }
  if (!target.port_valid) print_diagnostic(diag_error, 0, "invalid port for RPC");
  if (target.url.empty()) print_fatal(0, "could not allocate memory for RPC URL");

  std::printf("Stopping all flows on %s\n", target.url.c_str());
  // Flushed before the call so that the line comes before any warning about
  // it, also when standard output is a pipe.
  std::fflush(stdout);

  if (!stop.ready) {
    print_diagnostic(diag_warning, 0, "could not stop flows on %s: %s", target.url.c_str(),
                     stop.setup_error.c_str());
    return;
  }
  const rpc_outcome outcome =
      daemon_call_stop_all(stop.client, target.url.c_str(), stop.time_limit_ms);
  if (outcome.kind == rpc_outcome_abandoned) {
    print_diagnostic(diag_warning, 0, "could not stop flows on %s: call abandoned on SIGINT",
                     target.url.c_str());
  } else if (outcome.kind == rpc_outcome_fault) {
    print_diagnostic(diag_warning, 0, "could not stop flows on %s: %s (%d)", target.url.c_str(),
                     outcome.fault_text.c_str(), outcome.fault_code);
  }
}

int run_parsed(option_parser& parser, int argc, const char* const* argv) {
  switch (stop_command_line_read(parser, argc, argv)) {
    case stop_command_exit_success:
      return EXIT_SUCCESS;
    case stop_command_exit_failure:
      return EXIT_FAILURE;
    case stop_command_run:
      break;
  }
  if (!stop_sigint_install()) print_fatal(0, "could not set handler for SIGINT");
  const rpc_client_library library;
  stop_client stop;
  stop.setup_error = library.error();
  stop.ready = library.ready() && rpc_client_create(stop.client, stop.setup_error);
  stop.time_limit_ms = daemon_call_time_limit_from_environment();
  const int32_t count = option_parser_count(parser);
  for (int32_t i = 0; i < count; ++i) stop_address(stop, option_parser_argument(parser, i));
  return EXIT_SUCCESS;
}

}  // namespace

int stop_tool_run(int argc, const char* const* argv) {
  option_parser parser;
  const int status = run_parsed(parser, argc, argv);
  option_parser_free(parser);
  return status;
}

}  // namespace tarnstock
