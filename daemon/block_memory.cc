#include "daemon/block_memory.h"

#include <atomic>
#include <cstring>

#include "daemon/daemon_settings.h"

namespace tarnstock {

namespace {

// The bytes of every share that lives.
std::atomic<int64_t> in_use{0};

// The pattern repeats every 256 bytes.
constexpr size_t pattern_length = 256;

// Writes the payload pattern into the buffer: one period byte by byte, then
// copies of what is there, doubling each time, so that a large buffer costs
// a few dozen memcpy calls rather than a loop over every byte.
void fill_pattern(unsigned char* buffer, size_t size) {
  const size_t first = size < pattern_length ? size : pattern_length;
  for (size_t offset = 0; offset < first; ++offset) {
    buffer[offset] = static_cast<unsigned char>(offset);
  }
  // filled stays a multiple of the period, so every copy keeps the pattern.
  for (size_t filled = first; filled < size;) {
    const size_t count = size - filled < filled ? size - filled : filled;
    std::memcpy(buffer + filled, buffer, count);
    filled += count;
  }
}

}  // namespace

void block_memory_share::reset() {
  if (bytes_ != 0) in_use.fetch_sub(std::exchange(bytes_, 0));
}

bool block_memory_take(int64_t bytes, block_memory_share& share) {
  share.reset();
  const int64_t limit = daemon_config.memory_limit;
  int64_t now = in_use.load();
  do {
    if (bytes > limit - now) return false;
  } while (!in_use.compare_exchange_weak(now, now + bytes));
  share.bytes_ = bytes;
  return true;
}

int64_t block_memory_in_use() { return in_use.load(); }

int32_t read_buffer_size(int32_t maximum_block_size) {
  return maximum_block_size > read_buffer_floor ? maximum_block_size : read_buffer_floor;
}

int64_t block_buffers_size(int32_t maximum_block_size) {
  return static_cast<int64_t>(maximum_block_size) + read_buffer_size(maximum_block_size);
}

block_buffers_result block_buffers_make(const flow_params& flow_settings, block_buffers& out) {
  out = block_buffers{};
  block_buffers made;
  if (!block_memory_take(block_buffers_size(flow_settings.maximum_block_size), made.memory)) {
    return block_buffers_over_limit;
  }
  const auto size = static_cast<size_t>(flow_settings.maximum_block_size);
  const auto read_size = static_cast<size_t>(read_buffer_size(flow_settings.maximum_block_size));
  made.read.reset(static_cast<unsigned char*>(std::calloc(read_size, 1)));
  made.write.reset(static_cast<unsigned char*>(std::calloc(size, 1)));
  if (!made.read || !made.write) return block_buffers_no_memory;
  if (flow_settings.byte_counting) fill_pattern(made.write.get(), size);
  out = std::move(made);
  return block_buffers_made;
}

bool parse_memory_limit(const char* text, int64_t& bytes) {
  constexpr int64_t largest = INT64_MAX;
  int64_t value = 0;
  const char* c = text;
  for (; *c >= '0' && *c <= '9'; ++c) {
    const int digit = *c - '0';
    if (value > (largest - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (c == text) return false;
  int shift = 0;
  switch (*c) {
    case '\0':
      break;
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    default:
      return false;
  }
  if (shift != 0 && *++c != '\0') return false;
  if (value == 0 || value > (largest >> shift)) return false;
  bytes = value << shift;
  return true;
}

}  // namespace tarnstock
