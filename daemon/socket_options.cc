#include "daemon/socket_options.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnstock {

namespace {

// Protocol levels of the extra socket options, indexed by their level code.
// Index 3 is SCTP, written as its number because not every system header
// defines IPPROTO_SCTP.
constexpr int extra_option_levels[] = {
    SOL_SOCKET, IPPROTO_TCP, IPPROTO_IP, 132, IPPROTO_TCP, IPPROTO_UDP,
};
constexpr uint32_t extra_option_level_count =
    sizeof extra_option_levels / sizeof extra_option_levels[0];

// Route record, second attempt: no-operation, then the record-route option
// (type 7, length 39, pointer 4) with room for nine IPv4 addresses.
constexpr unsigned char record_route_options[40] = {1, 7, 39, 4};

// Option number 4 at level IPPROTO_TCP, the route record's last resort.
constexpr int tcp_route_record_option = 4;
constexpr int32_t tcp_route_record_value = 9;

// Sets an integer option; every integer option is a 32-bit int. 0, or -1
// with errno set.
int set_int_option(int socket, int level, int name, int32_t value) {
  return setsockopt(socket, level, name, &value, sizeof value);
}

// The address family the socket was created with, AF_INET when it cannot be
// read (the IPv4 option then fails with the reason).
int socket_family(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_INET;
  return address.ss_family;
}

// Tries the three ways of asking for recorded routes, in order, until one
// works. 0, or -1 with errno of the last attempt.
int set_route_record(int socket) {
  if (set_int_option(socket, IPPROTO_IP, IP_RECVOPTS, 1) == 0) return 0;
  if (setsockopt(socket, IPPROTO_IP, IP_OPTIONS, record_route_options,
                 sizeof record_route_options) == 0) {
    return 0;
  }
  return set_int_option(socket, IPPROTO_TCP, tcp_route_record_option, tcp_route_record_value);
}

// Sets the DiffServ code point into the upper six bits of the traffic-class
// byte. Values above 63 do not fit and fail with EINVAL.
int set_dscp(int socket, int32_t dscp) {
  if (static_cast<uint32_t>(dscp) > 63) {
    errno = EINVAL;
    return -1;
  }
  const int32_t traffic_class = dscp * 4;
  if (socket_family(socket) != AF_INET6) {
    return set_int_option(socket, IPPROTO_IP, IP_TOS, traffic_class);
  }
  if (set_int_option(socket, IPPROTO_IPV6, IPV6_TCLASS, traffic_class) != 0) return -1;
  // A dual-stack socket with a v4-mapped peer sends IPv4, where only IP_TOS
  // counts. Its result is not looked at: with an IPv6 peer it has no effect,
  // and some systems refuse IPv4 options on IPv6 sockets.
  set_int_option(socket, IPPROTO_IP, IP_TOS, traffic_class);
  return 0;
}

// Asks for path MTU discovery with the don't-fragment bit on every segment,
// the same way for IPv6 as for IPv4 (see set_dscp for the dual-stack case).
int set_mtu_discover(int socket) {
#if defined(IP_MTU_DISCOVER) && defined(IPV6_MTU_DISCOVER)
  if (socket_family(socket) != AF_INET6) {
    return set_int_option(socket, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  }
  if (set_int_option(socket, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO) != 0) return -1;
  set_int_option(socket, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  return 0;
#else
  (void)socket;
  errno = ENOPROTOOPT;
  return -1;
#endif
}

int set_cork(int socket) {
#ifdef TCP_CORK
  return set_int_option(socket, IPPROTO_TCP, TCP_CORK, 1);
#else
  (void)socket;
  errno = ENOPROTOOPT;
  return -1;
#endif
}

// Records the failure of one option step in the flow's error as the step's
// text, ": " and the system error text; always -1.
int option_failed(test_flow& flow, const char* what) {
  set_flow_error(flow, "%s: %s", what, std::strerror(errno));
  return -1;
}

}  // namespace

void make_non_blocking(int socket) {
  int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) flags = 0;
  fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

int apply_socket_options(test_flow& flow) {
  const int socket = flow.test_socket.get();
  const flow_params& settings = flow.settings;

  make_non_blocking(socket);
  if (settings.cc_alg[0] != '\0' &&
      setsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, settings.cc_alg,
                 static_cast<socklen_t>(strnlen(settings.cc_alg, cc_alg_size))) != 0) {
    return option_failed(flow, "Unable to set congestion control algorithm");
  }
  if (settings.elcn != 0 &&
      set_int_option(socket, IPPROTO_TCP, tcp_elcn_option, settings.elcn) != 0) {
    return option_failed(flow, "Unable to set TCP_ELCN");
  }
  if (settings.lcd != 0 && set_int_option(socket, IPPROTO_TCP, tcp_lcd_option, 1) != 0) {
    return option_failed(flow, "Unable to set TCP_LCD");
  }
  if (settings.cork != 0 && set_cork(socket) != 0) {
    return option_failed(flow, "Unable to set TCP_CORK");
  }
  if (settings.so_debug != 0 && set_int_option(socket, SOL_SOCKET, SO_DEBUG, 1) != 0) {
    return option_failed(flow, "Unable to set SO_DEBUG");
  }
  if (settings.mtcp != 0 && set_int_option(socket, IPPROTO_TCP, tcp_mtcp_option, 1) != 0) {
    return option_failed(flow, "Unable to set TCP_MTCP");
  }
  if (settings.nonagle != 0 && set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
    return option_failed(flow, "Unable to set TCP_NODELAY");
  }
  if (settings.route_record != 0 && set_route_record(socket) != 0) {
    return option_failed(flow, "Unable to set route record option");
  }
  if (settings.dscp != 0 && set_dscp(socket, settings.dscp) != 0) {
    return option_failed(flow, "Unable to set DSCP value");
  }
  if (settings.ipmtudiscover != 0 && set_mtu_discover(socket) != 0) {
    return option_failed(flow, "Unable to set IP_MTU_DISCOVER value");
  }
  return apply_extra_socket_options(flow);
}

int apply_extra_socket_options(test_flow& flow) {
  const flow_params& settings = flow.settings;
  // The count and lengths were checked when the settings arrived; the clamps
  // only keep a bad record from reaching past the arrays.
  const int count = std::clamp(settings.num_extra_socket_options, 0, max_extra_socket_options);
  for (int i = 0; i < count; ++i) {
    const extra_socket_option& option = settings.extra_socket_options[i];
    if (static_cast<uint32_t>(option.level) >= extra_option_level_count) {
      set_flow_error(flow, "Unknown socket option level: %d", option.level);
      return -1;
    }
    const int length = std::clamp(option.optlen, 0, extra_socket_option_value_size);
    if (setsockopt(flow.test_socket.get(), extra_option_levels[option.level], option.optname,
                   option.value, static_cast<socklen_t>(length)) != 0) {
      set_flow_error(flow, "Unable to set socket option %d: %s", option.optname,
                     std::strerror(errno));
      return -1;
    }
  }
  return 0;
}

int set_buffer_size(int socket, int requested, int which) {
  int32_t current = 0;
  socklen_t length = sizeof current;
  if (getsockopt(socket, SOL_SOCKET, which, &current, &length) != 0) return -1;
  if (requested <= 0) return current;

  // Walk down the series requested, 7/8 of it, ... until the system takes a
  // value or the series falls to the size the socket already has.
  int32_t value = requested;
  bool refused = false;
  do {
    refused = set_int_option(socket, SOL_SOCKET, which, value) != 0;
    value = static_cast<int32_t>(static_cast<int64_t>(value) * 7 / 8);
  } while (refused && value > current);

  length = sizeof current;
  if (getsockopt(socket, SOL_SOCKET, which, &current, &length) != 0) return -1;
  return current;
}

}  // namespace tarnstock
