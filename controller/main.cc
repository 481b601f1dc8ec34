// tarnstock, the controller: start-up in a fixed order (signal handling, the
// XML-RPC library, defaults and random seeds, the command line, the log
// file, the client), then the test run.
#include <xmlrpc-c/base.h>

#include <memory>
#include <string>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "controller/command_line.h"
#include "controller/controller_state.h"
#include "controller/output.h"
#include "controller/rpc_client.h"
#include "controller/run.h"
#include "controller/sigint.h"

namespace {

using namespace tarnstock;

[[noreturn]] void fatal_fault(const xmlrpc_env& env) {
  print_fatal(0, "XML-RPC Fault: %s (%d)", fault_text(env).c_str(), env.fault_code);
}

}  // namespace

int main(int argc, char** argv) {
  if (!sigint_install()) print_fatal(0, "could not set handler for SIGINT");

  xmlrpc_env env;
  xmlrpc_env_init(&env);
  rpc_client_library_setup(&env);
  if (env.fault_occurred) fatal_fault(env);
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

  unique_client client = rpc_client_create(&env);
  if (client == nullptr) fatal_fault(env);

  const int status = controller_run(*state, &env, std::move(client));
  rpc_client_library_teardown();
  xmlrpc_env_clean(&env);
  return status;
}
