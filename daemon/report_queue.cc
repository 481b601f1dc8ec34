#include "daemon/report_queue.h"

#include <mutex>
#include <utility>

namespace tarnstock {

namespace {

void delete_chain(report_node* first) {
  while (first != nullptr) delete std::exchange(first, first->next);
}

// Guards the report queue. Every worker takes it to queue a report, the RPC
// threads to take reports and hand them back.
std::mutex report_lock;

// The queued reports, oldest first, and the records handed back for reuse.
// Guarded by report_lock. The queue owns every node linked from first and
// from spare; a chain that take_reports hands out comes back through
// report_chain_release.
struct report_queue {
  report_node* first = nullptr;
  report_node* last = nullptr;  // the newest, so that a push walks nothing
  int64_t count = 0;
  int64_t intervals = 0;         // interval reports among count
  uint64_t dropped = 0;          // interval reports dropped for the bound since the start
  report_node* spare = nullptr;  // records to reuse, linked by next
  int64_t spare_count = 0;
  // The endpoints the daemon holds whose final report is not queued yet.
  int64_t held_endpoints = 0;

  ~report_queue() {
    delete_chain(first);
    delete_chain(spare);
  }
};

report_queue queue;

}  // namespace

// Queues a copy of report, unless it is an interval report that finds the
// queue full. The copy goes into a record handed back earlier; only while
// there is none (the first reports, or more queued than ever before) is
// one allocated, under the lock: RPC threads wait for that at warm-up only.
//
// The bound counts the held endpoints and each ended one whose final report
// is still queued: reports leave in order, so its interval reports are
// queued before its final report, and a flow that ends right after a
// reporting interval (its closing interval report comes on top) leaves the
// room it had until a client has taken them. An endpoint's final report and
// its leaving the held ones are one step under the lock, so that no worker
// sees it counted twice or not at all.
void report_queue_push(const report_record& report, report_endpoint endpoint) {
  const bool interval = report.type != report_kind_final;
  const std::lock_guard<std::mutex> hold(report_lock);
  if (endpoint == report_endpoint_ends && queue.held_endpoints > 0) --queue.held_endpoints;
  const int64_t endpoints = queue.held_endpoints + (queue.count - queue.intervals);
  if (interval && queue.intervals >= max_queued_interval_reports_for(endpoints)) {
    ++queue.dropped;  // no controller fetches; keep the memory bounded
    return;
  }
  report_node* added = queue.spare;
  if (added != nullptr) {
    queue.spare = added->next;
    --queue.spare_count;
  } else {
    added = new report_node;
  }
  added->record = report;
  added->next = nullptr;
  if (queue.last == nullptr) {
    queue.first = added;
  } else {
    queue.last->next = added;
  }
  queue.last = added;
  ++queue.count;
  if (interval) ++queue.intervals;
}

void report_queue_hold_endpoints(int64_t delta) {
  const std::lock_guard<std::mutex> hold(report_lock);
  queue.held_endpoints += delta;
  if (queue.held_endpoints < 0) queue.held_endpoints = 0;
}

int64_t report_queue_held_endpoints() {
  const std::lock_guard<std::mutex> hold(report_lock);
  return queue.held_endpoints;
}

report_chain take_reports(int32_t& more) {
  const std::lock_guard<std::mutex> hold(report_lock);
  if (queue.count <= report_take_limit) {
    more = 0;
    queue.last = nullptr;
    queue.count = 0;
    queue.intervals = 0;
    return report_chain(std::exchange(queue.first, nullptr));
  }
  // The walk covers the reports handed out, never the rest of the queue.
  report_node* cut = queue.first;
  int64_t intervals = cut->record.type != report_kind_final ? 1 : 0;
  for (int i = 1; i < report_take_limit; ++i) {
    cut = cut->next;
    if (cut->record.type != report_kind_final) ++intervals;
  }
  report_chain taken(queue.first);
  queue.first = std::exchange(cut->next, nullptr);
  queue.count -= report_take_limit;
  queue.intervals -= intervals;
  more = 1;
  return taken;
}

// The records handed back are kept while the store holds no more than the
// interval reports the queue may hold for the endpoints last seen; the
// store shrinks to that bound once they are gone. What goes is deleted
// after the lock is let go.
void report_chain_release::operator()(report_node* first) const {
  report_node* excess = nullptr;
  {
    const std::lock_guard<std::mutex> hold(report_lock);
    const int64_t keep = max_queued_interval_reports_for(queue.held_endpoints);
    while (first != nullptr) {
      report_node* node = std::exchange(first, first->next);
      node->next = queue.spare;
      queue.spare = node;
      ++queue.spare_count;
    }
    for (; queue.spare_count > keep; --queue.spare_count) {
      report_node* node = std::exchange(queue.spare, queue.spare->next);
      node->next = excess;
      excess = node;
    }
  }
  delete_chain(excess);
}

int64_t report_pool_count() {
  const std::lock_guard<std::mutex> hold(report_lock);
  return queue.spare_count;
}

int64_t report_queue_count() {
  const std::lock_guard<std::mutex> hold(report_lock);
  return queue.count;
}

uint64_t report_queue_dropped() {
  const std::lock_guard<std::mutex> hold(report_lock);
  return queue.dropped;
}

}  // namespace tarnstock
