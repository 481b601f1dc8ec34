#include "controller/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/diagnostics.h"
#include "common/text_format.h"
#include "common/timestamp.h"
#include "controller/stop_requested.h"

namespace tarnstock {

namespace {

// Set once standard output has no reader. Atomic because run.cc asks for it
// apart from the writers' lock.
std::atomic<bool> screen_closed{false};

// true when all of text reached descriptor fd; false with errno set
// otherwise. A signal (SIGINT has no SA_RESTART) can cut a write short or
// make it fail with EINTR; the rest is written then.
bool write_all(int fd, const std::string& text) {
  const char* next = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

// The stream's descriptor is written directly, one write for the whole
// text where stdio would cut it into pieces of its buffer's size; anything
// another writer left in the stream's own buffer goes first.
bool write_stream(FILE* stream, const std::string& text) {
  return std::fflush(stream) == 0 && write_all(fileno(stream), text);
}

void write_screen(const std::string& text) {
  if (screen_closed.load()) return;
  errno = 0;
  if (write_stream(stdout, text) || errno != EPIPE) return;
  screen_closed.store(true);
  print_diagnostic(diag_error, EPIPE, "could not write to standard output");
  stop_requested.store(true);
}

// Writes the waiting JSON Lines to their destination. A failed write to a
// file is reported once and ends the stream, so that a full disk costs one
// message, not one a reporting interval.
void json_flush(json_stream& json) {
  std::string& lines = json.buffer;
  if (lines.empty()) return;
  if (json.to_screen) {
    write_screen(lines);
  } else if (json.file != nullptr && !json.failed) {
    errno = 0;
    if (!write_stream(json.file.get(), lines)) {
      json.failed = true;
      print_diagnostic(diag_error, errno, "could not write JSON output to '%s'",
                       json.path.value_or("").c_str());
    }
  }
  lines.clear();
}

}  // namespace

std::string log_file_default_name(const char* program, const char* time_text) {
  std::string name;
  append_format(name, "%s-%s.log", program, time_text);
  return name;
}

bool log_file_open(run_settings& settings, const char* program, std::string& error) {
  if (!settings.log_path.has_value()) {
    settings.log_path = log_file_default_name(program, time_now_text_static(false));
  }
  const char* path = settings.log_path->c_str();
  if (!settings.overwrite_log && access(path, R_OK) == 0) {
    error = "log file exists";
    return false;
  }
  settings.log_file.reset(std::fopen(path, "w"));
  if (settings.log_file == nullptr) {
    error.clear();
    append_format(error, "could not open logfile '%s'", path);
    return false;
  }
  return true;
}

bool log_file_close(run_settings& settings, std::string& error) {
  output_flush(settings);
  FILE* file = settings.log_file.release();
  if (file == nullptr || std::fclose(file) == 0) return true;
  error.clear();
  append_format(error, "could not close logfile '%s'",
                settings.log_path.has_value() ? settings.log_path->c_str() : "");
  return false;
}

void write_output(run_settings& settings, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  append_format_v(settings.output_buffer, format, arguments);  // unchanged on failure
  va_end(arguments);
  output_flush(settings);
}

void output_flush(run_settings& settings) {
  std::string& text = settings.output_buffer;
  if (!text.empty()) {
    // With --json=- standard output carries the JSON Lines alone.
    if (settings.print_to_screen && !settings.json.to_screen) write_screen(text);
    if (settings.write_log_file && settings.log_file != nullptr) {
      write_stream(settings.log_file.get(), text);
    }
    text.clear();  // keeps its capacity for the next batch
  }
  json_flush(settings.json);
}

void output_lines_added(run_settings& settings) {
  const size_t waiting = settings.output_buffer.size() + settings.json.buffer.size();
  if (!settings.output_batch_open || waiting >= output_buffer_limit) output_flush(settings);
}

output_batch::output_batch(run_settings& settings)
    : settings_(settings), outer_(!settings.output_batch_open) {
  settings_.output_batch_open = true;
}

output_batch::~output_batch() {
  if (!outer_) return;
  settings_.output_batch_open = false;
  output_flush(settings_);
}

bool screen_output_closed() { return screen_closed.load(); }

}  // namespace tarnstock
