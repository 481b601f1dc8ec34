// The controller's report output: write_output sends every line of report
// output to standard output (unless -q) and to the log file (with -w or
// --log-file), and the log file is named, checked and opened here.
// Diagnostics never go through here; they go to standard error only.
//
// A write to standard output that fails with EPIPE (SIGPIPE is ignored)
// means the reader has gone: the error is reported once, nothing more is
// written to standard output, and the run is asked to stop as on a first
// SIGINT, so that its flows are stopped and the log file still gets the
// final report.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include <string>

#include "controller/run_settings.h"

namespace tarnstock {

// The default log file name: "<program>-<time_text>.log", time_text being
// the local time as "%F-%T".
std::string log_file_default_name(const char* program, const char* time_text);

// Opens the log file for writing, truncating or creating it. Without a
// log_path the name is built from program and the current local time and
// kept as log_path. Unless overwrite_log is set, an existing readable file
// is refused. Returns true with settings.log_file open; false with the
// message in error ("log file exists", "could not open logfile '%s'").
bool log_file_open(run_settings& settings, const char* program, std::string& error);

// Closes the log file if one is open. false with the message in error when
// closing fails (the file is released all the same).
bool log_file_close(run_settings& settings, std::string& error);

// Formats once and writes the text to standard output when print_to_screen
// and to the log file when write_log_file and it is open, flushing each.
void write_output(const run_settings& settings, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Whether a write to standard output failed with EPIPE.
bool screen_output_closed();

}  // namespace tarnstock
