// The block exchange on a test connection. Each direction of the byte stream
// is a sequence of blocks: a 24-byte header (block size and requested
// response size, big-endian; the writer's timestamp in host order) inside a
// block of at least 40 bytes. Endpoints write request blocks when due, answer
// requests that ask for a response at once, and measure round-trip time (on
// responses), inter-arrival time and one-way delay (on requests) into both
// statistics blocks of the flow.
//
// Nothing here allocates: blocks are built in the flow's buffers, rewriting
// only the header.
//
// Thread safety: worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/test_flow.h"

namespace tarnstock {

// Offsets and sizes of the block header fields on the wire.
constexpr size_t block_size_offset = 0;       // int32, big-endian
constexpr size_t requested_size_offset = 4;   // int32, big-endian; -1 in a response
constexpr size_t timestamp_seconds_offset = 8;       // int64, writer's host order
constexpr size_t timestamp_nanoseconds_offset = 16;  // int64, writer's host order
constexpr size_t block_header_size = 24;
constexpr int32_t response_marker = -1;       // requested_size of a response block

// What a block operation leaves the flow to do.
enum block_result {
  block_flow_goes_on,
  block_flow_ends,
};

// Writes request blocks when the test socket is writable: one write call, or
// with pushy until the socket takes no more.
block_result flow_write_blocks(test_flow& flow);

// Reads blocks when the test socket is readable: one block or part of one,
// or with pushy until a read would block. Answers requests that ask for a
// response.
block_result flow_read_blocks(test_flow& flow);

}  // namespace tarnstock
