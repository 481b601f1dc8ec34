#include "daemon/connection_info.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "daemon/tcp_counters.h"

namespace tarnstock {

namespace {

constexpr size_t tcp_info_buffer_size = 256;

}  // namespace

// The BSDs fill the snapshot values that report_layout.h marks as filled by
// FreeBSD too; the rest stay 0. A system without TCP_INFO has no record.
int tcp_info_query(int socket, flow_statistics& block) {
#ifdef TCP_INFO
  static_assert(sizeof(tcp_info) <= tcp_info_buffer_size);
  alignas(tcp_info) unsigned char buffer[tcp_info_buffer_size] = {};
  socklen_t length = sizeof buffer;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, buffer, &length) != 0) return -1;
  tcp_info info;
  std::memcpy(&info, buffer, sizeof info);
  tcp_counters_from_info(buffer, length, block.counters);
#define TARNSTOCK_SNAPSHOT_COPY(wire_struct, name, shown, header, source, ...) \
  TARNSTOCK_SNAPSHOT_COPY_##source(name)
#define TARNSTOCK_SNAPSHOT_COPY_linux_only(name)
#define TARNSTOCK_SNAPSHOT_COPY_linux_freebsd(name) block.tcp.name = info.name;
  TARNSTOCK_TCP_SNAPSHOT_FIELDS(TARNSTOCK_SNAPSHOT_COPY)
#undef TARNSTOCK_SNAPSHOT_COPY_linux_freebsd
#undef TARNSTOCK_SNAPSHOT_COPY_linux_only
#undef TARNSTOCK_SNAPSHOT_COPY
  return 0;
#else
  (void)socket;
  (void)block;
  errno = ENOPROTOOPT;
  return -1;
#endif
}

// No query for the path MTU is known here: reports carry 0, unknown.
int32_t path_mtu(int) { return 0; }

}  // namespace tarnstock
