/*
 * Wraps one epoll instance, translating watch_event bits to epoll's on the way in and back on the
 * way out. open must come first, since it creates the state that the other calls dereference.
 * Additions, changes and removals go through epoll_change, which leaves the owner pointer with the
 * kernel; wait fills the events buffer and found decodes one entry of it.
 */
#include "daemon/watch_set.h"

#include <sys/epoll.h>

#include <cerrno>
#include <vector>

#include "common/diagnostics.h"
#include "common/unique_fd.h"

namespace tarnstock {

struct watch_set::state {
  unique_fd epoll;                  // the kernel's set
  std::vector<epoll_event> events;  // what one wait found, room made once
};

namespace {

// Error and hang-up bits are dropped here, as epoll reports both unasked. Example: watch_read |
// watch_urgent (5) gives EPOLLIN | EPOLLPRI.
uint32_t epoll_events_of(uint32_t events) {
  uint32_t wanted = 0;
  if ((events & watch_read) != 0) wanted |= EPOLLIN;
  if ((events & watch_write) != 0) wanted |= EPOLLOUT;
  if ((events & watch_urgent) != 0) wanted |= EPOLLPRI;
  return wanted;
}

uint32_t watch_events_of(uint32_t found) {
  uint32_t events = 0;
  if ((found & EPOLLIN) != 0) events |= watch_read;
  if ((found & EPOLLOUT) != 0) events |= watch_write;
  if ((found & EPOLLPRI) != 0) events |= watch_urgent;
  if ((found & EPOLLERR) != 0) events |= watch_error;
  if ((found & EPOLLHUP) != 0) events |= watch_hang_up;
  return events;
}

void epoll_change(int epoll, int operation, int descriptor, uint32_t events, void* owner,
                  uint32_t flags = 0) {
  epoll_event change{};
  change.events = epoll_events_of(events) | flags;
  change.data.ptr = owner;
  if (epoll_ctl(epoll, operation, descriptor, &change) != 0) {
    print_fatal(errno, "epoll_ctl() failed");
  }
}

}  // namespace

watch_set::watch_set() = default;
watch_set::~watch_set() = default;

void watch_set::open(size_t capacity) {
  state_ = std::make_unique<state>();
  // Sized, not merely reserved: wait passes size() as the most entries the kernel may write. A
  // capacity of 0 would make the wait fail with EINVAL, which is fatal.
  state_->events.resize(capacity);
  state_->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!state_->epoll.valid()) print_fatal(errno, "epoll_create1() failed");
}

void watch_set::add(int descriptor, uint32_t events, void* owner) {
  epoll_change(state_->epoll.get(), EPOLL_CTL_ADD, descriptor, events, owner);
}

void watch_set::change(int descriptor, uint32_t events, void* owner) {
  epoll_change(state_->epoll.get(), EPOLL_CTL_MOD, descriptor, events, owner);
}

void watch_set::add_once(int descriptor, uint32_t events, void* owner) {
  epoll_change(state_->epoll.get(), EPOLL_CTL_ADD, descriptor, events, owner, EPOLLONESHOT);
}

// Touches only the epoll descriptor, not the events buffer that a concurrent wait fills.
// EPOLL_CTL_MOD checks readiness afresh, so data that came while disarmed is still reported.
void watch_set::arm_once(int descriptor, uint32_t events, void* owner) {
  epoll_change(state_->epoll.get(), EPOLL_CTL_MOD, descriptor, events, owner, EPOLLONESHOT);
}

void watch_set::remove(int descriptor) {
  epoll_change(state_->epoll.get(), EPOLL_CTL_DEL, descriptor, 0, nullptr);
}

int watch_set::wait(const timespec* limit) {
  const int count = epoll_pwait2(state_->epoll.get(), state_->events.data(),
                                 static_cast<int>(state_->events.size()), limit, nullptr);
  // 0 means the limit passed.
  if (count >= 0) return count;
  if (errno == EINTR) return -1;
  print_fatal(errno, "epoll_pwait2() failed");
}

// The index is unchecked; entries from the last count on are stale.
watch_found watch_set::found(int index) const {
  const epoll_event& event = state_->events[static_cast<size_t>(index)];
  return watch_found{event.data.ptr, watch_events_of(event.events)};
}

}  // namespace tarnstock
