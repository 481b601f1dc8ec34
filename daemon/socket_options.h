// The socket options of a test connection, applied in a fixed order with a
// message for each failure, the raw extra options, and the buffer sizes.
//
// Thread safety: worker thread only.
#pragma once

#include <sys/socket.h>

#include "daemon/test_flow.h"

namespace tarnstock {

// Option numbers of an experimental TCP that system headers may lack, all at
// level IPPROTO_TCP.
constexpr int tcp_mtcp_option = 15;
constexpr int tcp_elcn_option = 20;
constexpr int tcp_lcd_option = 21;

// Applies the flow's socket options to its test socket in their order. 0, or
// -1 with the flow's error set by the first option that fails.
int apply_socket_options(test_flow& flow);

// Applies the flow's extra (raw) socket options in array order. 0, or -1
// with the flow's error set.
int apply_extra_socket_options(test_flow& flow);

// Asks for a send (SO_SNDBUF) or receive (SO_RCVBUF) buffer size, trying
// 7/8 of the last value while the system refuses; requested 0 or less keeps
// the current size. The size in effect afterwards, or -1.
int set_buffer_size(int socket, int requested, int which);

// Makes a socket non-blocking (its status flags plus O_NONBLOCK).
void make_non_blocking(int socket);

}  // namespace tarnstock
