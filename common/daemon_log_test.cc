#include "common/daemon_log.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/captured_output.h"
#include "common/timestamp.h"

namespace tarnstock {
namespace {

std::string capture_fd(int fd, const std::function<void()>& body) {
  return captured_output(fd, body);
}

// True for a "%F-%T" text such as 2021-03-04-17:05:09.
bool is_time_text(const std::string& text) {
  const std::string shape = "dddd-dd-dd-dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// The log type starts as closed once per process, so this runs in a fresh
// process of its own (the threadsafe style re-executes the test binary).
TEST(DaemonLogDeathTest, WritesNothingBeforeOpen) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool closed = log_current_type() == log_closed;
        std::fflush(stdout);                 // the test runner's own lines
        dup2(STDERR_FILENO, STDOUT_FILENO);  // output on either stream shows up
        log_write(LOG_ALERT, "must not appear %d", 1);
        std::exit(closed ? 0 : 2);
      },
      testing::ExitedWithCode(0), "^$");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(DaemonLog, StreamEntryIsTimestampBlankMessageNewline) {
  struct case_entry {
    log_type type;
    int fd;        // where the entry belongs
    int other_fd;  // which must stay silent
  };
  constexpr case_entry cases[] = {
      {log_stderr, STDERR_FILENO, STDOUT_FILENO},
      {log_stdout, STDOUT_FILENO, STDERR_FILENO},
  };
  const std::string message = " flow 7 has 3 %s\n";
  for (const auto& c : cases) {
    log_open(c.type);
    char before[time_text_size];
    char after[time_text_size];
    std::string written;
    const std::string other = capture_fd(c.other_fd, [&] {
      written = capture_fd(c.fd, [&] {
        time_now_text(before, sizeof before, false);
        log_write(LOG_CRIT, "flow %d has %d %%s", 7, 3);
        time_now_text(after, sizeof after, false);
      });
    });
    ASSERT_EQ(written.size(), 19 + message.size()) << c.type << ": " << written;
    const std::string stamp = written.substr(0, 19);
    EXPECT_TRUE(is_time_text(stamp)) << c.type << ": " << written;
    EXPECT_EQ(written.substr(19), message) << c.type;
    // The stamp is the local time of writing.
    EXPECT_GE(stamp, before) << c.type;
    EXPECT_LE(stamp, after) << c.type;
    EXPECT_EQ(other, "") << c.type;
  }
}

// A message's own newline at its end is the line end; every other control
// character, whatever argument brought it, shows escaped within the line.
TEST(DaemonLog, EntryIsOneLineWithControlCharactersEscaped) {
  struct escape_case {
    const char* format;
    const char* argument;
    const char* expected;  // after the stamp and its blank
  };
  constexpr escape_case cases[] = {
      {"pcap: failed to open dump file writing: %s", "/tmp/x\n2024-01-01-00:00:00 forged",
       "pcap: failed to open dump file writing: /tmp/x\\n2024-01-01-00:00:00 forged\n"},
      {"error in pcap_findalldevs: %s\n", "no devices", "error in pcap_findalldevs: no devices\n"},
      {"%s\n", "two line ends\n", "two line ends\\n\n"},
      {"%s", "tab\tcr\r esc\x1b[2J del\x7f", "tab\\tcr\\r esc\\x1b[2J del\\x7f\n"},
      {"%s", "back\\slash", "back\\\\slash\n"},
      {"%s", "", "\n"},
  };
  log_open(log_stderr);
  for (const auto& c : cases) {
    const std::string written =
        capture_fd(STDERR_FILENO, [&] { log_write(LOG_WARNING, c.format, c.argument); });
    ASSERT_GE(written.size(), 20u) << c.format << " " << c.argument;
    EXPECT_TRUE(is_time_text(written.substr(0, 19))) << written;
    EXPECT_EQ(written.substr(19), std::string(" ") + c.expected) << c.argument;
  }
}

// The entries of one warning that comes again and again, on a clock the
// test sets: the first reads as a plain entry, then at most one a second
// with the count of those left out, and the rest when its owner ends.
TEST(DaemonLog, RepeatedWarningIsWrittenOnceASecondWithItsCount) {
  struct step {
    double at;             // seconds from the start; NAN for the flush
    const char* expected;  // after the stamp and its blank; "" for none
  };
  const step steps[] = {
      {0.0, "write queue limit hit for flow 7\n"},
      {0.1, ""},
      {0.5, ""},
      {0.99, ""},
      {1.0, "write queue limit hit for flow 7 (repeated 3 times)\n"},
      {2.5, "write queue limit hit for flow 7\n"},  // nothing left out in between
      {2.6, ""},
      {NAN, "write queue limit hit for flow 7 (repeated once)\n"},
      {NAN, ""},                                     // told already
      {-5.0, "write queue limit hit for flow 7\n"},  // the clock stepped back
  };
  log_open(log_stderr);
  timestamp start;
  time_now(start);
  log_repeat state;
  for (const step& s : steps) {
    const std::string written = capture_fd(STDERR_FILENO, [&] {
      if (std::isnan(s.at)) {
        log_flush_repeated(state, LOG_WARNING, "write queue limit hit for flow %d", 7);
      } else {
        timestamp now = start;
        time_advance(now, s.at);
        log_write_repeated(state, now, LOG_WARNING, "write queue limit hit for flow %d", 7);
      }
    });
    const std::string expected = s.expected;
    if (expected.empty()) {
      EXPECT_EQ(written, "") << s.at;
    } else {
      ASSERT_GE(written.size(), 20u) << s.at;
      EXPECT_EQ(written.substr(19), " " + expected) << s.at;
    }
  }
}

}  // namespace
}  // namespace tarnstock
