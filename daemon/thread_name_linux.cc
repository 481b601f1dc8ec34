/*
 * Hands the name to pthread_setname_np and drops its error result.
 */
#include "daemon/thread_name.h"

namespace tarnstock {

void thread_name_set(pthread_t thread, const char* name) { pthread_setname_np(thread, name); }

}  // namespace tarnstock
