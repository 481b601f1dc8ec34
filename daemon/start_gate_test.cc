#include "daemon/start_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tarnstock {
namespace {

// Workers that reach the gate before and after it opens all start from the
// one time it was opened at, and none from an earlier one.
TEST(StartGate, EveryWaiterGetsTheTimeOfTheOpening) {
  start_gate gate;
  std::vector<timestamp> starts(8);
  std::vector<std::thread> early;
  for (size_t i = 0; i < 4; ++i) {
    early.emplace_back([&gate, &starts, i] { starts[i] = start_gate_wait(gate); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them wait
  timestamp before;
  time_now(before);
  start_gate_open(gate);
  for (std::thread& t : early) t.join();
  for (size_t i = 4; i < starts.size(); ++i) starts[i] = start_gate_wait(gate);

  EXPECT_FALSE(time_later(before, gate.start));
  for (const timestamp& start : starts) {
    EXPECT_EQ(start.seconds, gate.start.seconds);
    EXPECT_EQ(start.nanoseconds, gate.start.nanoseconds);
  }
}

}  // namespace
}  // namespace tarnstock
