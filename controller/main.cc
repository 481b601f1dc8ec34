// tarnstock, the controller: start-up in a fixed order (signal handling, the
// XML-RPC client's library, defaults and random seeds, the command line, the
// log file and the JSON output, the client), then the test run.
#include <memory>
#include <string>

#include "common/diagnostics.h"
#include "common/rpc_client.h"
#include "controller/command_line.h"
#include "controller/controller_state.h"
#include "controller/json_output.h"
#include "controller/output.h"
#include "controller/run.h"
#include "controller/sigint.h"

int main(int argc, char** argv) {
  using namespace tarnstock;
  if (!sigint_install()) print_fatal(0, "could not set handler for SIGINT");
  if (!sigpipe_ignore()) print_fatal(0, "could not ignore SIGPIPE");

  const rpc_client_library library;
  if (!library.ready()) print_fatal(0, "%s", library.error().c_str());
  auto state = std::make_unique<controller_state>();

  set_program_name(argv[0], "tarnstock");

  controller_state_set_defaults(*state);
  if (int error = controller_state_read_seeds(*state); error != 0) {
    print_fatal(error, "read /dev/urandom failed");
  }

  controller_read_command_line(*state, argc, argv);

  if (state->settings.write_log_file) {
    std::string error;
    if (!log_file_open(state->settings, program_name, error)) print_fatal(0, "%s", error.c_str());
  }

  if (std::string error; !json_output_open(state->settings, error)) {
    print_fatal(0, "%s", error.c_str());
  }

  rpc_client client;
  if (!rpc_client_create(client, library)) print_fatal(0, "%s", client.error.c_str());

  return controller_run(*state, client);
}
