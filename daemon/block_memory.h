// The block buffers of flow endpoints and the daemon-wide account of their
// memory. Every endpoint has a write buffer of its maximum_block_size and a
// read buffer of at least that size and at least read_buffer_floor bytes, so
// that one receive call can bring several small blocks; both are counted
// against the daemon's memory limit (daemon_config.memory_limit, -m) from
// their creation until the endpoint is torn down, so that calls from the
// network cannot make the daemon take more memory than its operator allows.
// A share of the account is held by a move-only owner that gives the bytes
// back when it is reset or destroyed, on every path.
//
// Thread safety: the account may be taken from and given back to on any
// thread (the method handlers make the buffers, the worker tears flows
// down); a share and its buffers belong to one thread at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/records.h"

namespace tarnstock {

// The default memory limit of all block buffers together, in bytes.
constexpr int64_t default_memory_limit = int64_t{1} << 30;

// Holds bytes of the daemon's account and gives them back on destruction.
// Move-only.
class block_memory_share {
 public:
  block_memory_share() = default;
  block_memory_share(block_memory_share&& other) noexcept
      : bytes_(std::exchange(other.bytes_, 0)) {}
  block_memory_share& operator=(block_memory_share&& other) noexcept {
    reset();
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
  }
  block_memory_share(const block_memory_share&) = delete;
  block_memory_share& operator=(const block_memory_share&) = delete;
  ~block_memory_share() { reset(); }

  // The bytes held, 0 for none.
  int64_t bytes() const { return bytes_; }
  // Gives the bytes back to the account.
  void reset();

 private:
  friend bool block_memory_take(int64_t bytes, block_memory_share& share);
  int64_t bytes_ = 0;
};

// Counts bytes (0 or more) against the limit into share, which gives back
// what it held before. false, with nothing counted and share empty, when the
// bytes would take the account above the limit.
bool block_memory_take(int64_t bytes, block_memory_share& share);

// The bytes counted now, in all shares.
int64_t block_memory_in_use();

struct malloc_release {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};
// A block buffer of maximum_block_size bytes. Allocated with calloc, so
// large buffers cost address space rather than memory until they are used.
using block_buffer = std::unique_ptr<unsigned char[], malloc_release>;

// The least size of a read buffer: a receive call that may bring this much
// costs a reader of 8 KiB blocks a quarter of the calls (and of the wake-ups
// of its worker) that one block per call would, while the endpoint with its
// record stays under 64 KB.
constexpr int32_t read_buffer_floor = 32 * 1024;

// The bytes of the read buffer of an endpoint with this block size.
int32_t read_buffer_size(int32_t maximum_block_size);

// The two block buffers of one endpoint and their share of the account.
struct block_buffers {
  block_buffer read;          // read_buffer_size(maximum_block_size) bytes
  block_buffer write;         // numbered with the payload pattern for byte counting
  block_memory_share memory;  // both buffers' bytes
};

enum block_buffers_result {
  block_buffers_made,
  block_buffers_over_limit,  // the account would pass the limit
  block_buffers_no_memory,   // an allocation failed
};

// The bytes both buffers of an endpoint with this block size take.
int64_t block_buffers_size(int32_t maximum_block_size);

// Counts and allocates the buffers of an endpoint with the maximum_block_size
// of flow_settings (at least minimum_block_size) into out; with byte
// counting the write buffer holds the payload pattern, byte i being i modulo
// 256. On failure out is left empty and nothing stays counted.
block_buffers_result block_buffers_make(const flow_params& flow_settings, block_buffers& out);

// Reads a memory limit: a decimal number of bytes above 0, optionally
// followed by K, M or G (also in lower case) for 2**10, 2**20 or 2**30
// bytes, and nothing else. false for any other text, and for a value that
// does not fit 63 bits.
bool parse_memory_limit(const char* text, int64_t& bytes);

}  // namespace tarnstock
