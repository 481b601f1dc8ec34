// Names for the daemon's threads, as ps, top and perf show them and the
// tests that watch the workers look for them. A port provides
// thread_name_set in thread_name_<system>.cc; a system without thread
// names may leave it empty.
//
// Thread safety: any thread, for a thread that runs.
#pragma once

#include <pthread.h>

namespace tarnstock {

// Names the thread; a name longer than the system allows (15 characters on
// Linux) or a refusal leaves the thread unnamed.
void thread_name_set(pthread_t thread, const char* name);

}  // namespace tarnstock
