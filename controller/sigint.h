// The controller's SIGINT handling. The first SIGINT asks the run to stop
// its flows gracefully (stop_requested, which the run tests at its test
// points) and says so on standard error; a second one ends the process at
// once with exit status 1, without stopping flows or printing reports.
//
// Thread safety: stop_requested is a lock-free atomic, set by the handler
// and read by the main thread. The handler itself does only
// async-signal-safe work (write(2), _exit(2)).
#pragma once

#include <atomic>

namespace tarnstock {

// Set by the first SIGINT.
extern std::atomic<bool> stop_requested;
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only set lock-free atomics");

// Set to 1 by the first SIGINT, with stop_requested. An int because that is
// what the XML-RPC client watches (xmlrpc_client_set_interrupt) to give up
// a call in progress; only the main thread reads it.
extern int sigint_call_interrupt;

// Installs the handler with an empty signal mask and no flags, so that a
// system call it interrupts (a sleep between polls) is not restarted.
// false when sigaction fails.
bool sigint_install();

}  // namespace tarnstock
