/*
 * Tests the daemon-wide account of block memory: shares taken against a configured limit, test
 * buffers that are paid for out of such shares, and the parser for the limit's text form. The
 * account and the limit are process-wide state, so the fixture checks that the account is empty
 * before and after a test and puts the default limit back. A share returns its bytes when reset,
 * overwritten or destroyed, so a test's local variables decide what is counted at any moment.
 */
#include "daemon/block_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "daemon/daemon_settings.h"

namespace tarnstock {
namespace {

// Every test starts with an empty account and a limit of its own choice;
// the default limit is back afterwards.
class BlockMemory : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(block_memory_in_use(), 0); }
  // Runs after the test body has returned, so shares and buffers local to the body are already
  // destroyed and the account must read 0.
  void TearDown() override {
    daemon_config.memory_limit = default_memory_limit;
    EXPECT_EQ(block_memory_in_use(), 0) << "a share was not given back";
  }
};

TEST_F(BlockMemory, TakesUpToTheLimitAndGivesBack) {
  daemon_config.memory_limit = 1000;
  block_memory_share first;
  block_memory_share second;
  block_memory_share refused;
  ASSERT_TRUE(block_memory_take(600, first));
  ASSERT_TRUE(block_memory_take(400, second));
  EXPECT_EQ(block_memory_in_use(), 1000);
  EXPECT_FALSE(block_memory_take(1, refused));
  EXPECT_EQ(refused.bytes(), 0);
  EXPECT_EQ(block_memory_in_use(), 1000);

  first.reset();
  EXPECT_EQ(block_memory_in_use(), 400);
  EXPECT_TRUE(block_memory_take(600, refused));
  // 400 and 600 bytes are held here, so the account is full; the failed call leaves first empty
  // for the move below.
  EXPECT_FALSE(block_memory_take(601, first));

  // Taking into a share that holds bytes gives those back first; a moved
  // share keeps its bytes counted once.
  EXPECT_TRUE(block_memory_take(300, second));
  // second gave back its 400 before taking 300: 1000 - 400 + 300 = 900. Adding 300 on top of the
  // full 1000 would have been refused.
  EXPECT_EQ(block_memory_in_use(), 900);
  block_memory_share moved(std::move(second));
  EXPECT_EQ(second.bytes(), 0);
  EXPECT_EQ(moved.bytes(), 300);
  first = std::move(moved);
  EXPECT_EQ(block_memory_in_use(), 900);
}

TEST_F(BlockMemory, ThreadsTogetherNeverPassTheLimit) {
  daemon_config.memory_limit = 500;
  constexpr int thread_count = 8;
  constexpr int tries = 200;
  // Keeps the shares alive until the totals are checked. It is sized before the threads start and
  // each thread appends only to its own element, so no lock is needed.
  std::vector<std::vector<block_memory_share>> held(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&held, t] {
      for (int i = 0; i < tries; ++i) {
        block_memory_share share;
        if (block_memory_take(1, share)) held[t].push_back(std::move(share));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  size_t taken = 0;
  for (const auto& shares : held) taken += shares.size();
  // The 8 * 200 = 1600 tries exceed the limit, so exactly 500 must succeed however the threads
  // interleave.
  EXPECT_EQ(taken, 500u);
  EXPECT_EQ(block_memory_in_use(), 500);
}

TEST_F(BlockMemory, BuffersAreCountedAndCarryThePattern) {
  // The sizes around 256 check where the pattern wraps: at 257 the last byte is 0 again.
  for (const int32_t size : {40, 255, 256, 257, 1000, 4096 * 3 + 17}) {
    for (const bool counting : {false, true}) {
      flow_params params;
      params.maximum_block_size = size;
      params.byte_counting = counting;
      block_buffers buffers;
      ASSERT_EQ(block_buffers_make(params, buffers), block_buffers_made) << size;
      // The read buffer takes at least 32 KiB, so that one receive call can
      // bring several small blocks.
      const int64_t read_size = std::max(size, read_buffer_floor);
      EXPECT_EQ(buffers.memory.bytes(), size + read_size) << size;
      // buffers dies at the end of each pass, so only the current pair is counted, for size 40
      // that is 40 + 32768 = 32808.
      EXPECT_EQ(block_memory_in_use(), size + read_size) << size;
      int32_t wrong = 0;
      for (int32_t i = 0; i < size; ++i) {
        const auto expected = static_cast<unsigned char>(counting ? i % 256 : 0);
        if (buffers.write[i] != expected || buffers.read[i] != 0) ++wrong;
      }
      EXPECT_EQ(wrong, 0) << size << (counting ? " with" : " without") << " byte counting";
    }
  }
}

TEST_F(BlockMemory, BuffersPastTheLimitAreRefusedAtOnce) {
  daemon_config.memory_limit = 100000;
  flow_params params;
  // Above the read buffer's floor both buffers have the block's size, so 2 * 50000 fills the limit
  // exactly.
  params.maximum_block_size = 50000;
  block_buffers fits;
  ASSERT_EQ(block_buffers_make(params, fits), block_buffers_made);

  // The largest block a call can ask for: refused without being allocated.
  params.maximum_block_size = INT32_MAX;
  params.byte_counting = 1;
  block_buffers refused;
  EXPECT_EQ(block_buffers_make(params, refused), block_buffers_over_limit);
  EXPECT_FALSE(refused.read);
  EXPECT_FALSE(refused.write);
  EXPECT_EQ(block_memory_in_use(), 100000);

  // Making buffers into a record that holds some releases those first.
  params.maximum_block_size = 50000;
  EXPECT_EQ(block_buffers_make(params, fits), block_buffers_made);
  EXPECT_EQ(block_memory_in_use(), 100000);
  params.maximum_block_size = 50001;
  // Two buffers of 50001 need 100002 bytes. The old pair is released before the refusal, so fits
  // ends up empty.
  EXPECT_EQ(block_buffers_make(params, fits), block_buffers_over_limit);
  EXPECT_FALSE(fits.read);
  EXPECT_EQ(block_memory_in_use(), 0);
}

TEST(ParseMemoryLimit, ReadsBytesWithBinarySuffixes) {
  struct limit_case {
    const char* text;
    bool accepted;
    int64_t bytes;
  };
  // The largest G value is 2^33 - 1, which gives 2^63 - 2^30; one more would be 2^63, just past
  // INT64_MAX.
  constexpr limit_case cases[] = {
      {"1", true, 1},
      {"1073741824", true, 1073741824},
      {"4K", true, 4096},
      {"4k", true, 4096},
      {"3M", true, 3 << 20},
      {"2g", true, int64_t{2} << 30},
      {"9223372036854775807", true, INT64_MAX},
      {"8589934591G", true, INT64_MAX - ((int64_t{1} << 30) - 1)},
      {"8589934592G", false, 0},
      {"9223372036854775808", false, 0},
      {"99999999999999999999999", false, 0},
      {"0", false, 0},
      {"0K", false, 0},
      {"000", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"", false, 0},
      {"K", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"5KB", false, 0},
      {"5T", false, 0},
      {"1.5G", false, 0},
      {"0x10", false, 0},
  };
  for (const limit_case& c : cases) {
    // No accepted text yields -7, so finding it afterwards shows that a rejected text left the
    // output untouched.
    int64_t bytes = -7;
    EXPECT_EQ(parse_memory_limit(c.text, bytes), c.accepted) << '"' << c.text << '"';
    EXPECT_EQ(bytes, c.accepted ? c.bytes : -7) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace tarnstock
