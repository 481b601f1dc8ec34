#include "common/daemon_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>

#include "common/timestamp.h"

namespace tarnstock {

namespace {

// Read by every thread that logs; written only at start-up and shut-down.
std::atomic<log_type> current_type{log_closed};

void write_stream_entry(FILE* stream, const char* format, va_list arguments) {
  char now[time_text_size];
  time_now_text(now, sizeof now, false);
  flockfile(stream);
  std::fprintf(stream, "%s ", now);
  std::vfprintf(stream, format, arguments);
  std::fputc('\n', stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

void log_open(log_type type) {
  if (type == log_syslog) openlog("tarnstockd", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
  current_type = type;
}

void log_close() {
  if (current_type == log_syslog) closelog();
}

log_type log_current_type() { return current_type; }

void log_write(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_write_v(priority, format, arguments);
  va_end(arguments);
}

void log_write_v(int priority, const char* format, va_list arguments) {
  switch (current_type.load()) {
    case log_stderr:
      write_stream_entry(stderr, format, arguments);
      break;
    case log_stdout:
      write_stream_entry(stdout, format, arguments);
      break;
    case log_syslog:
      vsyslog(priority, format, arguments);
      break;
    case log_closed:
      break;
  }
}

}  // namespace tarnstock
