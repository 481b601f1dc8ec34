// The daemon's report queue: the interval and final reports of every flow,
// queued by the workers until get_reports takes them.
//
// The queue takes an interval report while it holds fewer than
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
// Thread safety: any thread, any number at once. The queue is guarded by a
// lock of this module, report_lock, which every call takes and no caller
// may hold. Reports that one thread queues are taken in the order it queued
// them.
#pragma once

#include <cstdint>
#include <memory>

#include "common/protocol.h"
#include "common/records.h"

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

// Whether a queued report is the ending endpoint's final report: the
// endpoint then leaves the held ones in the same step.
enum report_endpoint : uint8_t {
  report_endpoint_held,  // the endpoint is still held
  report_endpoint_ends,  // its final report: it is held no more
};

// Queues a copy of report, or drops it when it is an interval report that
// finds the queue full for the endpoints held (report_queue_hold_endpoints)
// and those of the queued final reports; the drop is counted.
void report_queue_push(const report_record& report, report_endpoint endpoint);

// Adds delta endpoints (negative: fewer; never below 0) to those the daemon
// holds, which the queue's bound follows. The worker pool adds each new
// endpoint; its final report with report_endpoint_ends takes it away.
void report_queue_hold_endpoints(int64_t delta);

// The endpoints held, as the bound counts them.
int64_t report_queue_held_endpoints();

// Detaches up to 50 reports, oldest first; more becomes 1 when reports stay
// queued, else 0. The chain goes back to the queue when the caller releases
// it (without report_lock held).
report_chain take_reports(int32_t& more);

// The number of queued reports.
int64_t report_queue_count();

// The records kept for reuse.
int64_t report_pool_count();

// The interval reports dropped for a full queue since the daemon started.
uint64_t report_queue_dropped();

}  // namespace tarnstock
