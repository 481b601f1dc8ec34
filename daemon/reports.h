// The daemon's reports: interval reports at each flow's reporting interval
// and one final report when a flow ends, with the kernel's TCP state and the
// path and interface MTU, queued until get_reports takes them.
//
// The report queue takes an interval report while it holds fewer than
// max_queued_interval_reports_for(endpoints) of them (common/protocol.h: 250
// and 4 for each endpoint, the endpoints being those the daemon holds and
// those that ended but whose final report is still queued); further ones
// are dropped and counted, final reports always get in. It hands out at
// most 50 per call. Queuing and taking are constant in time whatever the
// queue holds. The queue owns its records: those handed out come back when
// their chain is released and are reused, so that a daemon that reports
// steadily allocates none; it keeps as many as the interval reports it may
// hold for the endpoints last seen.
//
// Thread safety: make_report and the kernel queries run on the worker
// thread that owns the flow, any number of workers at once; take_reports and
// the counts on RPC threads. The queue is guarded by a lock of this module,
// report_lock, which the caller of make_report must not hold. Reports of one
// flow are queued in the order its worker makes them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "common/protocol.h"
#include "common/records.h"
#include "daemon/flow_statistics.h"
#include "daemon/test_flow.h"

namespace tarnstock {

constexpr int report_take_limit = max_reports_per_reply;

// One queued report.
struct report_node {
  report_record record;
  report_node* next = nullptr;  // the next newer one; the queue owns both
};

// Hands a chain of reports back to the queue for reuse (takes report_lock,
// which the caller must not hold).
struct report_chain_release {
  void operator()(report_node* first) const;
};

// Reports that take_reports handed out, oldest first along next.
using report_chain = std::unique_ptr<report_node, report_chain_release>;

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

// Whether a queued report is the ending endpoint's final report: the
// endpoint then leaves the held ones in the same step.
enum report_endpoint : uint8_t {
  report_endpoint_held,  // the endpoint is still held
  report_endpoint_ends,  // its final report: it is held no more
};
void report_queue_push(const report_record& report, report_endpoint endpoint);

// Adds delta endpoints (negative: fewer; never below 0) to those the daemon
// holds, which the queue's bound follows. The worker pool adds each new
// endpoint; its final report with report_endpoint_ends takes it away.
void report_queue_hold_endpoints(int64_t delta);

// The endpoints held, as the bound counts them (takes report_lock).
int64_t report_queue_held_endpoints();

// Fills the kernel TCP fields of block from the flow's test socket; they are
// 0 when the query fails (a warning is printed).
void tcp_info_snapshot(test_flow& flow, flow_statistics& block);

// The MTU of the interface that holds the socket's local address, 0 when
// unknown.
int32_t interface_mtu(int socket);

// Whether an interface address a matches a local address b (family, address,
// scope and port rules).
bool addresses_match(const sockaddr* a, const sockaddr* b);

// Detaches up to 50 reports, oldest first; more becomes 1 when reports stay
// queued, else 0. The chain goes back to the queue when the caller releases
// it (without report_lock held).
report_chain take_reports(int32_t& more);

// The number of queued reports (takes report_lock).
int64_t report_queue_count();

// The records kept for reuse (takes report_lock).
int64_t report_pool_count();

// The interval reports dropped for a full queue since the daemon started
// (takes report_lock).
uint64_t report_queue_dropped();

}  // namespace tarnstock
