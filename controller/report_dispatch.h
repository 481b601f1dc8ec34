// Assigning fetched reports to the flows of the test. A report belongs to
// the first flow whose remote flow id at the report's endpoint equals the
// report's id. Its begin time becomes the endpoint's first report time when
// none is set yet; an interval report is printed as a table row (and as a
// JSON line with --json, json_output.h); a final
// report is stored in the flow (replacing an earlier one) and ends the
// endpoint, and running_flows counts down once both endpoints of a flow
// have ended. Reports that match no flow are ignored, with one warning for
// the first of them in a run. A get_reports reply is an array of the
// more-flag and up to 50 reports; items that do not decode are skipped.
//
// Thread safety: the functions change the controller state they are given;
// callers on several threads hold one lock around them.
#pragma once

#include <xmlrpc-c/base.h>

#include "common/records.h"
#include "common/reports_reply_reader.h"
#include "controller/controller_state.h"

namespace tarnstock {

// The warning printed for the first report of a run that matches no flow,
// with its id and endpoint.
constexpr const char* unmatched_report_warning =
    "ignoring report for unknown flow id %d at endpoint %d; further reports that match no "
    "flow are ignored silently";

// The error printed for a faulting get_reports call or an unreadable
// more-flag, with the fault text and code.
constexpr const char* get_reports_fault_error = "XML-RPC fault: %s (%d)";

// Indexes the flows by their remote flow ids, so that report_find_flow
// finds a report's flow at once; call once the flows are prepared and
// their ids no longer change.
void report_flow_index_build(controller_state& state);

// The index of the flow the report belongs to, or -1 for none. A flow that
// was never prepared (remote flow id -1) matches no report.
int report_find_flow(const controller_state& state, const report_record& report);

// Dispatches one decoded report as described above.
void report_dispatch(controller_state& state, const report_record& report);

// Reads the shape of a get_reports reply: size becomes its number of items
// and more its item 0, the more-flag. Leaves a fault in env for a reply that
// is not an array or whose item 0 is no int; more stays 0 for an empty one.
void reports_reply_read_flag(xmlrpc_env* env, xmlrpc_value* reply, int& size, int& more);

// Dispatches every report of a get_reports reply as the reader read it
// (common/reports_reply_reader.h). Returns whether the daemon holds more.
bool reports_dispatch(controller_state& state, const reports_reply& reply);

// Dispatches every report of a get_reports reply as the library parsed it,
// items 1 to the last, through reports_dispatch. An item that cannot be
// read or decoded is skipped and none of its values is used. An empty array
// gives the warning "empty array in get_reports reply"; a reply that is not an
// array or whose item 0 is no int gives the error get_reports_fault_error. The
// reply's rows are printed in one output_batch (output.h) and so written
// together when it is done. Returns whether item 0 says that the daemon holds
// more reports (false after a warning or an error).
bool reports_reply_dispatch(controller_state& state, xmlrpc_value* reply);

}  // namespace tarnstock
