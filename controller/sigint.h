// The controller's SIGINT handling. The first SIGINT asks the run to stop
// its flows gracefully (stop_requested, which the run tests at its test
// points and the XML-RPC client watches to abandon a call in progress) and
// says so on standard error; a second one ends the process at once with
// exit status 1, without stopping flows or printing reports.
//
// SIGPIPE is ignored: a reader of standard output that goes away (a pipe
// into head) is seen as EPIPE by the report output, which then asks for the
// stop in the same way (output.h); a SIGINT after that ends the process.
//
// Thread safety: stop_requested is a lock-free atomic, set by the handler
// and read by the main thread. The handler itself does only
// async-signal-safe work (write(2), _exit(2)).
#pragma once

#include <atomic>

namespace tarnstock {

// Set by the first SIGINT, or when standard output is found closed.
extern std::atomic<bool> stop_requested;
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only set lock-free atomics");

// Installs the handler with an empty signal mask and no flags, so that a
// system call it interrupts (a sleep between polls) is not restarted.
// false when sigaction fails.
bool sigint_install();

// Sets SIGPIPE to be ignored. false when that fails.
bool sigpipe_ignore();

}  // namespace tarnstock
