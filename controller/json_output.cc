#include "controller/json_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/diagnostics.h"
#include "common/text_format.h"
#include "controller/json_lines.h"
#include "controller/output.h"

namespace tarnstock {

namespace {

constexpr const char* json_memory_error = "could not allocate memory for JSON output";

// Called when a line could not be built: the buffer is cut back to the
// lines complete before it, which are written, and the process ends.
[[noreturn]] void json_out_of_memory(run_settings& settings, size_t complete) {
  settings.json.buffer.resize(complete);
  output_flush(settings);
  print_fatal(0, "%s", json_memory_error);
}

// Appends lines to the JSON buffer with append and lets the output know.
// Running out of memory meanwhile writes the lines complete before this
// call and ends the process (json_out_of_memory).
template <typename append_lines>
void json_append_guarded(run_settings& settings, append_lines append) {
  const size_t complete = settings.json.buffer.size();
  try {
    append(settings.json.buffer);
  } catch (const std::bad_alloc&) {
    json_out_of_memory(settings, complete);
  }
  output_lines_added(settings);
}

}  // namespace

bool json_output_wanted(const run_settings& settings) { return settings.json.path.has_value(); }

bool json_output_open(run_settings& settings, std::string& error) {
  json_stream& json = settings.json;
  if (!json.path.has_value() || json.to_screen) return true;
  json.file.reset(std::fopen(json.path->c_str(), "w"));
  if (json.file == nullptr) {
    const int reason = errno;
    error.clear();
    append_format(error, "could not open JSON output file '%s': %s", json.path->c_str(),
                  std::strerror(reason));
    return false;
  }
  return true;
}

bool json_output_close(run_settings& settings, std::string& error) {
  output_flush(settings);
  FILE* file = settings.json.file.release();
  if (file == nullptr || std::fclose(file) == 0) return true;
  error.clear();
  append_format(error, "could not close JSON output file '%s'",
                settings.json.path.value_or("").c_str());
  return false;
}

void json_write_run(controller_state& state) {
  run_settings& settings = state.settings;
  if (!json_output_wanted(settings) || settings.json.run_written) return;
  settings.json.run_written = true;
  json_append_guarded(settings, [&](std::string& buffer) { buffer.append(json_run_line(state)); });
}

void json_write_interval(controller_state& state, int flow_number,
                         const timestamp& first_report_begin, const report_record& report) {
  run_settings& settings = state.settings;
  if (!json_output_wanted(settings)) return;
  json_append_guarded(settings, [&](std::string& buffer) {
    json_append_interval_line(buffer, flow_number, first_report_begin, report);
  });
}

void json_write_finals(controller_state& state, int flow_number) {
  run_settings& settings = state.settings;
  if (!json_output_wanted(settings)) return;
  json_write_run(state);  // a run stopped before its flows were prepared
  const controller_flow& flow = state.flows[flow_number];
  json_append_guarded(settings, [&](std::string& buffer) {
    for (int endpoint : {endpoint_source, endpoint_destination}) {
      json_append_final_line(buffer, flow, flow_number, endpoint,
                             flow.stored_final_report[endpoint].get());
    }
  });
}

void json_write_end(controller_state& state, bool interrupted) {
  run_settings& settings = state.settings;
  if (!json_output_wanted(settings)) return;
  json_write_run(state);
  json_append_guarded(settings, [&](std::string& buffer) {
    json_append_end_line(buffer, interrupted, state.unmatched_reports);
  });
}

}  // namespace tarnstock
