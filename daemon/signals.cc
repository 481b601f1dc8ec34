#include "daemon/signals.h"

#include <pthread.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/daemon_log.h"
#include "common/diagnostics.h"

namespace tarnstock {

namespace {

struct handled_signal {
  int number;
  const char* install_failure;
};

// The handled signals in the order their actions are installed.
constexpr handled_signal handled_signals[] = {
    {SIGHUP, "could not set handler for SIGUP"},    {SIGALRM, "could not set handler for SIGALRM"},
    {SIGCHLD, "could not set handler for SIGCHLD"}, {SIGINT, "could not set handler for SIGINT"},
    {SIGTERM, "could not set handler for SIGTERM"},
};

std::atomic<void (*)()> shutdown_hook{nullptr};

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const handled_signal& s : handled_signals) sigaddset(&set, s.number);
  return set;
}

// Installed so that no handled signal has the "ignore" disposition, which
// would discard it before sigwait sees it. The signals are blocked in every
// thread, so this never runs; if it did, doing nothing is async-signal-safe.
void unused_handler(int) {}

void reap_children() {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
    log_write(LOG_NOTICE, "child returned (status = %d)", status);
  }
}

[[noreturn]] void shut_down() {
  log_write(LOG_NOTICE, "caught SIGINT/SIGTERM, tear down daemon");
  if (void (*hook)() = shutdown_hook.load(); hook != nullptr) hook();
  log_close();
  std::fflush(nullptr);
  // _exit, not exit: the other threads keep running, and exit would destroy
  // static objects under their feet. Flows are deliberately not stopped.
  _exit(EXIT_SUCCESS);
}

void handle_signal(int number) {
  switch (number) {
    case SIGHUP:
      log_write(LOG_NOTICE, "caught SIGHUP. don't know what to do.");
      break;
    case SIGALRM:
      log_write(LOG_NOTICE, "caught SIGALRM, don't know what to do.");
      break;
    case SIGCHLD:
      reap_children();
      break;
    case SIGINT:
    case SIGTERM:
      shut_down();
    case SIGPIPE:
      break;
    default:
      log_write(LOG_ALERT, "caught signal %d, but don't remember intercepting it, aborting...",
                number);
      std::abort();
  }
}

void* signal_thread_main(void*) {
  const sigset_t set = handled_set();
  for (;;) {
    int number = 0;
    if (sigwait(&set, &number) == 0) handle_signal(number);
  }
}

}  // namespace

void install_signal_handling() {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) print_fatal(errno, "could not ignore SIGPIPE");

  // Block first, so that a signal arriving while the actions are installed
  // stays pending for the signal thread instead of reaching unused_handler.
  const sigset_t set = handled_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  struct sigaction action {};
  action.sa_handler = unused_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (const handled_signal& s : handled_signals) {
    if (sigaction(s.number, &action, nullptr) != 0) print_fatal(0, "%s", s.install_failure);
  }
}

void start_signal_thread() {
  pthread_t thread;
  if (int error = pthread_create(&thread, nullptr, signal_thread_main, nullptr); error != 0) {
    print_fatal(error, "could not start thread");
  }
  pthread_detach(thread);  // runs until the process ends
}

void set_shutdown_hook(void (*hook)()) { shutdown_hook = hook; }

}  // namespace tarnstock
