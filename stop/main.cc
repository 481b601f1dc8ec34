// tarnstock-stop: tells the daemons at the given addresses to stop all
// their flows.
#include "common/diagnostics.h"
#include "stop/stop_tool.h"

int main(int argc, char** argv) {
  tarnstock::set_program_name(argc > 0 ? argv[0] : nullptr, "tarnstock-stop");
  return tarnstock::stop_tool_run(argc, argv);
}
