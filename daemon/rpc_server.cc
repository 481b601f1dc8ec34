#include "daemon/rpc_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>

#include <xmlrpc-c/server_abyss.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "daemon/method_handlers.h"

namespace tarnstock {

namespace {

struct addrinfo_release {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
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

}  // namespace

unique_registry rpc_create_registry() {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  unique_registry registry(xmlrpc_registry_new(&env));
  if (env.fault_occurred) print_fatal(0, "XML-RPC Fault: %s (%d)", env.fault_string, env.fault_code);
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
    if (socket.valid()) return socket;
    last_error = errno;
  }
  print_fatal(last_error, "failed to bind RPC listen socket");
}

void rpc_run_server(xmlrpc_registry* registry, unique_fd socket) {
  xmlrpc_server_abyss_parms parameters{};
  parameters.config_file_name = nullptr;
  parameters.registryP = registry;
  parameters.runfirst = nullptr;
  parameters.runfirst_arg = nullptr;
  parameters.port_number = 0;  // the socket is bound already
  parameters.log_file_name = nullptr;
  parameters.keepalive_timeout = 60;
  parameters.keepalive_max_conn = 1000;
  parameters.timeout = 0;
  parameters.dont_advertise = true;
  parameters.socket_bound = true;
  parameters.socket_handle = socket.release();  // the server owns it from here on

  xmlrpc_env env;
  xmlrpc_env_init(&env);
  // The size through socket_handle, as XMLRPC_APSIZE(socket_handle) means
  // it; that macro takes the member's offset through a null pointer, which
  // is undefined behaviour.
  constexpr size_t parameters_size = offsetof(xmlrpc_server_abyss_parms, socket_handle) +
                                     sizeof parameters.socket_handle;
  xmlrpc_server_abyss(&env, &parameters, parameters_size);
  if (env.fault_occurred) log_write(LOG_ALERT, "XML-RPC Fault: %s (%d)", env.fault_string, env.fault_code);
  print_fatal(0, "control should never reach end of main()");
}

}  // namespace tarnstock
