// The one start time of a start_flows call, shared by the workers. The call
// hands every worker its request first and only then takes the time and
// opens the gate, which wakes every waiting worker in one system call; each
// starts its flows from that time.
//
// On a loaded host, where tens of workers share the processors, a worker
// that was handed the time and started moving data took its processor from
// the thread still handing the request to the others: with the time taken
// first, the last of 60 workers started 40 to 90 ms after the time its
// first reports begin at, against 20 to 40 ms with the gate. Waiting
// workers run no flows, so the hand-offs go quickly.
//
// Thread safety: any threads.
#pragma once

#include <atomic>

#include "common/timestamp.h"

namespace tarnstock {

struct start_gate {
  timestamp start;            // set before open, read after it
  std::atomic<int> open = 0;  // 1 once start is set
};

// Takes the start time now and lets every waiting worker go.
void start_gate_open(start_gate& gate);

// Waits until the gate is open and returns its start time.
timestamp start_gate_wait(start_gate& gate);

}  // namespace tarnstock
