// The controller's settings for the whole run: what the general options
// choose (number of flows, reporting interval, output, log and JSON files,
// units) and the state of the log file, of the JSON stream and of the report
// output not yet written.
// One instance lives in the controller_state for the whole process.
//
// Thread safety: no lock of its own. The main thread fills the settings
// before the run; during it, whoever writes report output through them
// (output.h) serialises that, while polling with the one lock around report
// dispatch. The stop request lives apart, in stop_requested.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace tarnstock {

// The default of dump_prefix.
constexpr const char* default_dump_prefix = "tarnstock-";

// How the unit of the source's TCP stack values is chosen (-s).
enum stack_unit_kind : int {
  stack_unit_segment = 0,
  stack_unit_byte = 1,
  stack_unit_automatic = std::numeric_limits<int32_t>::max(),  // decided from the daemons found
};

// Closes a log file owned by a unique_ptr.
struct file_close {
  void operator()(FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<FILE, file_close>;

// The JSON Lines output (--json, json_output.h) and its state.
struct json_stream {
  std::optional<std::string> path;  // --json=FILE, "-" for standard output; none without
  unique_file file;                 // open while the run writes JSON Lines to a file
  bool to_screen = false;           // the lines go to standard output, in place of the table
  bool failed = false;              // a write to file failed; nothing more is written
  bool run_written = false;         // the run line is out
  std::string buffer;               // whole lines not yet written; they leave with output_flush
};

struct run_settings {
  uint16_t num_flows = 1;            // flows in the test, 1 to 2048 (-n)
  double reporting_interval = 0.05;  // seconds between interval reports (-i)
  bool print_to_screen = true;       // report output on standard output (cleared by -q)
  bool write_log_file = false;       // report output into the log file (-w, --log-file)
  std::string dump_prefix = default_dump_prefix;  // sent to the daemons (-e)
  bool overwrite_log = false;                     // an existing log file may be replaced (-o)
  bool throughput_mib = false;  // throughput in 2**20 bytes/s, not 10**6 bit/s (-m)
  bool show_symbolic = true;    // print INT_MAX and the like for such values (cleared by -p)
  int stack_unit = stack_unit_automatic;  // a stack_unit_kind (-s)
  std::optional<std::string> log_path;    // --log-file=FILE, else built when the log is opened
  unique_file log_file;                   // open while the run writes its log
  std::string output_buffer;       // report output not yet written, the same for screen and log
  json_stream json;                // the JSON Lines output (--json)
  bool output_batch_open = false;  // output waits in output_buffer (see output_batch)
  uint16_t running_flows = 0;      // flows not yet finished, set when the flows start
};

// Resets every field to its default; an open log file is closed.
inline void run_settings_set_defaults(run_settings& settings) { settings = run_settings{}; }

}  // namespace tarnstock
