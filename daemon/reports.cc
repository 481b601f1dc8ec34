#include "daemon/reports.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "common/timestamp.h"
#include "daemon/connection_info.h"
#include "daemon/report_queue.h"

namespace tarnstock {

namespace {

constexpr size_t local_address_buffer_size = 128;
constexpr size_t interface_list_buffer_size = 640;
// Interval reports reuse a path MTU queried less than this long ago, in
// seconds.
constexpr double path_mtu_refresh_interval = 1.0;

// Doubles in a report stay finite, by the same rule as on the wire.
void copy_statistics(const flow_statistics& s, report_record& r) {
  r.bytes_read = s.bytes_read;
  r.bytes_written = s.bytes_written;
  r.request_blocks_read = s.request_blocks_read;
  r.request_blocks_written = s.request_blocks_written;
  r.response_blocks_read = s.response_blocks_read;
  r.response_blocks_written = s.response_blocks_written;
  r.iat_min = wire_double(s.iat_min);
  r.iat_max = wire_double(s.iat_max);
  r.iat_sum = wire_double(s.iat_sum);
  r.delay_min = wire_double(s.delay_min);
  r.delay_max = wire_double(s.delay_max);
  r.delay_sum = wire_double(s.delay_sum);
  r.rtt_min = wire_double(s.rtt_min);
  r.rtt_max = wire_double(s.rtt_max);
  r.rtt_sum = wire_double(s.rtt_sum);
  r.tcp = s.tcp;
  r.counters = s.counters;
}

// The letter of one direction over a report that ends at end: n when bytes
// moved, d before its start, l while it runs, o when it has no duration, f
// when its time is over.
int direction_letter(uint64_t bytes, const timestamp& start, const timestamp& stop, double duration,
                     const timestamp& end) {
  if (bytes > 0) return 'n';
  const direction_state state = direction_state_at(start, stop, duration, end);
  if (state == direction_delayed) return 'd';
  if (state == direction_active) return 'l';
  if (duration == 0) return 'o';
  return 'f';
}

int report_status(const test_flow& flow, const report_record& report) {
  const int read = direction_letter(report.bytes_read, flow.read_start, flow.read_stop,
                                    flow.settings.read_duration, report.end);
  const int write = direction_letter(report.bytes_written, flow.write_start, flow.write_stop,
                                     flow.settings.write_duration, report.end);
  return read * 256 + write;
}

void clear_tcp_info(flow_statistics& block) {
  block.tcp = tcp_snapshot{};
  block.counters = tcp_counters{};
}

// The size of an address of the given family as the interface list holds
// it, 0 for families addresses_match does not compare.
size_t family_address_size(sa_family_t family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return sizeof(sockaddr);
}

// The length of one SIOCGIFCONF record. Linux records have a fixed size; the
// BSDs stretch a record to the length its address carries.
size_t interface_record_size(const ifreq& record) {
#ifdef _SIZEOF_ADDR_IFREQ
  return _SIZEOF_ADDR_IFREQ(record);
#else
  (void)record;
  return sizeof(ifreq);
#endif
}

// The name of the first listed interface whose address matches local, into
// name (IFNAMSIZ bytes). false when the list cannot be read or none matches.
bool interface_find(int socket, const sockaddr* local, char* name) {
  alignas(ifreq) unsigned char buffer[interface_list_buffer_size];
  ifconf list{};
  list.ifc_len = sizeof buffer;
  list.ifc_buf = reinterpret_cast<char*>(buffer);
  if (ioctl(socket, SIOCGIFCONF, &list) < 0) return false;
  const size_t used = list.ifc_len > 0 ? static_cast<size_t>(list.ifc_len) : 0;
  const size_t address_offset = offsetof(ifreq, ifr_addr);
  size_t offset = 0;
  while (offset + sizeof(ifreq) <= used) {
    ifreq record;
    std::memcpy(&record, buffer + offset, sizeof record);
    const size_t address_size = family_address_size(record.ifr_addr.sa_family);
    if (offset + address_offset + address_size > used) break;
    // Copied out because a record's address need not be aligned for its
    // family's structure.
    sockaddr_storage address{};
    std::memcpy(&address, buffer + offset + address_offset, address_size);
    if (addresses_match(reinterpret_cast<const sockaddr*>(&address), local)) {
      std::memcpy(name, record.ifr_name, IFNAMSIZ);
      name[IFNAMSIZ - 1] = '\0';
      return true;
    }
    const size_t step = interface_record_size(record);
    if (step == 0) break;
    offset += step;
  }
  return false;
}

bool ipv6_unspecified(const in6_addr& address) {
  static const in6_addr zero{};
  return std::memcmp(&address, &zero, sizeof zero) == 0;
}

uint16_t address_port(const sockaddr* address) {
  if (address->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  return reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
}

// The path MTU for a report of the flow made at now. An interval report
// takes the one queried less than a second before (a getsockopt call per
// report and flow adds up at hundreds of flows); a final report, or a
// clock that stepped back, queries it again.
int32_t report_path_mtu(test_flow& flow, const timestamp& now, bool final_report) {
  const double age = seconds_between(flow.report_pmtu_time, now);
  if (final_report || time_is_zero(flow.report_pmtu_time) || age < 0 ||
      age >= path_mtu_refresh_interval) {
    flow.report_pmtu = path_mtu(flow.test_socket.get());
    flow.report_pmtu_time = now;
  }
  return flow.report_pmtu;
}

}  // namespace

bool report_fill(test_flow& flow, int32_t kind, report_record& report) {
  report = report_record{};
  report.id = flow.id;
  report.endpoint = flow.endpoint;
  report.type = kind;
  const bool interval = kind == report_kind_interval;
  report.begin = interval ? flow.report_begin : flow.start_time;
  time_now(report.end);
  flow.report_begin = report.end;
  // A report this short would show mostly noise; its counts go into the
  // next interval report, which begins where this one would have ended.
  if (interval &&
      seconds_between(report.begin, report.end) < 0.2 * flow.settings.reporting_interval) {
    return false;
  }
  copy_statistics(interval ? flow.interval : flow.total, report);
  if (flow.test_socket.valid()) {
    report.pmtu = report_path_mtu(flow, report.end, !interval);
    report.imtu = interval ? 0 : interface_mtu(flow.test_socket.get());
  }
  report.status = report_status(flow, report);
  if (interval) flow_statistics_reset(flow.interval);
  return true;
}

void make_report(test_flow& flow, int32_t kind) {
  report_record report;
  if (report_fill(flow, kind, report)) report_queue_push(report, report_endpoint_held);
}

void tcp_info_snapshot(test_flow& flow, flow_statistics& block) {
  clear_tcp_info(block);
  if (tcp_info_query(flow.test_socket.get(), block) != 0) {
    print_diagnostic(diag_warning, errno, "getsockopt() failed");
  }
}

int32_t interface_mtu(int socket) {
  if (socket < 0) return 0;
  alignas(sockaddr_storage) unsigned char local[local_address_buffer_size] = {};
  socklen_t length = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(local), &length) != 0) return 0;
  ifreq request{};
  if (!interface_find(socket, reinterpret_cast<const sockaddr*>(local), request.ifr_name)) {
    return 0;
  }
  if (ioctl(socket, SIOCGIFMTU, &request) < 0) return 0;
  return request.ifr_mtu > 0 ? request.ifr_mtu : 0;
}

bool addresses_match(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const in_addr_t x = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
    const in_addr_t y = reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    // A zero address is a wildcard on either side.
    if (x != 0 && y != 0 && x != y) return false;
  } else if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    if (x->sin6_scope_id != 0 && y->sin6_scope_id != 0 && x->sin6_scope_id != y->sin6_scope_id) {
      return false;
    }
    if (!ipv6_unspecified(x->sin6_addr) && !ipv6_unspecified(y->sin6_addr) &&
        std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) != 0) {
      return false;
    }
  } else {
    return false;
  }
  const uint16_t port_a = address_port(a);
  const uint16_t port_b = address_port(b);
  return port_a == 0 || port_a == port_b || port_b == 0;
}

}  // namespace tarnstock
