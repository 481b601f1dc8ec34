#include "common/timestamp.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarnstock {

namespace {

constexpr int64_t nanoseconds_per_second = 1000000000;

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Moves whole seconds out of the nanoseconds until they lie in 0 to
// 999,999,999. Division rather than a loop of single steps, so that a
// timestamp holding any nanoseconds at all is normalised at once.
void normalise(timestamp& t) {
  int64_t carry = t.nanoseconds / nanoseconds_per_second;
  t.nanoseconds %= nanoseconds_per_second;
  if (t.nanoseconds < 0) {
    t.nanoseconds += nanoseconds_per_second;
    carry -= 1;
  }
  t.seconds = add_saturating(t.seconds, carry);
}

}  // namespace

void time_now(timestamp& now) {
  struct timespec clock_value {};
  clock_gettime(CLOCK_REALTIME, &clock_value);
  now.seconds = clock_value.tv_sec;
  now.nanoseconds = clock_value.tv_nsec;
}

bool time_is_zero(const timestamp& t) { return t.seconds == 0 && t.nanoseconds == 0; }

double seconds_between(const timestamp& a, const timestamp& b) {
  // Subtracted as doubles: a timestamp read from a peer's block may hold any
  // value, and the difference of two such int64 values can overflow. Doubles
  // hold every real clock value exactly, so the result is the same.
  return (static_cast<double>(b.seconds) - static_cast<double>(a.seconds)) +
         (static_cast<double>(b.nanoseconds) - static_cast<double>(a.nanoseconds)) / 1e9;
}

double time_elapsed(const timestamp& a) {
  timestamp now;
  time_now(now);
  return seconds_between(a, now);
}

bool time_later(const timestamp& a, const timestamp& b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds > b.nanoseconds);
}

void time_advance(timestamp& t, double seconds) {
  // Gaps drawn from a distribution are unbounded, and converting a double
  // beyond the int64 range (or NaN) is undefined: NaN changes nothing, and
  // amounts beyond the range saturate the seconds.
  if (std::isnan(seconds)) return;
  normalise(t);  // keeps the sum of nanoseconds below in range
  constexpr double int64_bound = 9223372036854775808.0;  // 2^63
  if (seconds >= int64_bound || seconds <= -int64_bound) {
    t.seconds = seconds > 0 ? INT64_MAX : INT64_MIN;
    return;
  }
  const auto whole = static_cast<int64_t>(seconds);  // truncated toward zero
  t.seconds = add_saturating(t.seconds, whole);
  t.nanoseconds += static_cast<int64_t>((seconds - static_cast<double>(whole)) * 1e9);
  normalise(t);
}

char* time_text(const timestamp& t, char* buffer, size_t size, bool with_nanoseconds) {
  if (size == 0) return buffer;
  buffer[0] = '\0';
  tzset();  // follow changes of the time-zone setting
  const time_t seconds = static_cast<time_t>(t.seconds);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return buffer;
  const size_t length = std::strftime(buffer, size, "%F-%T", &local);
  if (length == 0) {
    buffer[0] = '\0';
    return buffer;
  }
  if (with_nanoseconds && length < size) {
    std::snprintf(buffer + length, size - length, ".%09ld", static_cast<long>(t.nanoseconds));
  }
  return buffer;
}

char* time_now_text(char* buffer, size_t size, bool with_nanoseconds) {
  timestamp now;
  time_now(now);
  return time_text(now, buffer, size, with_nanoseconds);
}

const char* time_now_text_static(bool with_nanoseconds) {
  static char buffer[time_text_size];
  return time_now_text(buffer, sizeof buffer, with_nanoseconds);
}

}  // namespace tarnstock
