#include "daemon/stranger_log.h"

#include <syslog.h>

#include <mutex>

#include "common/daemon_log.h"

namespace tarnstock {

namespace {

using log_clock = std::chrono::steady_clock;

struct stranger_log_state {
  std::mutex lock;
  log_clock::time_point period_start;
  unsigned written = 0;     // lines in this period
  unsigned suppressed = 0;  // lines left out since the last one written
};

stranger_log_state state;

// Whether a line may go out now; on true, suppressed_before holds the lines
// left out before it.
bool take_line(unsigned& suppressed_before) {
  std::lock_guard<std::mutex> guard(state.lock);
  const log_clock::time_point now = log_clock::now();
  if (now - state.period_start >= stranger_log_period) {
    state.period_start = now;
    state.written = 0;
  }
  if (state.written == stranger_log_burst) {
    ++state.suppressed;
    return false;
  }
  ++state.written;
  suppressed_before = state.suppressed;
  state.suppressed = 0;
  return true;
}

}  // namespace

void stranger_log(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  stranger_log_v(priority, format, arguments);
  va_end(arguments);
}

void stranger_log_v(int priority, const char* format, va_list arguments) {
  unsigned suppressed = 0;
  if (!take_line(suppressed)) return;
  if (suppressed != 0) {
    log_write(LOG_NOTICE, "%u further messages about control connections were not logged",
              suppressed);
  }
  log_write_v(priority, format, arguments);
}

}  // namespace tarnstock
