#include "stop/stop_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/protocol.h"

namespace tarnstock {

namespace {

bool ipv6_text_valid(const char* host) {
  in6_addr address;
  return inet_pton(AF_INET6, host, &address) == 1;
}

}  // namespace

stop_target stop_target_from_address(const char* address) {
  // split_rpc_address cuts its text in place; the parser's copy stays whole.
  std::string copy(address);
  char* host = copy.data();
  stop_target target;
  split_rpc_address(host, target.port, target.ipv6);
  target.host = host;
  target.host_valid = !target.ipv6 || ipv6_text_valid(host);
  target.port_valid = target.port >= 1 && target.port <= 65535;
  target.url = rpc_url(host, target.port, target.ipv6);
  return target;
}

}  // namespace tarnstock
