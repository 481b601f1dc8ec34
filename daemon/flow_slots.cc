/*
 * Keeps the free indices as a stack, so the slot given back last is taken next, and packs index
 * and generation into one 64-bit key that slot_of_key splits again.
 */
#include "daemon/flow_slots.h"

namespace tarnstock {

void slots_open(flow_slots& table, int32_t count) {
  table.slots = std::make_unique<flow_slot[]>(static_cast<size_t>(count));
  table.count = count;
  table.free.clear();
  table.free.reserve(static_cast<size_t>(count));
  // The lowest index is taken first.
  for (int32_t i = count - 1; i >= 0; --i) table.free.push_back(i);
}

int32_t slot_take(flow_slots& table) {
  if (table.free.empty()) return -1;
  const int32_t index = table.free.back();
  table.free.pop_back();
  return index;
}

void slot_give_back(flow_slots& table, int32_t index) { table.free.push_back(index); }

uint64_t slot_key(int32_t index, uint32_t generation) {
  // Index 2 at generation 5 makes 0x200000005.
  return (static_cast<uint64_t>(static_cast<uint32_t>(index)) << 32) | generation;
}

flow_slot* slot_of_key(flow_slots& table, uint64_t key, uint32_t& generation) {
  const uint64_t index = key >> 32;
  // A key made from index -1 yields 4294967295 and is refused here, with generation left
  // untouched.
  if (index >= static_cast<uint64_t>(table.count)) return nullptr;
  generation = static_cast<uint32_t>(key);
  return &table.slots[index];
}

}  // namespace tarnstock
