/*
 * Passes ready flows between workers through one ring under one lock. Push and take both finish by
 * picking a sleeper if entries remain, so wakes chain from taker to taker. The caller does the
 * actual waking, from the index in wake.
 */
#include "daemon/run_queue.h"

#include <algorithm>

namespace tarnstock {

namespace {

// With the queue's lock held: a sleeping worker to wake while entries wait.
int32_t sleeper_to_wake(run_queue& queue) {
  if (ring_empty(queue.entries) || queue.sleeping.empty()) return -1;
  const int32_t worker = queue.sleeping.back();
  // Removed at once, so the next call picks another worker.
  queue.sleeping.pop_back();
  return worker;
}

}  // namespace

void run_queue_open(run_queue& queue, size_t workers) {
  const std::lock_guard<std::mutex> hold(queue.lock);
  queue.sleeping.clear();
  queue.sleeping.reserve(workers);
}

int run_queue_push(run_queue& queue, const run_entry* entries, int count, int32_t& wake) {
  const std::lock_guard<std::mutex> hold(queue.lock);
  int pushed = 0;
  while (pushed < count && ring_push_back(queue.entries, entries[pushed])) ++pushed;
  // Relaxed is enough for a hint: run_queue_sleep decides under the lock.
  queue.queued.store(queue.entries.count, std::memory_order_relaxed);
  wake = sleeper_to_wake(queue);
  return pushed;
}

int run_queue_take(run_queue& queue, run_entry* taken, int room, size_t takers, int32_t& wake) {
  const std::lock_guard<std::mutex> hold(queue.lock);
  // 7 entries among 4 takers give 1; the inner max prevents division by zero.
  const size_t share = std::max<size_t>(1, queue.entries.count / std::max<size_t>(1, takers));
  if (share < static_cast<size_t>(room)) room = static_cast<int>(share);
  int count = 0;
  while (count < room && !ring_empty(queue.entries)) {
    taken[count++] = ring_at(queue.entries, 0);
    ring_drop_front(queue.entries, 1);
  }
  queue.queued.store(queue.entries.count, std::memory_order_relaxed);
  wake = sleeper_to_wake(queue);
  return count;
}

bool run_queue_waiting(const run_queue& queue) {
  return queue.queued.load(std::memory_order_relaxed) > 0;
}

bool run_queue_sleep(run_queue& queue, int32_t worker) {
  const std::lock_guard<std::mutex> hold(queue.lock);
  // Check and enrolment share one lock hold, so a push either is seen here or finds the worker in
  // sleeping; no wake is lost.
  if (!ring_empty(queue.entries)) return false;
  queue.sleeping.push_back(worker);
  return true;
}

void run_queue_awake(run_queue& queue, int32_t worker) {
  const std::lock_guard<std::mutex> hold(queue.lock);
  const auto at = std::find(queue.sleeping.begin(), queue.sleeping.end(), worker);
  // Absent if a push or take already picked this worker.
  if (at != queue.sleeping.end()) queue.sleeping.erase(at);
}

}  // namespace tarnstock
