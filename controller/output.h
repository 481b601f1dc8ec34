// The controller's report output: every line of report output goes to
// standard output (unless -q) and to the log file (with -w or --log-file),
// and the log file is named, checked and opened here. Diagnostics never go
// through here; they go to standard error only.
//
// With --json=- standard output carries the JSON Lines alone
// (json_output.h), whose waiting lines settings.json.buffer holds and which
// leave with every flush below, after the table's text.
//
// All report output passes through settings.output_buffer, so that it keeps
// its order whoever wrote it. write_output writes what the buffer holds at
// once; the interval rows (report_rows.h) are appended to it and wait there
// while an output_batch is open, until the batch ends, output_flush is
// called or the buffer holds output_buffer_limit bytes. The waiting text is
// then written with one write to each destination. A batch is kept short
// (one get_reports reply): a fatal diagnostic ends the process without
// writing it, so code inside a batch flushes before a fatal exit.
//
// A write to standard output that fails with EPIPE (SIGPIPE is ignored)
// means the reader has gone: the error is reported once, nothing more is
// written to standard output, and the run is asked to stop as on a first
// SIGINT, so that its flows are stopped and the log file still gets the
// final report.
//
// Thread safety: the functions change the run_settings they are given and
// nothing else but the atomic flag of screen_output_closed; calls on one
// run_settings must not overlap (while polling, the lock around report
// dispatch covers them).
#pragma once

#include <cstddef>
#include <string>

#include "controller/run_settings.h"

namespace tarnstock {

// Bytes of waiting output after which a batch is written before its end.
constexpr size_t output_buffer_limit = 64 * 1024;

// The default log file name: "<program>-<time_text>.log", time_text being
// the local time as "%F-%T".
std::string log_file_default_name(const char* program, const char* time_text);

// Opens the log file for writing, truncating or creating it. Without a
// log_path the name is built from program and the current local time and
// kept as log_path. Unless overwrite_log is set, an existing readable file
// is refused. Returns true with settings.log_file open; false with the
// message in error ("log file exists", "could not open logfile '%s'").
bool log_file_open(run_settings& settings, const char* program, std::string& error);

// Writes the waiting output, then closes the log file if one is open. false
// with the message in error when closing fails (the file is released all the
// same).
bool log_file_close(run_settings& settings, std::string& error);

// Formats once and writes the waiting output and then the text to standard
// output when print_to_screen and to the log file when write_log_file and it
// is open, each destination with one write.
void write_output(run_settings& settings, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes what settings.output_buffer holds as write_output does and empties
// it, then the waiting JSON Lines to their destination; nothing when both
// are empty.
void output_flush(run_settings& settings);

// Called after lines were appended to settings.output_buffer: writes them at
// once outside a batch, within one only when the two buffers hold
// output_buffer_limit bytes or more together. The same after JSON Lines
// were appended to settings.json.buffer.
void output_lines_added(run_settings& settings);

// Keeps appended lines waiting in settings.output_buffer from construction
// until destruction, which writes them (a batch opened inside another one
// leaves that to the outer one). Not copyable; the settings must outlive it.
class output_batch {
 public:
  explicit output_batch(run_settings& settings);
  ~output_batch();
  output_batch(const output_batch&) = delete;
  output_batch& operator=(const output_batch&) = delete;

 private:
  run_settings& settings_;
  bool outer_;  // whether this batch opened the buffering and so ends it
};

// Whether a write to standard output failed with EPIPE.
bool screen_output_closed();

}  // namespace tarnstock
