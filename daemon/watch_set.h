// The descriptors one worker waits on, and the wait: the system's readiness
// interface behind a small set of calls. A port provides them in
// watch_set_<system>.cc; Linux uses epoll. A descriptor is added once with
// the events it is watched for and an owner that every readiness found for
// it carries back (the worker gives its flow, or none for the request
// queue's wake-up descriptor), and stays until it is removed or closed: a
// descriptor that closes leaves the set by itself, so a closed one is never
// removed (its number may already name another socket).
//
// Thread safety: a set belongs to one thread, but for arm_once.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnstock {

// What a descriptor is watched for, and what a wait found, as bits.
enum watch_event : uint32_t {
  watch_read = 1,      // readable; for a listening socket, a connection waits
  watch_write = 2,     // writable
  watch_urgent = 4,    // urgent data waits (the exception of select)
  watch_error = 8,     // found only, never asked for: an error is pending
  watch_hang_up = 16,  // found only, never asked for: the connection ended
};

// One readiness a wait found.
struct watch_found {
  void* owner = nullptr;  // as the descriptor was added or changed with
  uint32_t events = 0;    // watch_event bits
};

// Owns the system's set; neither copied nor moved (a worker keeps its own
// in place).
class watch_set {
 public:
  watch_set();
  ~watch_set();
  watch_set(const watch_set&) = delete;
  watch_set& operator=(const watch_set&) = delete;

  // Opens the set, with room for capacity readinesses in one wait. Failures
  // are fatal.
  void open(size_t capacity);

  // Adds the descriptor, watched for events (watch_read, watch_write,
  // watch_urgent), with its owner. Failures are fatal.
  void add(int descriptor, uint32_t events, void* owner);

  // Changes the events and owner of a descriptor in the set. Failures are
  // fatal.
  void change(int descriptor, uint32_t events, void* owner);

  // As add and change, but once-only: the first readiness a wait finds
  // disarms the descriptor until arm_once arms it again (or change makes it
  // a plain one). arm_once may come from any thread, also while the set's
  // own thread waits. Failures are fatal.
  void add_once(int descriptor, uint32_t events, void* owner);
  void arm_once(int descriptor, uint32_t events, void* owner);

  // Removes an open descriptor from the set. Failures are fatal.
  void remove(int descriptor);

  // Waits until a descriptor is ready or limit has passed (none: without
  // limit) and returns the number of readinesses found, which found(0) to
  // found(count - 1) give until the next wait; -1 when a signal interrupted
  // the wait. Other failures are fatal.
  int wait(const timespec* limit);
  watch_found found(int index) const;

 private:
  struct state;  // the system's own, in watch_set_<system>.cc
  std::unique_ptr<state> state_;
};

}  // namespace tarnstock
