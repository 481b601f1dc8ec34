// A first-in, first-out queue of at most N entries in a fixed array inside
// the record that holds it. It allocates nothing: a flow gets its rings with
// its record when it is set up, and the data path only copies entries in and
// out. A full ring refuses the next entry, so what it holds never grows past
// N. The array's places are left as allocated until an entry is written,
// so that the memory of a ring that stays empty is never touched.
//
// Thread safety: none; a ring belongs to the thread of its record (for a
// flow's rings, the worker).
#pragma once

#include <cstddef>
#include <type_traits>

namespace tarnstock {

template <typename T, size_t N>
struct fixed_ring {
  static_assert(N > 0, "a ring holds at least one entry");
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "entries are copied in and out as plain values");
  // One entry's place. Places are never initialised: an entry is written
  // before it is read, so a flow whose ring stays empty (every bulk flow)
  // never touches the pages of its array, and the kernel never gives it
  // memory for them.
  union slot {
    T value;
    slot() {}
  };
  slot entries[N];
  size_t first = 0;  // index of the oldest entry
  size_t count = 0;  // entries held, 0 to N

  fixed_ring() = default;
  // A copy takes the entries held and no other place, so that copying an
  // empty ring (as resetting a flow record does) touches none of its array.
  fixed_ring(const fixed_ring& other) { copy_held(other); }
  fixed_ring& operator=(const fixed_ring& other) {
    if (this != &other) copy_held(other);
    return *this;
  }

 private:
  void copy_held(const fixed_ring& other) {
    for (size_t i = 0; i < other.count; ++i) {
      entries[i].value = other.entries[(other.first + i) % N].value;
    }
    first = 0;
    count = other.count;
  }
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
  ring.entries[(ring.first + ring.count) % N].value = entry;
  ring.count += 1;
  return true;
}

// The entry index places after the oldest (0 is the oldest); index must be
// below count.
template <typename T, size_t N>
const T& ring_at(const fixed_ring<T, N>& ring, size_t index) {
  return ring.entries[(ring.first + index) % N].value;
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
