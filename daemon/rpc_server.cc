#include "daemon/rpc_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "common/text_format.h"
#include "common/xml_check.h"
#include "daemon/control_connections.h"
#include "daemon/method_handlers.h"
#include "daemon/stranger_log.h"

namespace tarnstock {

namespace {

// Control connections open at once, and the part of them that one client
// address may hold: enough for a crowd of controllers and test scripts on
// one host, never the whole port. From the soft limit on, each new
// connection displaces the one that has waited longest for a request, so
// a flood of idle connections from many addresses cannot hold the port
// either; the hard limit leaves room for the displaced ones to close.
constexpr unsigned connection_soft_limit = 128;
constexpr unsigned connection_limit = 160;
constexpr unsigned connections_per_address = 96;
// Seconds a connection may stay without moving a byte in either direction
// (a reply that its client does not read, for example).
constexpr unsigned inactivity_timeout_seconds = 10;
// Time a connection has for each complete request, from its opening or its
// last reply on.
constexpr std::chrono::milliseconds request_time{5000};
// Threads that serve connections. A call that may wait (adding a flow) runs
// on a thread of its own while its connection is suspended; the others run
// on these threads.
constexpr unsigned server_threads = 4;
constexpr int listen_backlog = 128;
constexpr auto watchdog_period = std::chrono::milliseconds(250);

constexpr const char* rpc_path = "/RPC2";

struct addrinfo_release {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

struct response_release {
  void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
using unique_response = std::unique_ptr<MHD_Response, response_release>;

struct mem_block_release {
  void operator()(xmlrpc_mem_block* block) const { xmlrpc_mem_block_free(block); }
};
using unique_mem_block = std::unique_ptr<xmlrpc_mem_block, mem_block_release>;

// What the server's callbacks share.
struct server_context {
  xmlrpc_registry* registry = nullptr;
  size_t call_stack_size = 0;  // bytes of stack a call's thread gets
  const allowed_networks* allowed = nullptr;
  xml_check_limits limits{};
  control_connection_table connections{request_time, {}, {}};
};

// Bytes of an oversized body that are read and discarded so that its
// client, which may send the whole body before it reads the answer, gets the
// answer instead of a reset connection. A larger body is answered at once.
constexpr size_t discard_limit = 8 * 1024 * 1024;

// The body of one request as it arrives, and the call made of it. The
// call's thread fills the outcome and resumes the connection as its last
// act; whoever deletes the body joins that thread first.
struct request_body {
  std::string xml;
  bool too_large = false;  // over the size limit: discarded, then refused
  size_t discarded = 0;    // bytes
  bool answered = false;   // refused before its end; the rest is dropped

  server_context* context = nullptr;
  MHD_Connection* connection = nullptr;
  pthread_t call_thread{};
  bool call_running = false;           // a call thread exists that is not joined yet
  std::atomic<bool> call_done{false};  // set by the call thread before it resumes
  bool call_fault = false;             // the library failed the call as a whole
  unique_mem_block reply;              // the call's reply document

  request_body() = default;
  request_body(const request_body&) = delete;
  request_body& operator=(const request_body&) = delete;
  ~request_body() {
    if (call_running) pthread_join(call_thread, nullptr);
  }
};

// Creates a socket for one resolved address and binds it; -1 on failure,
// leaving errno set.
unique_fd bind_to(const addrinfo& entry) {
  unique_fd socket(::socket(entry.ai_family, entry.ai_socktype, entry.ai_protocol));
  if (!socket.valid()) return socket;
  const int on = 1;
  setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (bind(socket.get(), entry.ai_addr, entry.ai_addrlen) != 0) socket.reset();
  return socket;
}

std::string address_text(const sockaddr* address) {
  char host[NI_MAXHOST] = "?";
  const socklen_t length =
      address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

std::string peer_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info != nullptr && info->client_addr != nullptr ? address_text(info->client_addr) : "?";
}

MHD_Result queue(MHD_Connection* connection, unsigned status, const char* content_type,
                 const void* body, size_t size) {
  unique_response response(
      MHD_create_response_from_buffer(size, const_cast<void*>(body), MHD_RESPMEM_MUST_COPY));
  if (!response) return MHD_NO;
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  return MHD_queue_response(connection, status, response.get());
}

MHD_Result queue_text(MHD_Connection* connection, unsigned status, const char* text) {
  return queue(connection, status, "text/plain", text, std::strlen(text));
}

MHD_Result queue_xml(MHD_Connection* connection, xmlrpc_mem_block* block) {
  return queue(connection, MHD_HTTP_OK, "text/xml; charset=utf-8",
               XMLRPC_MEMBLOCK_CONTENTS(char, block), XMLRPC_MEMBLOCK_SIZE(char, block));
}

// Answers a request that failed the XML check with an ordinary XML-RPC fault
// that carries the check's text, and logs the refusal once.
MHD_Result refuse_document(MHD_Connection* connection, const std::string& error) {
  stranger_log(LOG_WARNING, "refused XML-RPC request from %s: %s", peer_of(connection).c_str(),
               error.c_str());
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_env fault;
  xmlrpc_env_init(&fault);
  xmlrpc_env_set_fault(&fault, XMLRPC_PARSE_ERROR, error.c_str());
  unique_mem_block block(xmlrpc_mem_block_new(&env, 0));
  if (!env.fault_occurred) xmlrpc_serialize_fault(&env, block.get(), &fault);
  const MHD_Result result =
      env.fault_occurred ? queue_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "out of memory\n")
                         : queue_xml(connection, block.get());
  xmlrpc_env_clean(&fault);
  xmlrpc_env_clean(&env);
  return result;
}

// Runs the body's call through the registry into the body's outcome.
void run_call(request_body& body) {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_mem_block* output = nullptr;
  xmlrpc_registry_process_call2(&env, body.context->registry, body.xml.data(), body.xml.size(),
                                nullptr, &output);
  body.reply.reset(output);
  body.call_fault = env.fault_occurred;
  if (env.fault_occurred) {
    log_write(LOG_ERR, "XML-RPC Fault: %s (%d)", env.fault_string, env.fault_code);
  }
  xmlrpc_env_clean(&env);
}

// The thread of one call. Resuming is its last touch of the body: from then
// on the server may answer and delete it.
void* call_thread_main(void* argument) {
  auto& body = *static_cast<request_body*>(argument);
  run_call(body);
  body.call_done = true;
  MHD_resume_connection(body.connection);
  return nullptr;
}

// Queues the answer of a finished call.
MHD_Result answer_call(request_body& body) {
  if (body.call_fault) {
    return queue_text(body.connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error\n");
  }
  return queue_xml(body.connection, body.reply.get());
}

// Whether the call may wait long: adding a flow resolves its names and may
// start a capture. Every other call answers at once and runs on the server
// thread, which costs a get_reports no thread of its own at thousands of
// calls a second. A name written in an unusual form only runs inline.
bool call_may_wait(const std::string& xml) {
  return xml.find("<methodName>add_flow_") != std::string::npos;
}

// Starts a call that may wait on a thread of its own and suspends the
// connection until that thread resumes it: a slow name lookup holds up no
// other connection served by this server thread. Other calls, and a call
// for which no thread can be had, run here.
MHD_Result process_call(server_context& context, MHD_Connection* connection, request_body& body) {
  std::string error;
  if (!xml_check(body.xml, context.limits, error)) return refuse_document(connection, error);
  body.context = &context;
  body.connection = connection;
  if (!call_may_wait(body.xml)) {
    run_call(body);
    body.call_done = true;
    return answer_call(body);
  }
  pthread_attr_t attributes;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setstacksize(&attributes, context.call_stack_size);
    MHD_suspend_connection(connection);
    started = pthread_create(&body.call_thread, &attributes, call_thread_main, &body) == 0;
    pthread_attr_destroy(&attributes);
    if (started) {
      body.call_running = true;
      return MHD_YES;
    }
    MHD_resume_connection(connection);
  }
  run_call(body);
  body.call_done = true;
  return answer_call(body);
}

MHD_Result refuse_too_large(server_context& context, MHD_Connection* connection) {
  control_connection_request_received(context.connections, connection);
  stranger_log(LOG_WARNING, "refused XML-RPC request from %s: larger than %zu bytes",
               peer_of(connection).c_str(), context.limits.max_size);
  return queue_text(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request too large\n");
}

// The first call for a request, once its header is in: refuses what is not
// an XML-RPC call here, or starts collecting the body.
MHD_Result start_request(server_context& context, MHD_Connection* connection, const char* url,
                         const char* method, void** request_state) {
  if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
    control_connection_request_received(context.connections, connection);
    return queue_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                      "POST is the only HTTP method this server understands\n");
  }
  if (std::strcmp(url, rpc_path) != 0) {
    control_connection_request_received(context.connections, connection);
    return queue_text(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  }
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const unsigned long long declared = length != nullptr ? std::strtoull(length, nullptr, 10) : 0;
  if (declared > discard_limit) return refuse_too_large(context, connection);
  auto* body = new request_body;
  *request_state = body;
  if (declared > context.limits.max_size) {
    body->too_large = true;
  } else {
    body->xml.reserve(declared);
  }
  return MHD_YES;
}

MHD_Result serve_request(server_context& context, MHD_Connection* connection, const char* url,
                         const char* method, const char* upload_data, size_t* upload_data_size,
                         void** request_state) {
  if (*request_state == nullptr)
    return start_request(context, connection, url, method, request_state);
  auto& body = *static_cast<request_body*>(*request_state);
  if (body.call_running) {
    // Resumed by the call's thread, or called again before it is done.
    if (!body.call_done) return MHD_YES;
    pthread_join(body.call_thread, nullptr);
    body.call_running = false;
    return answer_call(body);
  }
  if (body.call_done) return MHD_YES;
  if (*upload_data_size != 0) {
    const size_t size = std::exchange(*upload_data_size, 0);
    if (!body.too_large && body.xml.size() + size > context.limits.max_size) {
      body.too_large = true;
      body.discarded = body.xml.size();
      std::string().swap(body.xml);
    }
    if (!body.too_large) {
      body.xml.append(upload_data, size);
      return MHD_YES;
    }
    body.discarded += size;
    if (body.answered || body.discarded <= discard_limit) return MHD_YES;
    body.answered = true;
    return refuse_too_large(context, connection);
  }
  if (body.answered) return MHD_YES;
  if (body.too_large) return refuse_too_large(context, connection);
  control_connection_request_received(context.connections, connection);
  return process_call(context, connection, body);
}

// The server's callbacks. None lets an exception out into the C library.

MHD_Result on_request(void* data, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** request_state) {
  try {
    return serve_request(*static_cast<server_context*>(data), connection, url, method, upload_data,
                         upload_data_size, request_state);
  } catch (const std::exception& error) {
    log_write(LOG_ERR, "control request failed: %s", error.what());
    return MHD_NO;  // the server closes the connection
  }
}

void on_request_done(void* data, MHD_Connection* connection, void** request_state,
                     MHD_RequestTerminationCode) {
  delete static_cast<request_body*>(*request_state);
  *request_state = nullptr;
  control_connection_reply_sent(static_cast<server_context*>(data)->connections, connection,
                                control_clock::now());
}

void on_connection_event(void* data, MHD_Connection* connection, void**,
                         MHD_ConnectionNotificationCode event) {
  auto& context = *static_cast<server_context*>(data);
  if (event == MHD_CONNECTION_NOTIFY_CLOSED) {
    control_connection_closed(context.connections, connection);
    return;
  }
  try {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    control_connection_opened(context.connections, connection, info->connect_fd,
                              peer_of(connection), control_clock::now());
  } catch (const std::exception& error) {
    log_write(LOG_ERR, "control connection not watched: %s", error.what());
  }
}

MHD_Result on_accept(void* data, const sockaddr* address, socklen_t) {
  auto& context = *static_cast<server_context*>(data);
  if (allowed_networks_permit(*context.allowed, address)) {
    try {
      control_connections_make_room(context.connections, connection_soft_limit);
    } catch (const std::exception&) {
    }
    return MHD_YES;
  }
  try {
    stranger_log(LOG_NOTICE, "refused control connection from %s: not in the allowed networks",
                 address_text(address).c_str());
  } catch (const std::exception&) {
  }
  return MHD_NO;
}

// The server's messages end in a newline of their own, which the log adds.
void on_server_log(void*, const char* format, va_list arguments) {
  try {
    std::string text;
    append_format_v(text, format, arguments);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    stranger_log(LOG_WARNING, "%s", text.c_str());
  } catch (const std::exception&) {
  }
}

}  // namespace

unique_registry rpc_create_registry() {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  unique_registry registry(xmlrpc_registry_new(&env));
  if (env.fault_occurred)
    print_fatal(0, "XML-RPC Fault: %s (%d)", env.fault_string, env.fault_code);
  xmlrpc_env_clean(&env);
  register_method_handlers(registry.get());
  return registry;
}

unique_fd rpc_bind_socket(const daemon_settings& in) {
  log_write(LOG_NOTICE, "running XML-RPC server on port %u", in.port);
  std::printf("Running XML-RPC server...\n");
  std::fflush(stdout);  // before detaching, so the line reaches the terminal

  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* resolved = nullptr;
  const std::string service = std::to_string(in.port);
  const char* host = in.bind_address.empty() ? nullptr : in.bind_address.c_str();
  if (int error = getaddrinfo(host, service.c_str(), &hints, &resolved); error != 0) {
    print_fatal(0, "Failed to find address to bind rpc_server: %s\n", gai_strerror(error));
  }
  std::unique_ptr<addrinfo, addrinfo_release> addresses(resolved);

  int last_error = 0;
  for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
    unique_fd socket = bind_to(*entry);
    if (!socket.valid()) {
      last_error = errno;
      continue;
    }
    // Listening before the daemon detaches: once the command that started
    // it returns, calls wait in the backlog until the server takes them,
    // rather than being refused while the threads start.
    if (listen(socket.get(), listen_backlog) != 0)
      print_fatal(errno, "failed to listen on RPC socket");
    return socket;
  }
  print_fatal(last_error, "failed to bind RPC listen socket");
}

void rpc_run_server(xmlrpc_registry* registry, unique_fd socket, const daemon_settings& in) {
  if (!in.allowed.empty()) {
    log_write(LOG_NOTICE, "taking XML-RPC calls only from %s",
              allowed_networks_text(in.allowed).c_str());
  }
  static server_context context;  // lives as long as the server's threads
  context.registry = registry;
  context.allowed = &in.allowed;
  context.limits = xml_check_library_limits();

  const size_t stack_size = xmlrpc_registry_max_stackSize(registry);
  context.call_stack_size = stack_size;
  MHD_Daemon* server = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
          MHD_USE_ERROR_LOG,
      0, on_accept, &context, on_request, &context, MHD_OPTION_EXTERNAL_LOGGER, on_server_log,
      nullptr, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(socket.get()),
      MHD_OPTION_THREAD_POOL_SIZE, server_threads, MHD_OPTION_THREAD_STACK_SIZE, stack_size,
      MHD_OPTION_CONNECTION_LIMIT, connection_limit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      connections_per_address, MHD_OPTION_CONNECTION_TIMEOUT, inactivity_timeout_seconds,
      MHD_OPTION_NOTIFY_CONNECTION, on_connection_event, &context, MHD_OPTION_NOTIFY_COMPLETED,
      on_request_done, &context, MHD_OPTION_END);
  if (server == nullptr) print_fatal(errno, "failed to start the XML-RPC server");
  socket.release();  // the server owns it from here on

  // The server runs on its own threads; this one shuts down connections
  // that keep their place without delivering a request. The process ends
  // from the signal thread.
  for (;;) {
    std::this_thread::sleep_for(watchdog_period);
    control_connections_expire(context.connections, control_clock::now());
  }
}

}  // namespace tarnstock
