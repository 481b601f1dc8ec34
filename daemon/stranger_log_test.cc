/*
 * Sends far more lines than one period allows and checks, in the captured output, how many and
 * which came through.
 */
#include "daemon/stranger_log.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "common/captured_output.h"
#include "common/daemon_log.h"

namespace tarnstock {
namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each match, so it ends once no later match is left.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A flood of lines within one period writes only the burst.
TEST(StrangerLog, FloodWritesOnlyTheBurst) {
  const std::string log = captured_output(2, [] {
    log_open(log_stderr);
    for (int i = 0; i < 500; ++i) stranger_log(LOG_NOTICE, "refused connection %d", i);
    log_close();
  });
  EXPECT_EQ(occurrences(log, "refused connection "), stranger_log_burst) << log;
  EXPECT_NE(log.find("refused connection 0\n"), std::string::npos);
  EXPECT_NE(log.find("refused connection 19\n"), std::string::npos);
  EXPECT_EQ(log.find("refused connection 20\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnstock
