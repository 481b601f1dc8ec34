#include "stop/stop_sigint.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnstock {

std::atomic<bool> call_abandon_requested{false};

namespace {

// Whether a SIGINT came before; only the handler reads and writes it.
volatile sig_atomic_t interrupted_before = 0;

void on_sigint(int) {
  if (interrupted_before != 0) _exit(EXIT_FAILURE);
  interrupted_before = 1;
  call_abandon_requested.store(true);
}

}  // namespace

bool stop_sigint_install() {
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace tarnstock
