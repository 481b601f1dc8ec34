// The one start time of a start_flows call, shared by the workers. The call
// hands every worker its request first and only then takes the time and
// opens the gate, which lets every waiting worker go at once; each starts
// its flows from that time.
//
// Both halves matter on a loaded host, where tens of workers share the
// processors: a woken worker that starts moving data takes its processor
// from the thread that woke it. Were the workers handed the time and woken
// one after another (by the hand-offs, or by a condition variable whose
// waiters pass its lock on one by one), each wake-up would wait for the
// previous worker's time slice, and the last workers would start a fifth of
// a second after the time their first reports begin at. Waiting workers run
// no flows, so the hand-offs go quickly; the gate wakes every waiter in one
// system call.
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
