// Timestamps of the real-time clock (CLOCK_REALTIME) and the arithmetic on
// them. A timestamp is signed 64-bit seconds plus signed 64-bit nanoseconds,
// normally 0 to 999,999,999; durations computed from timestamps are doubles
// in seconds.
//
// Thread safety: every operation works on its arguments only, except
// time_now_text_static, which fills one shared buffer (single-threaded
// callers only).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnstock {

struct timestamp {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // 0 to 999,999,999 once normalised
};

// Size that holds the longest time text, "%F-%T" plus ".%09ld", with its
// terminator.
constexpr size_t time_text_size = 30;

// Reads the real-time clock.
void time_now(timestamp& now);

// True when both halves are 0 (the "never set" value of record fields).
bool time_is_zero(const timestamp& t);

// b minus a, in seconds.
double seconds_between(const timestamp& a, const timestamp& b);

// seconds_between(a, now).
double time_elapsed(const timestamp& a);

// True when a is strictly later than b.
bool time_later(const timestamp& a, const timestamp& b);

// Adds seconds (negative amounts included) and normalises the nanoseconds
// into 0 to 999,999,999.
void time_advance(timestamp& t, double seconds);

// Writes t as local time "%F-%T" (19 characters), with with_nanoseconds
// followed by ".%09ld"; the text is cut to what the buffer holds. Returns
// buffer.
char* time_text(const timestamp& t, char* buffer, size_t size, bool with_nanoseconds);

// time_text of the current time.
char* time_now_text(char* buffer, size_t size, bool with_nanoseconds);

// time_now_text into one static 30-byte buffer, overwritten by the next call.
const char* time_now_text_static(bool with_nanoseconds);

}  // namespace tarnstock
