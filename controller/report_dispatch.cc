/*
 * Takes get_reports replies apart and routes each report to its flow. A library-parsed reply has
 * its flag read and its items decoded first, then joins replies from the reader in
 * reports_dispatch, which passes the reports on one by one. Each is matched by id and endpoint,
 * through the index once built and by a scan before that, and then either printed or stored. All
 * of this works on the shared controller_state: the flows, running_flows, the table and the count
 * of unmatched reports.
 */
#include "controller/report_dispatch.h"

#include <memory>
#include <vector>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "controller/json_output.h"
#include "controller/output.h"
#include "controller/report_rows.h"

namespace tarnstock {

namespace {

// endpoint must be 0 or 1, which report_find_flow has checked, since it indexes the arrays and 1 -
// endpoint names the other side. With running_flows at 2, the first side's final report leaves it
// at 2 and the other side's brings it to 1.
void flow_store_final_report(run_settings& settings, controller_flow& flow, int endpoint,
                             const report_record& report) {
  // Stored before the ended check, so a later report still replaces the record, even at an
  // endpoint already ended by other means. The earlier record is freed here.
  flow.stored_final_report[endpoint] = std::make_unique<report_record>(report);
  if (flow.ended[endpoint]) return;  // a repeated final report counts once
  flow.ended[endpoint] = true;
  // Never below 0: a wrap to 65535 would keep the polling loop going forever.
  if (flow.ended[1 - endpoint] && settings.running_flows > 0) --settings.running_flows;
}

}  // namespace

void report_flow_index_build(controller_state& state) {
  for (auto& index : state.flow_by_remote_id) index.clear();
  for (int i = state.settings.num_flows - 1; i >= 0 && i < max_test_flows; --i) {
    for (int endpoint = 0; endpoint < 2; ++endpoint) {
      // If flows 0 and 3 share an id, 3 is entered first and 0 overwrites it, the same answer the
      // scan in report_find_flow gives.
      const int32_t id = state.flows[i].remote_flow_id[endpoint];
      // Walking backwards leaves the first flow of each id.
      if (id != -1) state.flow_by_remote_id[endpoint][id] = i;
    }
  }
  // From here on lookups use the index alone, so an id changed later is not found until the index
  // is rebuilt.
  state.flow_index_built = true;
}

int report_find_flow(const controller_state& state, const report_record& report) {
  // The endpoint comes from the report and indexes arrays below, so it is checked before any
  // lookup.
  if (report.endpoint != endpoint_source && report.endpoint != endpoint_destination) return -1;
  // Unprepared flows hold -1, so without this check the scan would match one of them.
  if (report.id == -1) return -1;
  if (state.flow_index_built) {
    const auto& index = state.flow_by_remote_id[report.endpoint];
    const auto found = index.find(report.id);
    return found == index.end() ? -1 : found->second;
  }
  for (int i = 0; i < state.settings.num_flows && i < max_test_flows; ++i) {
    if (state.flows[i].remote_flow_id[report.endpoint] == report.id) return i;
  }
  return -1;
}

void report_dispatch(controller_state& state, const report_record& report) {
  const int index = report_find_flow(state, report);
  if (index < 0) {
    // The count goes on after the warning: three unmatched reports leave it at 3 with one line
    // printed.
    if (state.unmatched_reports++ == 0) {
      print_diagnostic(diag_warning, 0, unmatched_report_warning, report.id, report.endpoint);
    }
    return;
  }
  controller_flow& flow = state.flows[index];
  const int endpoint = report.endpoint;
  // Zero seconds stands for not set. This comes before the type check so that a final report
  // arriving first also fixes the time later rows count from.
  if (flow.first_report_begin[endpoint].seconds == 0) {
    flow.first_report_begin[endpoint] = report.begin;
  }
  if (report.type == report_kind_final) {
    flow_store_final_report(state.settings, flow, endpoint, report);
    return;
  }
  print_report_row(state.columns, state.settings, index, flow.first_report_begin[endpoint], report);
  json_write_interval(state, index, flow.first_report_begin[endpoint], report);
}

namespace {

// Decodes item index of the reply into a record of its own, which is kept
// only when decoding succeeded; otherwise the item is skipped.
void reply_decode_item(xmlrpc_value* reply, int index, std::vector<report_record>& reports) {
  // A fault state for each item keeps one bad item from affecting those after it.
  fault_state fault;
  xmlrpc_value* raw_item = nullptr;
  xmlrpc_array_read_item(&fault.env, reply, index, &raw_item);
  if (fault.env.fault_occurred) return;
  // The read hands over a reference of its own, which item releases on every return below.
  const unique_value item(raw_item);
  report_record report;
  decode_report(&fault.env, item.get(), report);
  if (fault.env.fault_occurred) return;
  reports.push_back(report);
}

}  // namespace

void reports_reply_read_flag(xmlrpc_env* env, xmlrpc_value* reply, int& size, int& more) {
  // Set first so that the early returns leave a defined value.
  more = 0;
  size = xmlrpc_array_size(env, reply);
  if (env->fault_occurred || size == 0) return;
  xmlrpc_value* raw_flag = nullptr;
  xmlrpc_array_read_item(env, reply, 0, &raw_flag);
  if (env->fault_occurred) return;
  const unique_value flag(raw_flag);
  xmlrpc_read_int(env, flag.get(), &more);
}

bool reports_reply_dispatch(controller_state& state, xmlrpc_value* reply) {
  fault_state fault;
  int size = 0;
  int more = 0;
  reports_reply_read_flag(&fault.env, reply, size, more);
  if (fault.env.fault_occurred) {
    print_diagnostic(diag_error, 0, get_reports_fault_error, fault_text(fault.env).c_str(),
                     fault.env.fault_code);
    // As with the empty array below, false also ends the asking: the polling code calls a daemon
    // again only after true.
    return false;
  }
  if (size == 0) {
    print_diagnostic(diag_warning, 0, "empty array in get_reports reply");
    return false;
  }
  reports_reply decoded;
  decoded.more = more;
  // Counts the flag and skipped items too: a flag, two reports and two undecodable items give 5,
  // with two entries in reports.
  decoded.item_count = size;
  for (int index = 1; index < size; ++index) reply_decode_item(reply, index, decoded.reports);
  return reports_dispatch(state, decoded);
}

bool reports_dispatch(controller_state& state, const reports_reply& reply) {
  const output_batch batch(state.settings);  // the reply's rows leave with one write
  // Reply order matters, as the first report of an endpoint sets the zero of its time axis.
  for (const report_record& report : reply.reports) report_dispatch(state, report);
  return reply.more != 0;
}

}  // namespace tarnstock
