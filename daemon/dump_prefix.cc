/*
 * Keeps one process-wide string behind a mutex, copied in and out whole.
 */
#include "daemon/dump_prefix.h"

#include <mutex>

namespace tarnstock {

namespace {

std::mutex dump_prefix_lock;
std::string dump_prefix;  // guarded by dump_prefix_lock

}  // namespace

void dump_prefix_replace(const std::string& prefix) {
  const std::lock_guard<std::mutex> lock(dump_prefix_lock);
  dump_prefix = prefix;
}

std::string dump_prefix_copy() {
  const std::lock_guard<std::mutex> lock(dump_prefix_lock);
  // The returned copy is complete before the lock is released.
  return dump_prefix;
}

}  // namespace tarnstock
