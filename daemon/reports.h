// The daemon's reports: interval reports at each flow's reporting interval
// and one final report when a flow ends, with the kernel's TCP state and the
// path and interface MTU, queued in the report queue (report_queue.h) until
// get_reports takes them.
//
// Thread safety: make_report and the kernel queries run on the worker
// thread that owns the flow, any number of workers at once. The caller of
// make_report must not hold the report queue's lock. Reports of one flow
// are queued in the order its worker makes them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "common/records.h"
#include "daemon/flow_statistics.h"
#include "daemon/test_flow.h"

namespace tarnstock {

// Makes a report of the given kind (report_kind) about the flow and queues
// it, or drops it: an interval report spanning less than a fifth of the
// reporting interval, or one that finds the queue full for the endpoints the
// daemon holds (report_queue_hold_endpoints; the flow itself among them
// while it ends) and those of the queued final reports. Only the second kind
// of drop is counted. An interval report carries the path MTU the flow
// queried less than a second before, if any (report_pmtu); a final report
// queries it and the interface MTU afresh.
void make_report(test_flow& flow, int32_t kind);

// The two halves of make_report, for a flow that ends: its final report is
// made while its socket is open and queued once the flow is torn down, so
// that a client that sees it finds the flow's resources (its capture above
// all) released. report_fill makes the report into report (false, with
// nothing to queue, for an interval report that is too short);
// report_queue_push queues it, or drops it for the bound as above.
bool report_fill(test_flow& flow, int32_t kind, report_record& report);

// Fills the kernel TCP fields of block from the flow's test socket; they are
// 0 when the query fails (a warning is printed).
void tcp_info_snapshot(test_flow& flow, flow_statistics& block);

// The MTU of the interface that holds the socket's local address, 0 when
// unknown.
int32_t interface_mtu(int socket);

// Whether an interface address a matches a local address b (family, address,
// scope and port rules).
bool addresses_match(const sockaddr* a, const sockaddr* b);

}  // namespace tarnstock
