/*
 * Asks the kernel for the scheduling itself at start-up, as a trial on the calling thread, so a
 * refusal ends the process early; the later call on the worker only logs failures.
 */
#include "daemon/worker_timing.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <syslog.h>

#include <cstdlib>

#include "common/daemon_log.h"
#include "common/diagnostics.h"

namespace tarnstock {

void worker_timing_check(bool realtime) {
  if (!realtime) return;
  // Tried on the main thread and undone at once: moving back to the
  // ordinary policy is always permitted.
  const sched_param fifo{worker_realtime_priority};
  // The error number is the return value; errno is not set.
  const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
  if (error != 0) {
    print_diagnostic(diag_error, error,
                     "-r: real-time priority is not permitted (it needs root, CAP_SYS_NICE or "
                     "an RLIMIT_RTPRIO of at least %d)",
                     worker_realtime_priority);
    std::exit(EXIT_FAILURE);
  }
  // SCHED_OTHER accepts only priority 0. Without this step, threads created later would by default
  // inherit SCHED_FIFO.
  const sched_param ordinary{0};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
}

void worker_timing_apply(bool realtime) {
  // The unit is nanoseconds; 0 would restore the default slack instead.
  if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) {
    log_write(LOG_WARNING, "could not lower the worker's timer slack");
  }
  if (!realtime) return;
  const sched_param fifo{worker_realtime_priority};
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
    log_write(LOG_WARNING, "could not give the worker real-time priority");
  }
}

}  // namespace tarnstock
