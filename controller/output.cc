#include "controller/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/diagnostics.h"
#include "common/text_format.h"
#include "common/timestamp.h"
#include "controller/sigint.h"

namespace tarnstock {

namespace {

// Set once standard output has no reader; the controller is single-threaded.
bool screen_closed = false;

// true when the whole text was written and flushed.
bool write_text(FILE* stream, const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

void write_screen(const std::string& text) {
  if (screen_closed) return;
  errno = 0;
  if (write_text(stdout, text) || errno != EPIPE) return;
  screen_closed = true;
  print_diagnostic(diag_error, EPIPE, "could not write to standard output");
  stop_requested.store(true);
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
  FILE* file = settings.log_file.release();
  if (file == nullptr || std::fclose(file) == 0) return true;
  error.clear();
  append_format(error, "could not close logfile '%s'",
                settings.log_path.has_value() ? settings.log_path->c_str() : "");
  return false;
}

void write_output(const run_settings& settings, const char* format, ...) {
  std::string text;
  va_list arguments;
  va_start(arguments, format);
  append_format_v(text, format, arguments);
  va_end(arguments);
  if (settings.print_to_screen) write_screen(text);
  if (settings.write_log_file && settings.log_file != nullptr) {
    write_text(settings.log_file.get(), text);
  }
}

bool screen_output_closed() { return screen_closed; }

}  // namespace tarnstock
