// The flows of a daemon whose test sockets were found ready, waiting for
// any worker to move their data, oldest first. The worker that owns a flow
// finds its socket ready and queues it; whichever worker comes first takes
// it: so every queued flow gets its turn in the order it became ready,
// whatever processor time its owner gets. A flow is queued at most once at
// a time (it is watched once-only until it is served), and the queue holds
// twice as many entries as a daemon holds endpoints, which leaves room for
// the entries of flows that ended while queued.
//
// Thread safety: every call may come from any thread; the queue's lock is
// held only to copy entries in or out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/protocol.h"
#include "daemon/fixed_ring.h"

namespace tarnstock {

// One flow to serve: its slot key (flow_slots.h) and what its socket was
// found ready for (watch_event bits).
struct run_entry {
  uint64_t key = 0;
  uint32_t events = 0;
};

struct run_queue {
  std::mutex lock;  // guards entries and sleeping
  fixed_ring<run_entry, 2 * static_cast<size_t>(max_daemon_endpoints)> entries;
  // The workers that wait for their own sockets while nothing is queued;
  // one of them is woken when entries wait (room made at open).
  std::vector<int32_t> sleeping;
  // The number of entries, readable without the lock: a worker about to
  // wait looks at it to know whether it has work waiting.
  std::atomic<size_t> queued{0};
};

// Makes room for the sleeping workers of a pool of workers.
void run_queue_open(run_queue& queue, size_t workers);

// Queues count entries in order; returns how many found room (the rest,
// from the first that found none, were not queued). wake becomes the index
// of a sleeping worker to wake for them, no longer sleeping, or -1.
int run_queue_push(run_queue& queue, const run_entry* entries, int count, int32_t& wake);

// Takes the oldest entries into taken, up to room and up to an even share
// among takers workers (at least one), so that the others find theirs;
// returns their number. wake as for run_queue_push, for the entries left.
int run_queue_take(run_queue& queue, run_entry* taken, int room, size_t takers, int32_t& wake);

// A worker about to wait for its own sockets: true, with the worker among
// the sleeping, when nothing is queued; false when it has entries to take
// instead.
bool run_queue_sleep(run_queue& queue, int32_t worker);

// The worker's wait is over: it is no longer among the sleeping.
void run_queue_awake(run_queue& queue, int32_t worker);

// Whether entries wait, as last seen without the lock.
bool run_queue_waiting(const run_queue& queue);

}  // namespace tarnstock
