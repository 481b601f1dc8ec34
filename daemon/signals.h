// Process signals of the daemon. SIGHUP, SIGALRM, SIGCHLD, SIGINT and SIGTERM
// are blocked in every thread and taken by one signal thread with sigwait, so
// that logging, reaping children and shutting down happen in ordinary thread
// context rather than inside an asynchronous handler: a handler that logs or
// exits could deadlock on a lock that the interrupted thread holds. SIGPIPE
// is ignored: a write to a closed test connection fails with EPIPE instead.
//
// Thread safety: install_signal_handling runs on the main thread before any
// other thread exists (every later thread inherits the blocked set);
// start_signal_thread once, after the daemon has detached, since threads do
// not survive the fork of daemon(3).
#pragma once

namespace tarnstock {

// Ignores SIGPIPE, blocks the handled signals and installs their actions.
// Failures are fatal.
void install_signal_handling();

// Starts the thread that handles the blocked signals for the rest of the
// process's life. Signals that arrived before are handled at once.
void start_signal_thread();

// A function run by the signal thread just before SIGINT or SIGTERM ends the
// process, to flush what must survive (capture files). One hook; none by
// default.
void set_shutdown_hook(void (*hook)());

}  // namespace tarnstock
