// The block exchange on a test connection. Each direction of the byte stream
// is a sequence of blocks: a 24-byte header (block size and requested
// response size, big-endian; the writer's timestamp in host order) inside a
// block of at least 40 bytes. Endpoints write request blocks when due, answer
// requests that ask for a response at once, and measure round-trip time (on
// responses), inter-arrival time and one-way delay (on requests) into both
// statistics blocks of the flow.
//
// Responses go out in the order of their requests. A request read while a
// response is still being written gets its response queued among the flow's
// owed responses; only when that queue is full does the flow stop reading
// requests that ask for one. An endpoint begins no request block while as
// many of its requests await a response as a peer can queue, so two
// endpoints of this kind that ask each other for large responses keep
// reading each other and cannot deadlock on two full sockets.
//
// Nothing here allocates: blocks are built in the flow's buffers, rewriting
// only the header, and both queues are fixed rings inside the flow.
//
// Thread safety: worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/test_flow.h"

namespace tarnstock {

// Offsets and sizes of the block header fields on the wire.
constexpr size_t block_size_offset = 0;              // int32, big-endian
constexpr size_t requested_size_offset = 4;          // int32, big-endian; -1 in a response
constexpr size_t timestamp_seconds_offset = 8;       // int64, writer's host order
constexpr size_t timestamp_nanoseconds_offset = 16;  // int64, writer's host order
constexpr size_t block_header_size = 24;
constexpr int32_t block_sizes_length = 8;  // the two sizes that open every header
constexpr int32_t response_marker = -1;    // requested_size of a response block

// What a block operation leaves the flow to do.
enum block_result {
  block_flow_goes_on,
  block_flow_ends,
};

// A pending response that has not moved on for this long ends its flow: its
// peer has stopped reading. Seconds; generous, since a peer on a lossy path
// may see the kernel retransmit for several seconds (backed-off RTOs of
// 0.2, 0.4, 0.8, 1.6, 3.2 s add up to over 6 s) while it still reads.
constexpr double stalled_response_timeout = 10.0;

// Writes request blocks when the test socket is writable: one write call,
// or with pushy until the socket takes no more or deadline (when given)
// has passed, so that the worker's cycle comes back in time for reports
// and other flows. Bulk blocks (one constant size, no response asked for,
// no gap, no rate, no cork) go out up to max_gathered_blocks, about
// gathered_bytes_target bytes, to a call, each with a header of its own
// made at the call. A block left partly on the wire is resumed by the next
// call; no new block is begun while flow_requests_allowed is false.
block_result flow_write_blocks(test_flow& flow, const timestamp* deadline = nullptr);

// Whether the settings' request blocks need no timing and ask for no
// response: no gap or rate between them, a response size of a constant 0.
bool requests_plain(const flow_params& settings);

// Whether the flow may begin another request block: false while
// owed_response_capacity of its requests await their responses, or while
// those that do ask for max_outstanding_response_bytes or more (one may
// always be outstanding). A response read settles the request whose send
// time it echoes and any unanswered one before it.
bool flow_requests_allowed(const test_flow& flow);

// Reads blocks when the test socket is readable: one receive call, or with
// pushy until a read would block or deadline (when given) has passed. The
// call asks for the rest of the block being read and for as many whole
// blocks of its size as fit behind it in read_buffer (read_buffer_size), so
// that a backlog of blocks takes one call; a block that turns out shorter
// leaves the rest of the call's bytes in read_buffer as the start of the
// next. Every whole block among them is measured and taken in the same
// call, each at its own moment, as if read by a call of its own. Blocks of
// body_drop_floor bytes or more are read one at a time instead: their first
// minimum_block_size bytes into read_buffer, the rest dropped unread, for
// as many blocks as one receive call into read_buffer would bring. Answers
// requests that ask for a response: as much of the response as the socket takes
// goes out at once, the rest stays pending in the flow (flow_write_pending); a
// response to a request read while one is pending is owed behind it. When
// owed_response_capacity responses are owed besides the pending one, reading
// stops at the sizes of the next request asking for one (request_held) until a
// response has gone out.
//
// With scratch (a buffer of read_buffer_floor bytes that the calling thread
// owns), a flow whose read_buffer has that size reads into scratch instead,
// and keeps in read_buffer between calls only the bytes that the next call
// needs. The bodies of blocks are never looked at, so all such flows of a
// worker can share one scratch, which stays in the processor's cache where
// each flow's own buffer would be one of many.
block_result flow_read_blocks(test_flow& flow, const timestamp* deadline = nullptr,
                              block_buffer* scratch = nullptr);

// Whether read_buffer holds a whole block that waits for flow_read_blocks
// with no byte left in the socket to wake the worker for it: one that was
// read with the block before it while a request was held, once the hold is
// over.
bool flow_read_waiting(const test_flow& flow);

// Writes the pending response, if any, when the socket is writable: first
// the rest of a request block partly on the wire, then as much of the
// response and the owed ones after it as the socket takes, stopping at the
// end of a response while requests_waiting says request blocks wait for
// their turn. Never waits. A
// response the connection cannot carry is given up with all owed ones and
// the read direction closed.
block_result flow_write_pending(test_flow& flow);

// Writes the count of the flow's repeated warnings not yet written (a full
// socket in flow_write_blocks is logged at most once a second); for a flow
// that ends.
void flow_flush_warnings(test_flow& flow);

// Whether the flow's pending response has not moved on for longer than
// stalled_response_timeout at now.
bool flow_response_stalled(const test_flow& flow, const timestamp& now);

}  // namespace tarnstock
