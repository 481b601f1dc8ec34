/*
 * Checks timestamp arithmetic with tables of exact inputs and results, then the live clock with
 * tolerances, then the text forms. The text tests depend on the process-wide TZ variable, so their
 * fixture pins it to UTC before each test and restores it afterwards; tests that change TZ
 * themselves rely on that restoration.
 */
#include "common/timestamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace tarnstock {
namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

TEST(Timestamp, SecondsBetweenIsBMinusA) {
  struct case_entry {
    timestamp a;
    timestamp b;
    double seconds;
  };
  // The first case borrows across the second: 7 - 5 = 2, plus (100000000 - 900000000) / 1e9 =
  // -0.8, gives 1.2. In the last one both bounds become doubles, -2^63 and 2^63, and the expected
  // literal rounds to the same 2^64 as their difference.
  constexpr case_entry cases[] = {
      {{5, 900000000}, {7, 100000000}, 1.2},
      {{7, 100000000}, {5, 900000000}, -1.2},
      {{7, 100000000}, {7, 100000000}, 0.0},
      {{0, 0}, {0, 999999999}, 0.999999999},
      // Timestamps from a peer may hold anything; no overflow.
      {{int64_min, 0}, {int64_max, 0}, 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(seconds_between(c.a, c.b), c.seconds)
        << c.a.seconds << "." << c.a.nanoseconds << " to " << c.b.seconds << "." << c.b.nanoseconds;
  }
}

TEST(Timestamp, TimeLaterIsStrict) {
  struct case_entry {
    timestamp a;
    timestamp b;
    bool later;
  };
  // Seconds decide first and nanoseconds break a tie, so {6, 0} is later than {5, 999999999}.
  constexpr case_entry cases[] = {
      {{5, 100}, {5, 100}, false},    {{5, 101}, {5, 100}, true},      {{5, 99}, {5, 100}, false},
      {{6, 0}, {5, 999999999}, true}, {{4, 999999999}, {5, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_later(c.a, c.b), c.later)
        << c.a.seconds << "." << c.a.nanoseconds << " vs " << c.b.seconds << "." << c.b.nanoseconds;
  }
}

TEST(Timestamp, TimeAdvanceNormalises) {
  struct case_entry {
    timestamp start;
    double amount;
    timestamp result;
  };
  // The ordinary fractions are exact in binary, so results compare exactly. For {5, 500000000} and
  // -1.75, the whole part gives 4 seconds and the rest -250000000 nanoseconds; normalising borrows
  // one second, giving {3, 750000000}. With the seconds already at their maximum, the carry is
  // lost while the nanoseconds still wrap to 499999999.
  const case_entry cases[] = {
      {{5, 900000000}, 0.25, {6, 150000000}},
      {{5, 100000000}, -0.25, {4, 850000000}},
      {{5, 0}, 2.5, {7, 500000000}},
      {{5, 500000000}, -1.75, {3, 750000000}},
      {{0, 0}, -0.5, {-1, 500000000}},
      {{5, 0}, 0.0, {5, 0}},
      {{1, 2500000000}, 0.0, {3, 500000000}},
      {{1, -1}, 0.0, {0, 999999999}},
      // Unbounded gaps saturate instead of overflowing; NaN changes nothing.
      {{1700000000, 0}, 1e300, {int64_max, 0}},
      {{1700000000, 0}, -INFINITY, {int64_min, 0}},
      {{int64_max, 999999999}, 0.5, {int64_max, 499999999}},
      {{1700000000, 7}, NAN, {1700000000, 7}},
  };
  for (const auto& c : cases) {
    timestamp t = c.start;
    time_advance(t, c.amount);
    EXPECT_EQ(t.seconds, c.result.seconds)
        << c.start.seconds << "." << c.start.nanoseconds << " + " << c.amount;
    EXPECT_EQ(t.nanoseconds, c.result.nanoseconds)
        << c.start.seconds << "." << c.start.nanoseconds << " + " << c.amount;
  }
}

TEST(Timestamp, NowFollowsTheRealTimeClock) {
  timestamp now;
  time_now(now);
  const int64_t clock = std::time(nullptr);
  // The two clock reads may fall on either side of a second's boundary, so a difference of 1 is
  // accepted.
  EXPECT_LE(std::abs(now.seconds - clock), 1);
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);

  timestamp past = now;
  time_advance(past, -1.5);
  const double elapsed = time_elapsed(past);
  EXPECT_GE(elapsed, 1.5);
  // The wide upper bound leaves room for a slow or busy machine.
  EXPECT_LT(elapsed, 60.0);
}

// Sets TZ for one test and puts the old value back afterwards.
class TimeText : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv below may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ"); tz != nullptr) saved_ = tz;
    setenv("TZ", "UTC0", 1);
  }
  void TearDown() override {
    // An empty optional means TZ was unset, which differs from TZ set to an empty text, so it is
    // removed again.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library take up the restored zone for the tests that follow.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeText, FormsAndBufferCuts) {
  struct case_entry {
    size_t size;
    bool with_nanoseconds;
    const char* text;
  };
  // The date and time take 19 characters, the fraction 10 and the terminator 1. Size 20 leaves
  // room for no fraction, and size 25 leaves 6 bytes: ".0000" and the terminator. At 19 strftime
  // has no room for its terminator and returns 0, so the text is empty.
  constexpr case_entry cases[] = {
      {30, true, "2021-03-04-17:05:09.000000005"},
      {30, false, "2021-03-04-17:05:09"},
      {20, true, "2021-03-04-17:05:09"},
      {25, true, "2021-03-04-17:05:09.0000"},
      {19, false, ""},
  };
  const timestamp t{1614877509, 5};
  for (const auto& c : cases) {
    char buffer[time_text_size];
    // Filled so that a zero byte left on the stack cannot pass for a terminator.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(time_text(t, buffer, c.size, c.with_nanoseconds), buffer);
    EXPECT_STREQ(buffer, c.text) << c.size << " " << c.with_nanoseconds;
  }
}

TEST_F(TimeText, ReReadsTheTimeZone) {
  char buffer[time_text_size];
  const timestamp t{1614877509, 0};
  EXPECT_STREQ(time_text(t, buffer, sizeof buffer, false), "2021-03-04-17:05:09");
  // POSIX offsets count westward, hence the minus sign. The same buffer and timestamp are used
  // again, so the changed hour comes from the zone alone.
  setenv("TZ", "TST-2", 1);  // two hours east of UTC
  EXPECT_STREQ(time_text(t, buffer, sizeof buffer, false), "2021-03-04-19:05:09");
}

TEST_F(TimeText, CurrentTimeHasTheFullLengths) {
  char buffer[time_text_size];
  EXPECT_EQ(std::strlen(time_now_text(buffer, sizeof buffer, true)), 29u);
  EXPECT_EQ(std::strlen(time_now_text(buffer, sizeof buffer, false)), 19u);
  EXPECT_EQ(std::strlen(time_now_text_static(true)), 29u);
  EXPECT_EQ(std::strlen(time_now_text_static(false)), 19u);
}

}  // namespace
}  // namespace tarnstock
