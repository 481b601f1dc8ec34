/*
 * Pins the calling thread through an affinity mask holding one processor.
 */
#include "daemon/cpu_binding.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>

namespace tarnstock {

int cpu_bind_calling_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The set has places only for 0 to CPU_SETSIZE - 1.
  if (cpu >= CPU_SETSIZE) return EINVAL;
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace tarnstock
