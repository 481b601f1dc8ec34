// tarnstockd, the test daemon: start-up in a fixed order, then the XML-RPC
// server on the main thread for the rest of the process's life.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "common/option_parser.h"
#include "daemon/capture.h"
#include "daemon/command_line.h"
#include "daemon/cpu_binding.h"
#include "daemon/daemon_settings.h"
#include "daemon/rpc_server.h"
#include "daemon/signals.h"
#include "daemon/worker_pool.h"
#include "daemon/worker_timing.h"

namespace {

using namespace tarnstock;

void detach() {
  if (daemon(0, 0) != 0) print_fatal(errno, "daemon() failed");
  log_write(LOG_NOTICE, "tarnstockd daemonized");
}

// Binds the calling (main) thread to one CPU; threads created later inherit
// the binding. A failure is only logged.
void bind_to_cpu(int cpu) {
  if (cpu_bind_calling_thread(cpu) != 0) {
    log_write(LOG_WARNING, "failed to bind %s (PID %d) to CPU core %i", program_name,
              static_cast<int>(getpid()), cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  set_program_name(argv[0], "tarnstockd");
  install_signal_handling();

  option_parser parser;
  daemon_read_command_line(argc, argv, parser, daemon_config);
  daemon_check_dump_directory(daemon_config);
  daemon_check_cpu_number(daemon_config);
  worker_timing_check(daemon_config.realtime);

  log_open(daemon_config.foreground ? log_stderr : log_syslog);
  worker_pool_init(daemon_workers(), static_cast<size_t>(daemon_worker_count(daemon_config)));
  capture_discover_devices();

  unique_registry registry = rpc_create_registry();
  unique_fd rpc_socket = rpc_bind_socket(daemon_config);

  if (!daemon_config.foreground) detach();
  if (daemon_config.cpu_given) bind_to_cpu(daemon_config.cpu);
  start_signal_thread();
  worker_pool_start(daemon_workers());

  rpc_run_server(registry.get(), std::move(rpc_socket), daemon_config);
}
