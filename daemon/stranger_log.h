// Log lines that anyone who reaches the control port can cause: refused
// connections and requests, connections dropped for their deadline, the
// HTTP server's own complaints. A stranger must not be able to flood the
// system log with them, so at most a burst of such lines is written per
// period; the lines beyond are counted and the count is logged with the
// first line that passes in a later period.
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <cstdarg>

namespace tarnstock {

// Lines written per period at most, and the period.
constexpr unsigned stranger_log_burst = 20;
constexpr std::chrono::seconds stranger_log_period{10};

// log_write, unless the burst of this period is used up; then the line is
// only counted.
void stranger_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void stranger_log_v(int priority, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

}  // namespace tarnstock
