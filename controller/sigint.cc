#include "controller/sigint.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/diagnostics.h"

namespace tarnstock {

namespace {

// The diagnostic line of the first SIGINT, written piece by piece: stdio is
// not async-signal-safe. The message ends with a blank and a line end of its
// own, so an empty line follows it.
constexpr const char* sigint_label = ": warning: ";
constexpr const char* sigint_message =
    "caught SIGINT, trying to gracefully close flows. Press CTRL+C again to force termination "
    "\n\n";

void write_all(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nothing more can be done from a handler
    text += written;
    left -= static_cast<size_t>(written);
  }
}

void on_sigint(int) {
  if (stop_requested.load()) _exit(EXIT_FAILURE);
  const int saved_errno = errno;
  write_all(program_name);
  write_all(sigint_label);
  write_all(sigint_message);
  stop_requested.store(true);
  errno = saved_errno;
}

}  // namespace

bool sigint_install() {
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

bool sigpipe_ignore() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGPIPE, &action, nullptr) == 0;
}

}  // namespace tarnstock
