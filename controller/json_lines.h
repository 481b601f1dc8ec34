// The lines of the controller's JSON Lines stream (--json), one JSON object
// each, built as text: the run line that opens the stream (the run's
// settings and daemons), one line for every interval report and for every
// final report, and the end line. doc/json-schema.md describes every key.
//
// Report lines are on the hot path (tens of thousands a second with many
// flows): their keys are fixed ASCII names and their values numbers, null,
// true/false or fixed words, so they are appended straight to the caller's
// buffer, numbers by std::to_chars, with no allocation once the buffer has
// grown. Texts that come from elsewhere (host names, a daemon's system and
// version) appear only in the run line, which nlohmann::json builds and
// escapes; bytes that are not UTF-8 become U+FFFD there.
//
// A statistic without samples, and any value that is not a finite number,
// is null; a counter the daemon did not send is null. Kernel values keep
// the kernel's unsigned numbers (4294967295, not the table's UINT_MAX).
//
// Thread safety: the functions work on their arguments only.
#pragma once

#include <cstddef>
#include <string>

#include "common/records.h"
#include "common/timestamp.h"
#include "controller/controller_state.h"

namespace tarnstock {

// Room for a time text of json_time_text, terminator included.
constexpr size_t json_time_text_size = 40;

// Writes t as UTC in ISO 8601 with microseconds, "2024-05-01T10:00:00.123456Z",
// into buffer (json_time_text_size bytes). Nanoseconds are normalised first
// and cut to microseconds. Returns false, leaving buffer empty, for a time
// that gmtime cannot express.
bool json_time_text(const timestamp& t, char* buffer);

// Appends the line of one interval report of flow flow_number, newline
// included. first_report_begin is the zero of the offsets, as in the table.
// May throw std::bad_alloc.
void json_append_interval_line(std::string& out, int flow_number,
                               const timestamp& first_report_begin, const report_record& report);

// Appends the line of the final report of one endpoint of flow flow_number
// (flow holds its settings and first report time), newline included; report
// is the stored final report, or nullptr when none came in ("received":
// false and no report values). May throw std::bad_alloc.
void json_append_final_line(std::string& out, const controller_flow& flow, int flow_number,
                            int endpoint, const report_record* report);

// The run line, newline included: version, start time (now: the run
// writes it once the flows are started), controlling host, reporting
// interval, every daemon and every flow's settings. May
// throw std::bad_alloc.
std::string json_run_line(const controller_state& state);

// Appends the end line: the time now, whether a stop was requested
// (interrupted) and the count of reports that matched no flow.
void json_append_end_line(std::string& out, bool interrupted, uint32_t unmatched_reports);

}  // namespace tarnstock
