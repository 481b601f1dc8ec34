// The controller's stop request, its one global: set by the first SIGINT
// (sigint.h) or when standard output is found closed (output.h), never
// cleared. The run tests it at its test points and goes on to its stop
// phase; the XML-RPC client watches it to abandon a start-up or polling call
// in progress (daemon_calls.h).
//
// Thread safety: a lock-free atomic, which a signal handler may set; any
// thread may read and set it.
#pragma once

#include <atomic>

namespace tarnstock {

inline std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only set lock-free atomics");

}  // namespace tarnstock
