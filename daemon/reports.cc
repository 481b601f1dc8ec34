#include "daemon/reports.h"

#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "common/timestamp.h"
#include "daemon/tcp_counters.h"

namespace tarnstock {

namespace {

// IP_MTU at level IPPROTO_IP: the kernel's current path MTU of a connected
// socket. Named by number because not every system header defines it.
constexpr int ip_mtu_option = 14;
constexpr size_t tcp_info_buffer_size = 256;
constexpr size_t local_address_buffer_size = 128;
constexpr size_t interface_list_buffer_size = 640;
// Interval reports reuse a path MTU queried less than this long ago, in
// seconds.
constexpr double path_mtu_refresh_interval = 1.0;

void delete_chain(report_node* first) {
  while (first != nullptr) delete std::exchange(first, first->next);
}

// Guards the report queue. Every worker takes it to queue a report, the RPC
// threads to take reports and hand them back.
std::mutex report_lock;

// The queued reports, oldest first, and the records handed back for reuse.
// Guarded by report_lock. The queue owns every node linked from first and
// from spare; a chain that take_reports hands out comes back through
// report_chain_release.
struct report_queue {
  report_node* first = nullptr;
  report_node* last = nullptr;  // the newest, so that a push walks nothing
  int64_t count = 0;
  int64_t intervals = 0;         // interval reports among count
  uint64_t dropped = 0;          // interval reports dropped for the bound since the start
  report_node* spare = nullptr;  // records to reuse, linked by next
  int64_t spare_count = 0;
  // The endpoints the daemon holds whose final report is not queued yet.
  int64_t held_endpoints = 0;

  ~report_queue() {
    delete_chain(first);
    delete_chain(spare);
  }
};

report_queue queue;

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

// Queues a copy of report, unless it is an interval report that finds the
// queue full. The copy goes into a record handed back earlier; only while
// there is none (the first reports, or more queued than ever before) is
// one allocated, under the lock: RPC threads wait for that at warm-up only.
//
// The bound counts the held endpoints and each ended one whose final report
// is still queued: reports leave in order, so its interval reports are
// queued before its final report, and a flow that ends right after a
// reporting interval (its closing interval report comes on top) leaves the
// room it had until a client has taken them. An endpoint's final report and
// its leaving the held ones are one step under the lock, so that no worker
// sees it counted twice or not at all.
void queue_report(const report_record& report, report_endpoint endpoint) {
  const bool interval = report.type != report_kind_final;
  const std::lock_guard<std::mutex> hold(report_lock);
  if (endpoint == report_endpoint_ends && queue.held_endpoints > 0) --queue.held_endpoints;
  const int64_t endpoints = queue.held_endpoints + (queue.count - queue.intervals);
  if (interval && queue.intervals >= max_queued_interval_reports_for(endpoints)) {
    ++queue.dropped;  // no controller fetches; keep the memory bounded
    return;
  }
  report_node* added = queue.spare;
  if (added != nullptr) {
    queue.spare = added->next;
    --queue.spare_count;
  } else {
    added = new report_node;
  }
  added->record = report;
  added->next = nullptr;
  if (queue.last == nullptr) {
    queue.first = added;
  } else {
    queue.last->next = added;
  }
  queue.last = added;
  ++queue.count;
  if (interval) ++queue.intervals;
}

// Reads TCP_INFO of the socket into the snapshot and the cumulative counters
// of block, which the caller has cleared. Linux offers every snapshot value;
// the BSDs offer those that report_layout.h marks as filled by FreeBSD too,
// and the rest stay 0. -1 with errno set when the query fails.
int tcp_info_query(int socket, flow_statistics& block) {
#ifdef TCP_INFO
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
#if defined(__linux__)
#define TARNSTOCK_SNAPSHOT_COPY(wire_struct, name, ...) block.tcp.name = info.name;
#else
#define TARNSTOCK_SNAPSHOT_COPY(wire_struct, name, shown, header, source, ...) \
  TARNSTOCK_SNAPSHOT_COPY_##source(name)
#define TARNSTOCK_SNAPSHOT_COPY_linux_only(name)
#define TARNSTOCK_SNAPSHOT_COPY_linux_freebsd(name) block.tcp.name = info.name;
#endif
  TARNSTOCK_TCP_SNAPSHOT_FIELDS(TARNSTOCK_SNAPSHOT_COPY)
#undef TARNSTOCK_SNAPSHOT_COPY
  return 0;
#else
  (void)socket;
  (void)block;
  errno = ENOPROTOOPT;  // a system without TCP_INFO
  return -1;
#endif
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

void report_queue_push(const report_record& report, report_endpoint endpoint) {
  queue_report(report, endpoint);
}

void make_report(test_flow& flow, int32_t kind) {
  report_record report;
  if (report_fill(flow, kind, report)) queue_report(report, report_endpoint_held);
}

void report_queue_hold_endpoints(int64_t delta) {
  const std::lock_guard<std::mutex> hold(report_lock);
  queue.held_endpoints += delta;
  if (queue.held_endpoints < 0) queue.held_endpoints = 0;
}

int64_t report_queue_held_endpoints() {
  const std::lock_guard<std::mutex> hold(report_lock);
  return queue.held_endpoints;
}

void tcp_info_snapshot(test_flow& flow, flow_statistics& block) {
  clear_tcp_info(block);
  if (tcp_info_query(flow.test_socket.get(), block) != 0) {
    print_diagnostic(diag_warning, errno, "getsockopt() failed");
  }
}

int32_t path_mtu(int socket) {
  if (socket < 0) return 0;
  int32_t mtu = 0;
  socklen_t length = sizeof mtu;
  if (getsockopt(socket, IPPROTO_IP, ip_mtu_option, &mtu, &length) != 0) return 0;
  return mtu;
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

report_chain take_reports(int32_t& more) {
  const std::lock_guard<std::mutex> hold(report_lock);
  if (queue.count <= report_take_limit) {
    more = 0;
    queue.last = nullptr;
    queue.count = 0;
    queue.intervals = 0;
    return report_chain(std::exchange(queue.first, nullptr));
  }
  // The walk covers the reports handed out, never the rest of the queue.
  report_node* cut = queue.first;
  int64_t intervals = cut->record.type != report_kind_final ? 1 : 0;
  for (int i = 1; i < report_take_limit; ++i) {
    cut = cut->next;
    if (cut->record.type != report_kind_final) ++intervals;
  }
  report_chain taken(queue.first);
  queue.first = std::exchange(cut->next, nullptr);
  queue.count -= report_take_limit;
  queue.intervals -= intervals;
  more = 1;
  return taken;
}

// The records handed back are kept while the store holds no more than the
// interval reports the queue may hold for the endpoints last seen; the
// store shrinks to that bound once they are gone. What goes is deleted
// after the lock is let go.
void report_chain_release::operator()(report_node* first) const {
  report_node* excess = nullptr;
  {
    const std::lock_guard<std::mutex> hold(report_lock);
    const int64_t keep = max_queued_interval_reports_for(queue.held_endpoints);
    while (first != nullptr) {
      report_node* node = std::exchange(first, first->next);
      node->next = queue.spare;
      queue.spare = node;
      ++queue.spare_count;
    }
    for (; queue.spare_count > keep; --queue.spare_count) {
      report_node* node = std::exchange(queue.spare, queue.spare->next);
      node->next = excess;
      excess = node;
    }
  }
  delete_chain(excess);
}

int64_t report_pool_count() {
  const std::lock_guard<std::mutex> hold(report_lock);
  return queue.spare_count;
}

int64_t report_queue_count() {
  const std::lock_guard<std::mutex> hold(report_lock);
  return queue.count;
}

uint64_t report_queue_dropped() {
  const std::lock_guard<std::mutex> hold(report_lock);
  return queue.dropped;
}

}  // namespace tarnstock
