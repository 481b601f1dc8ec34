// The controller's JSON Lines stream (--json=FILE, "-" for standard output
// in place of the table): a run line, then a line for every interval report
// as it is dispatched and for every final report when the final report is
// printed, then an end line (json_lines.h builds them).
//
// The lines wait in settings.json.buffer under the same discipline as the
// table's rows (output.h): within an output_batch until it ends, otherwise
// written at once, and output_flush writes them, whole lines only, with one
// write. So the stream is flushed with every get_reports reply, at least
// once per reporting interval, and holds whole lines whenever the run ends.
// A write that fails is reported once; the stream then stays silent. On
// standard output a reader that went away is handled as for the table.
//
// Thread safety: as output.h: calls on one run_settings must not overlap;
// while polling, the dispatch lock covers them.
#pragma once

#include <string>

#include "common/records.h"
#include "controller/controller_state.h"

namespace tarnstock {

// Opens the destination that settings.json.path names, when it names one:
// nothing to open for "-"; a file is created or truncated (so that a named
// pipe or /dev/fd/N works as well). false with the message in error
// ("could not open JSON output file '%s': <reason>").
bool json_output_open(run_settings& settings, std::string& error);

// Writes what waits, then closes the JSON file if one is open. false with
// the message in error when closing fails.
bool json_output_close(run_settings& settings, std::string& error);

// Whether --json was given.
bool json_output_wanted(const run_settings& settings);

// The run line, once per run (later calls write nothing).
void json_write_run(controller_state& state);

// The line of an interval report of flow flow_number; first_report_begin is
// the endpoint's first report time. Ends the process with a fatal error when
// memory runs out, after writing the lines before.
void json_write_interval(controller_state& state, int flow_number,
                         const timestamp& first_report_begin, const report_record& report);

// The lines of both final reports of flow flow_number from what the flow
// stores, source first.
void json_write_finals(controller_state& state, int flow_number);

// The end line; the run line first if none was written.
void json_write_end(controller_state& state, bool interrupted);

}  // namespace tarnstock
