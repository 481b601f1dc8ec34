#include "daemon/run_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnstock {
namespace {

std::vector<uint64_t> take_keys(run_queue& queue, int room, size_t takers, int32_t& wake) {
  run_entry taken[64];
  const int count = run_queue_take(queue, taken, room, takers, wake);
  std::vector<uint64_t> keys;
  for (int i = 0; i < count; ++i) keys.push_back(taken[i].key);
  return keys;
}

// Entries come out oldest first, each taker getting an even share of what
// waits (at least one, at most its room), and a full queue refuses the rest
// of a push from the first entry that finds no room.
TEST(RunQueue, TakersShareTheOldestEntriesAndAFullQueueRefusesTheRest) {
  run_queue queue;
  run_queue_open(queue, 4);
  std::vector<run_entry> entries;
  for (uint64_t key = 0; key < 12; ++key) entries.push_back(run_entry{key, 1});
  int32_t wake = -1;
  ASSERT_EQ(run_queue_push(queue, entries.data(), 12, wake), 12);
  EXPECT_EQ(take_keys(queue, 16, 4, wake), (std::vector<uint64_t>{0, 1, 2}));  // 12 among 4
  EXPECT_EQ(take_keys(queue, 2, 4, wake), (std::vector<uint64_t>{3, 4}));      // its room
  EXPECT_EQ(take_keys(queue, 16, 4, wake), (std::vector<uint64_t>{5}));        // 7 among 4
  EXPECT_EQ(take_keys(queue, 16, 1, wake), (std::vector<uint64_t>{6, 7, 8, 9, 10, 11}));
  EXPECT_FALSE(run_queue_waiting(queue));
  EXPECT_TRUE(take_keys(queue, 16, 1, wake).empty());

  const size_t capacity = ring_capacity(queue.entries);
  std::vector<run_entry> many(capacity + 3, run_entry{7, 1});
  EXPECT_EQ(run_queue_push(queue, many.data(), static_cast<int>(many.size()), wake),
            static_cast<int>(capacity));
  EXPECT_TRUE(run_queue_waiting(queue));
}

// A worker sleeps only while nothing is queued; entries queued or left
// behind wake one sleeping worker each time, which then sleeps no more.
TEST(RunQueue, EntriesWakeOneSleepingWorkerAtATime) {
  run_queue queue;
  run_queue_open(queue, 3);
  EXPECT_TRUE(run_queue_sleep(queue, 0));
  EXPECT_TRUE(run_queue_sleep(queue, 2));
  const run_entry entries[3] = {{1, 1}, {2, 1}, {3, 1}};
  int32_t wake = -1;
  ASSERT_EQ(run_queue_push(queue, entries, 3, wake), 3);
  const int32_t first = wake;
  EXPECT_TRUE(first == 0 || first == 2) << first;
  EXPECT_FALSE(run_queue_sleep(queue, 1)) << "entries wait: no sleep";
  take_keys(queue, 1, 3, wake);  // two left: the other sleeper
  EXPECT_EQ(wake, 2 - first);
  take_keys(queue, 1, 3, wake);
  EXPECT_EQ(wake, -1) << "nobody sleeps any more";
  run_queue_awake(queue, first);  // a woken worker's wait ends: nothing to undo
  take_keys(queue, 1, 3, wake);   // empty now
  EXPECT_EQ(wake, -1);
  EXPECT_TRUE(run_queue_sleep(queue, 1));
  run_queue_awake(queue, 1);
  ASSERT_EQ(run_queue_push(queue, entries, 1, wake), 1);
  EXPECT_EQ(wake, -1) << "a worker whose wait ended is no longer asleep";
}

}  // namespace
}  // namespace tarnstock
