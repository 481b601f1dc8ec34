// A first-in, first-out queue of at most N entries in a fixed array inside
// the record that holds it. It allocates nothing: a flow gets its rings with
// its record when it is set up, and the data path only copies entries in and
// out. A full ring refuses the next entry, so what it holds never grows past
// N.
//
// Thread safety: none; a ring belongs to the thread of its record (for a
// flow's rings, the worker).
#pragma once

#include <cstddef>

namespace tarnstock {

template <typename T, size_t N>
struct fixed_ring {
  static_assert(N > 0, "a ring holds at least one entry");
  T entries[N] = {};
  size_t first = 0;  // index of the oldest entry
  size_t count = 0;  // entries held, 0 to N
};

template <typename T, size_t N>
constexpr size_t ring_capacity(const fixed_ring<T, N>&) {
  return N;
}

template <typename T, size_t N>
bool ring_empty(const fixed_ring<T, N>& ring) {
  return ring.count == 0;
}

template <typename T, size_t N>
bool ring_full(const fixed_ring<T, N>& ring) {
  return ring.count == N;
}

// Appends entry after the newest one. false, with the ring unchanged, when
// it is full.
template <typename T, size_t N>
bool ring_push_back(fixed_ring<T, N>& ring, const T& entry) {
  if (ring.count == N) return false;
  ring.entries[(ring.first + ring.count) % N] = entry;
  ring.count += 1;
  return true;
}

// The entry index places after the oldest (0 is the oldest); index must be
// below count.
template <typename T, size_t N>
const T& ring_at(const fixed_ring<T, N>& ring, size_t index) {
  return ring.entries[(ring.first + index) % N];
}

// Drops the oldest dropped entries, or all when it holds fewer.
template <typename T, size_t N>
void ring_drop_front(fixed_ring<T, N>& ring, size_t dropped) {
  if (dropped > ring.count) dropped = ring.count;
  ring.first = (ring.first + dropped) % N;
  ring.count -= dropped;
}

template <typename T, size_t N>
void ring_clear(fixed_ring<T, N>& ring) {
  ring.first = 0;
  ring.count = 0;
}

}  // namespace tarnstock
