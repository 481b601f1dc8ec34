#include "daemon/request_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <system_error>

#include "common/diagnostics.h"
#include "common/text_format.h"

namespace tarnstock {

namespace {

constexpr size_t max_error_length = 999;

// With the queue's lock held.
void queue_append(request_queue& queue, rpc_request& request) {
  if (queue.tail != nullptr) {
    queue.tail->next_request = &request;
  } else {
    queue.head = &request;
  }
  queue.tail = &request;
}

// Takes a request back out of the queue, wherever it stands. With the
// queue's lock held.
void queue_withdraw(request_queue& queue, rpc_request& request) {
  rpc_request* previous = nullptr;
  for (rpc_request* r = queue.head; r != nullptr; previous = r, r = r->next_request) {
    if (r != &request) continue;
    (previous != nullptr ? previous->next_request : queue.head) = r->next_request;
    if (queue.tail == r) queue.tail = previous;
    r->next_request = nullptr;
    return;
  }
}

// Writes one wake-up byte; true when the pipe holds one now (a full pipe
// holds plenty).
bool write_wakeup(request_queue& queue, unsigned char byte) {
  return write(queue.wakeup_write_end.get(), &byte, 1) == 1 || errno == EAGAIN;
}

}  // namespace

void request_queue_open(request_queue& queue) {
  int ends[2];
  if (pipe(ends) != 0) print_fatal(errno, "could not create pipe");
  // Both ends non-blocking: a full pipe already holds a wake-up, so a
  // writer that finds it full has nothing to wait for.
  for (const int end : ends) {
    const int flags = fcntl(end, F_GETFL);
    fcntl(end, F_SETFL, flags < 0 ? O_NONBLOCK : flags | O_NONBLOCK);
  }
  queue.wakeup_read_end.reset(ends[0]);
  queue.wakeup_write_end.reset(ends[1]);
}

bool request_post(request_queue& queue, rpc_request& request, request_type type,
                  std::condition_variable& wakeup) {
  request.type = type;
  request.error.reset();
  request.next_request = nullptr;
  request.handled = false;
  request.wakeup = &wakeup;

  const std::lock_guard<std::mutex> lock(queue.lock);
  queue_append(queue, request);
  const unsigned char byte = type;
  if (!write_wakeup(queue, byte)) {
    // Without its byte the worker might never look at the queue; withdraw
    // the request so that no caller waits for an answer that cannot come.
    queue_withdraw(queue, request);
    return false;
  }
  return true;
}

int request_wait(request_queue& queue, rpc_request& request) {
  std::unique_lock<std::mutex> lock(queue.lock);
  request.wakeup->wait(lock, [&request] { return request.handled; });
  return request.error.has_value() ? -1 : 0;
}

int hand_off_request(request_queue& queue, rpc_request& request, request_type type) {
  std::optional<std::condition_variable> wakeup;
  try {
    wakeup.emplace();
  } catch (const std::system_error&) {
    set_request_error(request, "Could not create synchronization mutex");
    return -1;
  }
  if (!request_post(queue, request, type, *wakeup)) return -1;
  return request_wait(queue, request);
}

void request_queue_wake(request_queue& queue) { write_wakeup(queue, 0); }

void set_request_error(rpc_request& request, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  request.error = format_bounded_v(max_error_length, format, arguments);
  va_end(arguments);
}

rpc_request* request_queue_take_all(request_queue& queue) {
  const std::lock_guard<std::mutex> lock(queue.lock);
  unsigned char bytes[100];
  while (read(queue.wakeup_read_end.get(), bytes, sizeof bytes) ==
         static_cast<ssize_t>(sizeof bytes)) {
  }
  rpc_request* taken = queue.head;
  queue.head = nullptr;
  queue.tail = nullptr;
  return taken;
}

void request_finish(request_queue& queue, rpc_request& request) {
  const std::lock_guard<std::mutex> lock(queue.lock);
  request.handled = true;
  request.wakeup->notify_one();
}

}  // namespace tarnstock
