// The daemon's run-time log: the system log (identity "tarnstockd", facility
// daemon) or a stream where each line starts with a "%F-%T" local timestamp.
// Until log_open runs, nothing is written.
//
// Every entry is one line. Its text is formatted, a single trailing newline
// is dropped as the line end it stands for, and the rest is escaped with
// text_escape (common/text_escape.h): a newline or other control character
// in it, from whatever source, shows as \n, \xHH and so on.
//
// A warning that may come at every block of a flow goes through
// log_write_repeated, which writes it at most once a second and tells in the
// next entry how often it came in between.
//
// Thread safety: log_open and log_close are called from one thread at a time
// (start-up and shut-down). log_write may be called from any thread; a stream
// entry is written under the stream's lock, so lines never interleave. A
// log_repeat belongs to one thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/timestamp.h"

namespace tarnstock {

enum log_type : int {
  log_syslog = 0,
  log_stderr = 1,
  log_stdout = 2,
  log_closed = 3,  // before log_open: log calls write nothing
};

// Stores the type; for log_syslog also opens the system log.
void log_open(log_type type);

// Closes the system log when it is the log in use; otherwise does nothing.
void log_close();

// The log in use, log_closed before log_open.
log_type log_current_type();

// Writes one entry with a syslog priority (LOG_ALERT, LOG_NOTICE, ...). The
// priority is passed to the system log; streams do not show it. Never
// throws; an entry whose text cannot be built for want of memory is written
// as "log entry lost: out of memory".
void log_write(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_write_v(int priority, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// One warning of one owner (a flow, say) that may repeat many times a
// second.
struct log_repeat {
  timestamp last;         // when the entry was last written; zero for never
  uint64_t left_out = 0;  // occurrences since then that were not written
};

// Writes the entry as log_write does when state has written none in the
// second before now (the caller's time_now; a clock that stepped back
// counts as a second gone), with " (repeated N times)" appended when N
// occurrences since the last entry were left out; otherwise only counts
// the occurrence, at no cost of formatting. The first entry reads exactly
// as log_write's.
void log_write_repeated(log_repeat& state, const timestamp& now, int priority, const char* format,
                        ...) __attribute__((format(printf, 4, 5)));

// Writes the entry with the count of the occurrences left out since the
// last one, when there are any, and clears the count: for an owner that
// ends with occurrences not yet told.
void log_flush_repeated(log_repeat& state, int priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace tarnstock
