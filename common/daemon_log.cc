#include "common/daemon_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "common/text_escape.h"
#include "common/text_format.h"
#include "common/timestamp.h"

namespace tarnstock {

namespace {

// Read by every thread that logs; written only at start-up and shut-down.
std::atomic<log_type> current_type{log_closed};

// Written instead of an entry whose text could not be built.
constexpr const char* lost_entry_text = "log entry lost: out of memory";

// The entry's final text: formatted, a single trailing newline dropped (it is
// the line end, which the log adds itself), and the rest escaped, so that no
// part of it, such as a dump prefix or a fault text from the network, can
// end the line or forge another.
std::string entry_text(const char* format, va_list arguments) {
  std::string message;
  append_format_v(message, format, arguments);  // a failed formatting leaves it empty
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return text_escape(message);
}

void write_stream_entry(FILE* stream, const char* line) {
  char now[time_text_size];
  time_now_text(now, sizeof now, false);
  flockfile(stream);
  std::fprintf(stream, "%s %s\n", now, line);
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
  const log_type type = current_type.load();
  if (type == log_closed) return;
  // Callers include the XML-RPC library's callbacks: nothing may throw.
  const char* line = lost_entry_text;
  std::string text;
  try {
    text = entry_text(format, arguments);
    line = text.c_str();
  } catch (const std::bad_alloc&) {
  }
  switch (type) {
    case log_stderr:
      write_stream_entry(stderr, line);
      break;
    case log_stdout:
      write_stream_entry(stdout, line);
      break;
    case log_syslog:
      syslog(priority, "%s", line);
      break;
    case log_closed:
      break;
  }
}

}  // namespace tarnstock
