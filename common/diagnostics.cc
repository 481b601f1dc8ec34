#include "common/diagnostics.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/system_error_text.h"

namespace tarnstock {

const char* program_name = "";

namespace {

const char* level_label(int level) {
  switch (level) {
    case diag_warning:
      return "warning";
    case diag_error:
    case diag_fatal:
      return "error";
    default:
      return "unknown error";
  }
}

// Writes the whole line under the stream's lock so that lines from several
// threads never interleave.
void write_diagnostic(int level, int error_number, const char* format, va_list arguments) {
  flockfile(stderr);
  std::fprintf(stderr, "%s: %s: ", program_name, level_label(level));
  std::vfprintf(stderr, format, arguments);
  if (error_number != 0) {
    // A number without a text of the system's gets the project's wording.
    char buffer[256];
    const char* text = system_error_text(error_number, buffer, sizeof buffer);
    if (text == nullptr) text = "unknown system error";
    std::fprintf(stderr, ": %s", text);
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

// Ends the process after a fatal diagnostic. In the daemon other threads
// run on, and exit() would destroy static objects under their feet; the
// streams are flushed and the process leaves at once instead.
[[noreturn]] void exit_after_fatal() {
  std::fflush(nullptr);
  _exit(EXIT_FAILURE);
}

}  // namespace

void set_program_name(const char* argv0, const char* fallback) {
  if (argv0 == nullptr) {
    program_name = fallback;
    print_diagnostic(diag_error, 0, "a NULL argv[0] was passed through an exec system call");
    return;
  }
  const char* slash = std::strrchr(argv0, '/');
  program_name = slash != nullptr ? slash + 1 : argv0;
}

void print_diagnostic(int level, int error_number, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_diagnostic(level, error_number, format, arguments);
  va_end(arguments);
  if (level >= diag_fatal || level < diag_warning) exit_after_fatal();
}

void print_fatal(int error_number, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_diagnostic(diag_fatal, error_number, format, arguments);
  va_end(arguments);
  exit_after_fatal();
}

void print_usage_hint() {
  std::fprintf(stderr, "Try '%s -h' for more information\n", program_name);
  std::fflush(stderr);
}

}  // namespace tarnstock
