/*
 * Publishes one start time through an atomic flag; release and acquire ordering keep waiters from
 * reading it unset.
 */
#include "daemon/start_gate.h"

namespace tarnstock {

void start_gate_open(start_gate& gate) {
  time_now(gate.start);
  gate.open.store(1, std::memory_order_release);
  gate.open.notify_all();
}

timestamp start_gate_wait(start_gate& gate) {
  gate.open.wait(0, std::memory_order_acquire);
  return gate.start;
}

}  // namespace tarnstock
