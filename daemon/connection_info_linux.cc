#include "daemon/connection_info.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "daemon/tcp_counters.h"

namespace tarnstock {

namespace {

// IP_MTU at level IPPROTO_IP: the kernel's current path MTU of a connected
// socket. Named by number because not every system header defines it.
constexpr int ip_mtu_option = 14;
constexpr size_t tcp_info_buffer_size = 256;

}  // namespace

int tcp_info_query(int socket, flow_statistics& block) {
  // The kernel copies at most the buffer's length and may know a longer
  // record than the headers do, or (an older kernel) a shorter one; the
  // zeroed rest reads as 0.
  static_assert(sizeof(tcp_info) <= tcp_info_buffer_size);
  alignas(tcp_info) unsigned char buffer[tcp_info_buffer_size] = {};
  socklen_t length = sizeof buffer;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, buffer, &length) != 0) return -1;
  tcp_info info;
  std::memcpy(&info, buffer, sizeof info);
  tcp_counters_from_info(buffer, length, block.counters);
  // Linux offers every snapshot value.
#define TARNSTOCK_SNAPSHOT_COPY(wire_struct, name, ...) block.tcp.name = info.name;
  TARNSTOCK_TCP_SNAPSHOT_FIELDS(TARNSTOCK_SNAPSHOT_COPY)
#undef TARNSTOCK_SNAPSHOT_COPY
  return 0;
}

int32_t path_mtu(int socket) {
  if (socket < 0) return 0;
  int32_t mtu = 0;
  socklen_t length = sizeof mtu;
  if (getsockopt(socket, IPPROTO_IP, ip_mtu_option, &mtu, &length) != 0) return 0;
  return mtu;
}

}  // namespace tarnstock
