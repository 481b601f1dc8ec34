#include "daemon/request_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <system_error>

#include "common/diagnostics.h"
#include "common/text_format.h"

namespace tarnstock {

std::mutex request_lock;

namespace {

constexpr size_t max_error_length = 999;

// The queue, first and last request; guarded by request_lock.
rpc_request* queue_head = nullptr;
rpc_request* queue_tail = nullptr;

int wakeup_read_end = -1;
int wakeup_write_end = -1;

void queue_append(rpc_request& request) {
  if (queue_tail != nullptr) {
    queue_tail->next_request = &request;
  } else {
    queue_head = &request;
  }
  queue_tail = &request;
}

// Takes a request back out of the queue, wherever it stands.
void queue_withdraw(rpc_request& request) {
  rpc_request* previous = nullptr;
  for (rpc_request* r = queue_head; r != nullptr; previous = r, r = r->next_request) {
    if (r != &request) continue;
    (previous != nullptr ? previous->next_request : queue_head) = r->next_request;
    if (queue_tail == r) queue_tail = previous;
    r->next_request = nullptr;
    return;
  }
}

}  // namespace

void request_queue_open() {
  int ends[2];
  if (pipe(ends) != 0) print_fatal(errno, "could not create pipe");
  int flags = fcntl(ends[0], F_GETFL);
  fcntl(ends[0], F_SETFL, flags < 0 ? O_NONBLOCK : flags | O_NONBLOCK);
  wakeup_read_end = ends[0];
  wakeup_write_end = ends[1];
}

int request_queue_wakeup_descriptor() { return wakeup_read_end; }

int hand_off_request(rpc_request& request, request_type type) {
  request.type = type;
  request.error.reset();
  request.next_request = nullptr;
  request.handled = false;

  std::optional<std::condition_variable> wakeup;
  try {
    wakeup.emplace();
  } catch (const std::system_error&) {
    set_request_error(request, "Could not create synchronization mutex");
    return -1;
  }
  request.wakeup = &*wakeup;

  std::unique_lock<std::mutex> lock(request_lock);
  queue_append(request);
  const unsigned char byte = type;
  if (write(wakeup_write_end, &byte, 1) != 1) {
    // Without its byte the worker might never look at the queue; withdraw
    // the request so that no caller waits for an answer that cannot come.
    queue_withdraw(request);
    return -1;
  }
  wakeup->wait(lock, [&request] { return request.handled; });
  return request.error.has_value() ? -1 : 0;
}

void set_request_error(rpc_request& request, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  request.error = format_bounded_v(max_error_length, format, arguments);
  va_end(arguments);
}

void request_queue_drain_wakeups() {
  unsigned char bytes[100];
  while (read(wakeup_read_end, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
  }
}

rpc_request* request_queue_pop() {
  rpc_request* request = queue_head;
  if (request == nullptr) return nullptr;
  queue_head = request->next_request;
  if (queue_head == nullptr) queue_tail = nullptr;
  request->next_request = nullptr;
  return request;
}

void request_finish(rpc_request& request) {
  request.handled = true;
  request.wakeup->notify_one();
}

}  // namespace tarnstock
