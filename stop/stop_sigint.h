// The stop tool's SIGINT handling. The first SIGINT gives up the call in
// progress (or, between two calls, the next one) at once, and the tool goes
// on with the next address; a second SIGINT ends the tool at once with exit
// status 1.
//
// Thread safety: call_abandon_requested is a lock-free atomic, set by the
// handler and read and cleared by the main thread. The handler does only
// async-signal-safe work.
#pragma once

#include <atomic>

namespace tarnstock {

// Set by the first SIGINT; the XML-RPC client watches it during a call, and
// the tool clears it once the call is over.
extern std::atomic<bool> call_abandon_requested;
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only set lock-free atomics");

// Installs the handler with an empty signal mask and without SA_RESTART, so
// that the signal also wakes the client's wait. false when sigaction fails.
bool stop_sigint_install();

}  // namespace tarnstock
