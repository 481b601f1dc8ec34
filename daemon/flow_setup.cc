#include "daemon/flow_setup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "daemon/block_engine.h"
#include "daemon/block_memory.h"
#include "daemon/capture.h"
#include "daemon/daemon_settings.h"
#include "daemon/socket_options.h"
#include "daemon/traffic.h"

namespace tarnstock {

namespace {

// A flow under construction; released with its resources on every failure.
using flow_owner = std::unique_ptr<test_flow>;

// A new flow of the given kind with the request's settings (and target, for
// a source) and the request's two block buffers, made here when the request
// brings none; none, with the request's error set, when they cannot be had.
flow_owner flow_create(rpc_request& request, endpoint_role kind) {
  if (!request.buffers.read && !flow_prepare_buffers(request)) return nullptr;
  flow_owner flow(new (std::nothrow) test_flow);
  if (!flow) {
    log_write(LOG_ALERT, "could not allocate memory for flow");
    set_request_error(request, "could not allocate memory for flow");
    return nullptr;
  }
  flow_init(*flow, kind);
  flow->settings = request.settings;
  if (kind == endpoint_source) flow->target = request.target;
  flow->read_buffer = std::move(request.buffers.read);
  flow->read_capacity = read_buffer_size(flow->settings.maximum_block_size);
  flow->write_buffer = std::move(request.buffers.write);
  flow->buffer_memory = std::move(request.buffers.memory);
  flow->capture = std::move(request.capture);
  flow->rng = rng_make();
  flow->id = flow->settings.flow_id;
  return flow;
}

// Tears down a flow whose set-up failed; the owner then releases the record.
void flow_discard(flow_owner& flow) {
  flow_teardown(*flow);
  flow.reset();
}

// Appends a finished flow to flows and hands the record to the list. false,
// with the request's error set and the flow discarded, when the list cannot
// take it.
bool flows_append(rpc_request& request, flow_owner& flow, flow_list& flows) {
  if (!flows.push_back(flow)) {
    log_write(LOG_ALERT, "could not allocate memory for flow");
    set_request_error(request, "could not allocate memory for flow");
    flow_discard(flow);
    return false;
  }
  return true;
}

// The first resolved entry for which a socket can be created and bound, as
// an open socket; none with errno of the last failure.
unique_fd bind_first(const addrinfo* entries) {
  for (const addrinfo* entry = entries; entry != nullptr; entry = entry->ai_next) {
    unique_fd socket(::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
    if (!socket.valid()) continue;
    if (bind(socket.get(), entry->ai_addr, entry->ai_addrlen) == 0) return socket;
    const int error = errno;
    socket.reset();
    errno = error;
  }
  return unique_fd();
}

// Resolves the destination's bind address into the request.
void resolve_bind_address(rpc_request& request) {
  const flow_params& settings = request.settings;
  const bool wildcard = settings.bind_address[0] == '\0';
  addrinfo hints{};
  hints.ai_flags = wildcard ? AI_PASSIVE : 0;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  request.resolve_error =
      getaddrinfo(wildcard ? nullptr : settings.bind_address, "0", &hints, &result);
  request.resolved.reset(request.resolve_error == 0 ? result : nullptr);
}

// Resolves the source's destination into the request.
void resolve_destination(rpc_request& request) {
  const source_target& target = request.target;
  char service[16];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(target.destination_port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  request.resolve_error = getaddrinfo(target.destination_address, service, &hints, &result);
  request.resolved.reset(request.resolve_error == 0 ? result : nullptr);
}

// The request's resolved names, looked up here when the request comes
// without (as from a test that calls the worker side directly).
void ensure_names_resolved(rpc_request& request, bool source) {
  if (request.names_resolved) return;
  if (source) {
    resolve_destination(request);
  } else {
    resolve_bind_address(request);
  }
  request.names_resolved = true;
}

// Binds a socket to the resolved bind address, on a port the system
// chooses, and listens on it, non-blocking. None, with the flow's error
// set, on failure.
unique_fd open_listen_socket(test_flow& flow, const rpc_request& request) {
  const flow_params& settings = flow.settings;
  if (int error = request.resolve_error; error != 0) {
    log_write(LOG_ALERT, "getaddrinfo() failed: %s", gai_strerror(error));
    set_flow_error(flow, "getaddrinfo() failed: %s", gai_strerror(error));
    return unique_fd();
  }
  const unique_addrinfo& entries = request.resolved;

  unique_fd socket = bind_first(entries.get());
  if (!socket.valid()) {
    const char* reason = std::strerror(errno);
    log_write(LOG_ALERT, "failed to create listen socket: %s", reason);
    set_flow_error(flow, "failed to create listen socket: %s", reason);
    return unique_fd();
  }
  // The accepted connection gets every option later; on the listening
  // socket these two only matter for the handshake, so their results are
  // not looked at.
  if (settings.mtcp) {
    const int32_t on = 1;
    setsockopt(socket.get(), IPPROTO_TCP, tcp_mtcp_option, &on, sizeof on);
  }
  setsockopt(socket.get(), IPPROTO_TCP, TCP_CONGESTION, settings.cc_alg,
             static_cast<socklen_t>(strnlen(settings.cc_alg, cc_alg_size)));
  if (listen(socket.get(), 0) != 0) {
    const char* reason = std::strerror(errno);
    log_write(LOG_ALERT, "listen failed: %s", reason);
    set_flow_error(flow, "listen failed: %s", reason);
    return unique_fd();
  }
  make_non_blocking(socket.get());
  return socket;
}

// Opens the destination's listening socket and stores it in the flow, with
// the buffer sizes asked for. The port, or -1 with the flow's error set.
int flow_listen(test_flow& flow, rpc_request& request) {
  unique_fd socket = open_listen_socket(flow, request);
  if (!socket.valid()) return -1;
  const int port = socket_port(socket.get());
  if (port < 0) {
    set_flow_error(flow, "Could not get port: %s", std::strerror(errno));
    return -1;
  }
  flow.listen_socket = std::move(socket);
  const int listener = flow.listen_socket.get();
  request.real_listen_send_buffer_size =
      set_buffer_size(listener, flow.settings.requested_send_buffer_size, SO_SNDBUF);
  request.real_listen_read_buffer_size =
      set_buffer_size(listener, flow.settings.requested_read_buffer_size, SO_RCVBUF);
  return port;
}

// Creates the test socket for the resolved destination with the buffer
// sizes asked for (before connecting, so that the handshake announces them)
// and keeps the destination's address for connecting. None, with the flow's
// error set, on failure.
unique_fd open_data_socket(test_flow& flow, rpc_request& request) {
  const source_target& target = flow.target;
  if (int error = request.resolve_error; error != 0) {
    set_flow_error(flow, "getaddrinfo() failed: %s", gai_strerror(error));
    return unique_fd();
  }
  const unique_addrinfo& entries = request.resolved;

  const addrinfo* entry = entries.get();
  unique_fd socket;
  for (; entry != nullptr; entry = entry->ai_next) {
    socket.reset(::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
    if (socket.valid()) break;
  }
  if (!socket.valid()) {
    set_flow_error(flow, "Could not create socket for \"%s:%d\": %s", target.destination_address,
                   target.destination_port, std::strerror(errno));
    return unique_fd();
  }
  request.real_send_buffer_size =
      set_buffer_size(socket.get(), flow.settings.requested_send_buffer_size, SO_SNDBUF);
  request.real_read_buffer_size =
      set_buffer_size(socket.get(), flow.settings.requested_read_buffer_size, SO_RCVBUF);
  // The address lives inside the record, so keeping it needs no memory of
  // its own and cannot fail.
  std::memcpy(&flow.peer_address, entry->ai_addr, entry->ai_addrlen);
  flow.peer_address_length = entry->ai_addrlen;
  return socket;
}

// Fails a source whose socket options, algorithm query or connect failed:
// the request carries the flow's own text.
void source_failed(rpc_request& request, flow_owner& flow) {
  set_request_error(request, "%s", flow->error.c_str());
  flow_discard(flow);
}

}  // namespace

bool flow_prepare_buffers(rpc_request& request) {
  switch (block_buffers_make(request.settings, request.buffers)) {
    case block_buffers_made:
      return true;
    case block_buffers_over_limit: {
      const auto wanted =
          static_cast<long long>(block_buffers_size(request.settings.maximum_block_size));
      const auto limit = static_cast<long long>(daemon_config.memory_limit);
      log_write(LOG_WARNING,
                "can not accept another flow, its block buffers of %lld bytes would take the "
                "daemon above its memory limit of %lld bytes (%lld bytes in use)",
                wanted, limit, static_cast<long long>(block_memory_in_use()));
      set_request_error(request,
                        "Can not accept another flow, its block buffers of %lld bytes would take "
                        "the daemon above its memory limit of %lld bytes",
                        wanted, limit);
      return false;
    }
    case block_buffers_no_memory:
      break;
  }
  log_write(LOG_ALERT, "could not allocate memory for read/write blocks");
  set_request_error(request, "could not allocate memory for read/write blocks");
  return false;
}

void flow_resolve_names(rpc_request& request, bool source) {
  ensure_names_resolved(request, source);
  if (!request.settings.traffic_dump) return;
  request.capture.bind = capture_resolve(request.settings.bind_address);
  // A source captures from before it connects; one whose destination
  // cannot be resolved fails before its capture would start.
  if (source && request.resolve_error == 0) capture_start(request.settings, request.capture);
}

void flow_add_destination(rpc_request& request, flow_list& flows) {
  ensure_names_resolved(request, false);
  flow_owner flow = flow_create(request, endpoint_destination);
  if (!flow) return;

  const int port = flow_listen(*flow, request);
  if (port < 0) {
    log_write(LOG_ALERT, "could not create listen socket for data connection: %s",
              flow->error.c_str());
    set_request_error(request, "could not create listen socket for data connection: %s",
                      flow->error.c_str());
    flow_discard(flow);
    return;
  }
  request.listen_data_port = static_cast<uint16_t>(port);
  request.flow_id = flow->id;
  flows_append(request, flow, flows);
}

void flow_add_source(rpc_request& request, flow_list& flows) {
  ensure_names_resolved(request, true);
  flow_owner flow = flow_create(request, endpoint_source);
  if (!flow) return;

  flow->test_socket = open_data_socket(*flow, request);
  if (!flow->test_socket.valid()) {
    log_write(LOG_ALERT, "could not create data socket: %s", flow->error.c_str());
    set_request_error(request, "Could not create data socket: %s", flow->error.c_str());
    flow_discard(flow);
    return;
  }
  if (apply_socket_options(*flow) != 0) {
    source_failed(request, flow);
    return;
  }
  socklen_t length = cc_alg_size;
  if (getsockopt(flow->test_socket.get(), IPPROTO_TCP, TCP_CONGESTION, request.cc_alg, &length) !=
      0) {
    set_request_error(request, "failed to determine actual congestion control algorithm: %s",
                      std::strerror(errno));
    flow_discard(flow);
    return;
  }
  // The kernel fills the whole buffer and terminates only shorter names.
  request.cc_alg[cc_alg_size - 1] = '\0';

  // The capture, when asked for, started with flow_resolve_names.
  if (!flow->target.late_connect && flow_connect(*flow) != 0) {
    source_failed(request, flow);
    return;
  }
  request.flow_id = flow->id;
  flows_append(request, flow, flows);
}

int flow_connect(test_flow& flow) {
  // The socket is non-blocking: EINPROGRESS means the handshake has begun.
  // Its outcome shows later as a pending error or a failing read or write.
  if (connect(flow.test_socket.get(), reinterpret_cast<const sockaddr*>(&flow.peer_address),
              flow.peer_address_length) == 0 ||
      errno == EINPROGRESS) {
    flow.connected = true;
    return 0;
  }
  const int error = errno;
  set_flow_error(flow, "connect() failed: %s", std::strerror(error));
  print_diagnostic(diag_error, error, "failed to connect flow %u", static_cast<unsigned>(flow.id));
  return -1;
}

int flow_accept(test_flow& flow) {
  sockaddr_storage peer{};  // 128 bytes, room for any peer address
  socklen_t peer_length = sizeof peer;
  const int socket =
      accept(flow.listen_socket.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length);
  if (socket < 0) {
    // The listening socket is non-blocking; a connection that went away
    // between the wait and accept leaves nothing to accept.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    log_write(LOG_ALERT, "accept() failed: %s", std::strerror(errno));
    return -1;
  }
  flow.test_socket.reset(socket);
  // Closing the listening socket turns away any further connection attempt.
  if (::close(flow.listen_socket.release()) != 0) log_write(LOG_WARNING, "close() failed");
  log_write(LOG_NOTICE, "client %s connected for testing (fd=%u)",
            peer_name(reinterpret_cast<const sockaddr*>(&peer), peer_length),
            static_cast<unsigned>(socket));

  capture_start(flow);
  set_buffer_size(socket, flow.settings.requested_send_buffer_size, SO_SNDBUF);
  set_buffer_size(socket, flow.settings.requested_read_buffer_size, SO_RCVBUF);
  if (apply_socket_options(flow) != 0) return -1;
  flow.state = state_accepted;
  flow.connected = true;
  return 0;
}

void flow_teardown(test_flow& flow) {
  flow_flush_warnings(flow);
  flow.test_socket.reset();
  flow.listen_socket.reset();
  // After the sockets, so that the capture holds everything up to the close.
  capture_stop(flow);
  flow.read_buffer.reset();
  flow.write_buffer.reset();
  flow.buffer_memory.reset();
  flow.peer_address = sockaddr_storage{};
  flow.peer_address_length = 0;
  flow.error = std::string();
  flow.rng.reset();
}

int socket_port(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  char service[32];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, nullptr, 0, service,
                  sizeof service, NI_NUMERICSERV) != 0) {
    return -1;
  }
  return static_cast<int>(std::strtol(service, nullptr, 10));
}

const char* peer_name(const sockaddr* address, socklen_t length) {
  thread_local char text[1025];
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
      text[0] != '\0') {
    return text;
  }
  // getnameinfo refuses, for example, a length that does not fit the
  // family; the address bytes themselves can still be shown.
  const void* bytes = nullptr;
  if (address->sa_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  }
  if (bytes == nullptr || inet_ntop(address->sa_family, bytes, text, sizeof text) == nullptr) {
    text[0] = '\0';
  }
  return text;
}

}  // namespace tarnstock
