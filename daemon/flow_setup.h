// The set-up and tear-down of flow endpoints: a destination listens on a
// fresh port and later accepts its one test connection; a source resolves
// the destination and connects at once or, with late connect, when the flows
// start.
//
// Thread safety: the worker thread that owns the flow list, except
// flow_prepare_buffers and flow_resolve_names. The limit on the endpoints of
// the daemon is kept by the worker pool, before a request reaches a worker.
#pragma once

#include <sys/socket.h>

#include "common/protocol.h"
#include "daemon/flow_list.h"
#include "daemon/request_queue.h"
#include "daemon/test_flow.h"

namespace tarnstock {

// Makes the request's two block buffers (block_buffers_make), counted
// against the daemon's memory limit, so that the worker finds them ready.
// Any thread: the method handlers call it before the hand-off, so that the
// worker spends no time on large buffers. false, with the request's error
// set and logged, when the buffers would take the daemon above its limit or
// memory is short.
bool flow_prepare_buffers(rpc_request& request);

// Resolves the names of an add request (bind address of a destination,
// destination address of a source, and the capture's bind address) into the
// request, and starts a source's capture once its destination resolved.
// Any thread: the method handlers call it before the hand-off, so that a
// slow resolver or capture start delays only this call. A failed lookup is
// kept in the request and reported by flow_add_destination or
// flow_add_source, in its usual place among the checks.
void flow_resolve_names(rpc_request& request, bool source);

// Creates a destination endpoint from the request's settings and appends it
// to flows (a worker's list); sets the request's outputs. The request's buffers go to the flow;
// they are made here when the request brings none. On failure sets the
// request's error and leaves nothing behind.
void flow_add_destination(rpc_request& request, flow_list& flows);

// Creates a source endpoint from the request's settings and target and adds
// it to flows; sets the request's outputs. The buffers as for a destination.
// On failure sets the request's error and leaves nothing behind.
void flow_add_source(rpc_request& request, flow_list& flows);

// Accepts the test connection of a listening destination. 0 when accepted or
// nothing to accept yet; -1 when the flow is to end.
int flow_accept(test_flow& flow);

// Starts the connect of a source's test socket. 0 when it succeeded or is in
// progress; -1 with the flow's error set.
int flow_connect(test_flow& flow);

// Closes and releases everything the flow owns (not the record), the
// buffers' share of the memory account too, after logging the count of its
// repeated warnings not yet written.
void flow_teardown(test_flow& flow);

// The socket's local port, or -1.
int socket_port(int socket);

// The numeric text of an address, in a buffer of the calling thread,
// overwritten by its next call.
const char* peer_name(const sockaddr* address, socklen_t length);

}  // namespace tarnstock
