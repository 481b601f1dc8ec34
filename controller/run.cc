#include "controller/run.h"

namespace tarnstock {

// Discovery, preparation, polling and the final report are still to come;
// for now the run ends as soon as it starts.
int controller_run(controller_state& /*state*/, xmlrpc_env* /*env*/, unique_client client) {
  client.reset();
  return 0;
}

}  // namespace tarnstock
