// The controller's SIGINT handling. The first SIGINT asks the run to stop
// its flows gracefully (stop_requested.h) and says so on standard error; a
// second one ends the process at once with exit status 1, without stopping
// flows or printing reports.
//
// SIGPIPE is ignored: a reader of standard output that goes away (a pipe
// into head) is seen as EPIPE by the report output, which then asks for the
// stop in the same way (output.h); a SIGINT after that ends the process.
//
// Thread safety: the handler does only async-signal-safe work (write(2),
// _exit(2), setting the lock-free stop_requested).
#pragma once

#include "controller/stop_requested.h"

namespace tarnstock {

// Installs the handler with an empty signal mask and no flags, so that a
// system call it interrupts (a sleep between polls) is not restarted.
// false when sigaction fails.
bool sigint_install();

// Sets SIGPIPE to be ignored. false when that fails.
bool sigpipe_ignore();

}  // namespace tarnstock
