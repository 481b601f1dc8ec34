// The program name and the one-line warnings and errors that every program
// writes to standard error. A diagnostic reads "<program>: <label>: <message>"
// optionally followed by ": <system error text>". Fatal diagnostics end the
// process with exit status 1.
//
// Thread safety: print_diagnostic may be called from any thread; each line is
// written with one locked stream sequence. set_program_name is called once,
// first thing in main, before any thread exists.
#pragma once

namespace tarnstock {

enum diagnostic_level : int {
  diag_warning = 0,  // printed as "warning"; the program goes on
  diag_error = 1,    // printed as "error"; the program goes on
  diag_fatal = 2,    // printed as "error"; the process exits with status 1
};

// The last path component of argv[0]; "" until set_program_name runs. Points
// into argv[0] (or to a static text), which lives as long as the process.
extern const char* program_name;

// Sets program_name from argv[0]: the text after the last "/" (all of it when
// there is none). A missing argv[0] is reported as an error and the name
// becomes fallback; the program goes on.
void set_program_name(const char* argv0, const char* fallback = "tarnstock");

// Writes one diagnostic line to standard error and flushes it. error_number
// is a system error number whose text is appended, or 0 for none. Levels 2
// and above end the process with exit status 1 after printing; levels above
// 2 are labelled "unknown error".
void print_diagnostic(int level, int error_number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// print_diagnostic at diag_fatal, for call sites the compiler must know do
// not return.
[[noreturn]] void print_fatal(int error_number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes the hint that follows every command-line error to standard error:
// "Try '<program> -h' for more information".
void print_usage_hint();

}  // namespace tarnstock
