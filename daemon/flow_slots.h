// The places by which every worker of a daemon can reach a flow endpoint
// that another worker owns, and the lock that makes one thread at a time
// work on it. Each endpoint takes a slot when it is added and gives it back
// when it ends; a slot's generation counts its endpoints, so that a key
// (slot and generation) taken from a readiness long ago cannot reach the
// endpoint that holds the slot now. Slots live as long as their table, so a
// stale key always finds a lock to take, never freed memory.
//
// Thread safety: slot_take and slot_give_back run under the caller's own
// lock of the table's owner (the worker pool's); a slot's flow and
// generation are read and written only under the slot's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnstock {

struct test_flow;

struct flow_slot {
  std::mutex lock;            // held by the one thread that works on the flow
  test_flow* flow = nullptr;  // the endpoint in the slot, none while free
  uint32_t generation = 0;    // rises when an endpoint gives the slot back
};

struct flow_slots {
  std::unique_ptr<flow_slot[]> slots;
  int32_t count = 0;          // slots in the table, fixed once open
  std::vector<int32_t> free;  // the slots that hold no endpoint
};

// Makes count free slots.
void slots_open(flow_slots& table, int32_t count);

// The index of a free slot, taken; -1 when none is free.
int32_t slot_take(flow_slots& table);

// Gives a slot back to the free ones.
void slot_give_back(flow_slots& table, int32_t index);

// The key of a slot at its generation, and back; a key of no slot gives
// nullptr.
uint64_t slot_key(int32_t index, uint32_t generation);
flow_slot* slot_of_key(flow_slots& table, uint64_t key, uint32_t& generation);

}  // namespace tarnstock
