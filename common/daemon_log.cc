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

// Writes the formatted entry with the count of left_out occurrences after
// it, or plainly when there are none.
void write_counted(int priority, uint64_t left_out, const char* format, va_list arguments) {
  if (left_out == 0) {
    log_write_v(priority, format, arguments);
    return;
  }
  try {
    std::string message;
    append_format_v(message, format, arguments);
    if (left_out == 1) {
      log_write(priority, "%s (repeated once)", message.c_str());
    } else {
      log_write(priority, "%s (repeated %llu times)", message.c_str(),
                static_cast<unsigned long long>(left_out));
    }
  } catch (const std::bad_alloc&) {
    log_write(priority, "%s", lost_entry_text);
  }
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

void log_write_repeated(log_repeat& state, const timestamp& now, int priority, const char* format,
                        ...) {
  constexpr double repeat_interval = 1.0;  // seconds between two entries, at least
  if (!time_is_zero(state.last)) {
    const double since = seconds_between(state.last, now);
    if (since >= 0 && since < repeat_interval) {
      ++state.left_out;
      return;
    }
  }
  va_list arguments;
  va_start(arguments, format);
  write_counted(priority, state.left_out, format, arguments);
  va_end(arguments);
  state.last = now;
  state.left_out = 0;
}

void log_flush_repeated(log_repeat& state, int priority, const char* format, ...) {
  if (state.left_out == 0) return;
  va_list arguments;
  va_start(arguments, format);
  write_counted(priority, state.left_out, format, arguments);
  va_end(arguments);
  state.left_out = 0;
}

}  // namespace tarnstock
