/*
 * Checks the diagnostic lines by comparing the whole text written to standard error with a
 * literal, so wording, order and the final newline are all pinned. Lines from calls that return
 * are captured in the test process; calls that end the process run inside EXPECT_EXIT, which
 * checks a child's status and output. The program name is shared global state, so each test sets
 * it before relying on it.
 */
#include "common/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/captured_output.h"

namespace tarnstock {
namespace {

std::string capture_stderr(const std::function<void()>& body) {
  return captured_output(STDERR_FILENO, body);
}

TEST(Diagnostics, SetProgramNameKeepsTheLastPathComponent) {
  struct case_entry {
    const char* argv0;
    const char* name;
  };
  // A path ending in a slash has nothing after its last slash, so "build/bin/" gives an empty
  // name, not "bin".
  constexpr case_entry cases[] = {
      {"/usr/local/bin/tarnstockd", "tarnstockd"},
      {"./tarnstock-stop", "tarnstock-stop"},
      {"tarnstock", "tarnstock"},
      {"build/bin/", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    // program_name points into this argument and outlives the loop, which is sound because string
    // literals last as long as the process.
    set_program_name(c.argv0);
    EXPECT_STREQ(program_name, c.name) << c.argv0;
  }
}

TEST(Diagnostics, MissingArgv0IsReportedAndTheProgramGoesOn) {
  // The fallback is stored before the error is printed, so the message already starts with
  // "tarnstockd".
  const std::string written = capture_stderr([] { set_program_name(nullptr, "tarnstockd"); });
  EXPECT_EQ(written, "tarnstockd: error: a NULL argv[0] was passed through an exec system call\n");
  EXPECT_STREQ(program_name, "tarnstockd");
}

TEST(Diagnostics, NonFatalLevelsPrintOneLineAndReturn) {
  struct case_entry {
    int level;
    int error_number;
    const char* line;
  };
  // Error number 0 adds no suffix, while 100000 and -3 have no system text and get the "unknown
  // system error" wording.
  const case_entry cases[] = {
      {diag_warning, 2, "tarnstock: warning: could not open x: No such file or directory\n"},
      {diag_error, 0, "tarnstock: error: could not open x\n"},
      {diag_error, 100000, "tarnstock: error: could not open x: unknown system error\n"},
      {diag_warning, -3, "tarnstock: warning: could not open x: unknown system error\n"},
  };
  set_program_name("/bin/tarnstock");
  for (const auto& c : cases) {
    const std::string written = capture_stderr(
        [&] { print_diagnostic(c.level, c.error_number, "could not %s %c", "open", 'x'); });
    EXPECT_EQ(written, c.line) << c.level << " " << c.error_number;
  }
}

TEST(Diagnostics, UsageHintNamesTheProgram) {
  set_program_name("/bin/tarnstock-stop");
  EXPECT_EQ(capture_stderr(print_usage_hint), "Try 'tarnstock-stop -h' for more information\n");
}

TEST(DiagnosticsDeathTest, FatalLevelsExitWithStatusOne) {
  struct case_entry {
    int level;
    const char* pattern;
  };
  // Levels outside 0 to 2 are fatal on both sides: 3 and 42 pass the diag_fatal bound, and -1 lies
  // below diag_warning.
  constexpr case_entry cases[] = {
      {diag_fatal, "^tarnstock-stop: error: could not allocate memory for RPC URL\n$"},
      {3, "^tarnstock-stop: unknown error: could not allocate memory for RPC URL\n$"},
      {42, "^tarnstock-stop: unknown error: could not allocate memory for RPC URL\n$"},
      {-1, "^tarnstock-stop: unknown error: could not allocate memory for RPC URL\n$"},
  };
  set_program_name("tarnstock-stop");
  for (const auto& c : cases) {
    EXPECT_EXIT(print_diagnostic(c.level, 0, "could not allocate memory for RPC URL"),
                testing::ExitedWithCode(1), c.pattern)
        << c.level;
  }
}

TEST(DiagnosticsDeathTest, PrintFatalAppendsTheSystemText) {
  set_program_name("tarnstockd");
  EXPECT_EXIT(print_fatal(12, "could not create %s", "worker"), testing::ExitedWithCode(1),
              "^tarnstockd: error: could not create worker: Cannot allocate memory\n$");
}

}  // namespace
}  // namespace tarnstock
