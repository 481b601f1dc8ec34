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
  const size_t complete = settings.json.buffer.size();
  try {
    settings.json.buffer.append(json_run_line(state));
  } catch (const std::bad_alloc&) {
    json_out_of_memory(settings, complete);
  }
  settings.json.run_written = true;
  output_lines_added(settings);
}

void json_write_interval(controller_state& state, int flow_number,
                         const timestamp& first_report_begin, const report_record& report) {
  run_settings& settings = state.settings;
  if (!json_output_wanted(settings)) return;
  const size_t complete = settings.json.buffer.size();
  try {
    json_append_interval_line(settings.json.buffer, flow_number, first_report_begin, report);
  } catch (const std::bad_alloc&) {
    json_out_of_memory(settings, complete);
  }
  output_lines_added(settings);
}

void json_write_finals(controller_state& state, int flow_number) {
  run_settings& settings = state.settings;
  if (!json_output_wanted(settings)) return;
  json_write_run(state);  // a run stopped before its flows were prepared
  const controller_flow& flow = state.flows[flow_number];
  const size_t complete = settings.json.buffer.size();
  try {
    for (int endpoint : {endpoint_source, endpoint_destination}) {
      json_append_final_line(settings.json.buffer, flow, flow_number, endpoint,
                             flow.stored_final_report[endpoint].get());
    }
  } catch (const std::bad_alloc&) {
    json_out_of_memory(settings, complete);
  }
  output_lines_added(settings);
}

void json_write_end(controller_state& state, bool interrupted) {
  run_settings& settings = state.settings;
  if (!json_output_wanted(settings)) return;
  json_write_run(state);
  const size_t complete = settings.json.buffer.size();
  try {
    json_append_end_line(settings.json.buffer, interrupted, state.unmatched_reports);
  } catch (const std::bad_alloc&) {
    json_out_of_memory(settings, complete);
  }
  output_lines_added(settings);
}

}  // namespace tarnstock
