#include <gtest/gtest.h>
#include <linux/tcp.h>

#include <cstddef>
#include <cstring>

#include "daemon/tcp_counters.h"

namespace tarnstock {
namespace {

// A kernel record with a distinct value in each counter, held in a buffer
// as the daemon's getsockopt fills it.
struct filled_record {
  alignas(tcp_info) unsigned char bytes[256] = {};
  filled_record() {
    tcp_info info{};
    info.tcpi_total_retrans = 4000000001u;
    info.tcpi_bytes_retrans = 0x123456789abull;
    info.tcpi_delivery_rate = 5000000000ull;
    info.tcpi_min_rtt = 23;
    std::memcpy(bytes, &info, sizeof info);
  }
};

// What a kernel of each age copies: the record up to the end of the last
// field it knows. A counter past that length is unknown, not 0.
TEST(TcpCounters, KnownAsFarAsTheKernelFilledTheRecord) {
  const size_t total_end = offsetof(tcp_info, tcpi_total_retrans) + 4;
  const size_t min_rtt_end = offsetof(tcp_info, tcpi_min_rtt) + 4;
  const size_t rate_end = offsetof(tcp_info, tcpi_delivery_rate) + 8;
  const size_t bytes_end = offsetof(tcp_info, tcpi_bytes_retrans) + 8;
  const struct {
    const char* text;
    size_t length;
    uint32_t known;
  } cases[] = {
      {"nothing copied", 0, 0},
      {"up to just before the total", total_end - 1, 0},
      {"up to the total", total_end, tcp_counter_total_retrans},
      {"up to the minimum RTT", min_rtt_end, tcp_counter_total_retrans | tcp_counter_min_rtt},
      {"up to the delivery rate", rate_end,
       tcp_counter_total_retrans | tcp_counter_min_rtt | tcp_counter_delivery_rate},
      {"half of the bytes retransmitted", bytes_end - 4,
       tcp_counter_total_retrans | tcp_counter_min_rtt | tcp_counter_delivery_rate},
      {"the whole record", sizeof(tcp_info), tcp_counters_all},
      {"a newer kernel's longer record", 256, tcp_counters_all},
  };
  const filled_record record;
  for (const auto& c : cases) {
    tcp_counters counters;
    counters.total_retrans = 77;  // left from an earlier snapshot
    tcp_counters_from_info(record.bytes, c.length, counters);
    EXPECT_EQ(counters.known, c.known) << c.text;
    const auto known = [&](uint32_t bit) { return (c.known & bit) != 0; };
    EXPECT_EQ(counters.total_retrans, known(tcp_counter_total_retrans) ? 4000000001u : 0u)
        << c.text;
    EXPECT_EQ(counters.min_rtt, known(tcp_counter_min_rtt) ? 23u : 0u) << c.text;
    EXPECT_EQ(counters.delivery_rate, known(tcp_counter_delivery_rate) ? 5000000000ull : 0u)
        << c.text;
    EXPECT_EQ(counters.bytes_retrans, known(tcp_counter_bytes_retrans) ? 0x123456789abull : 0u)
        << c.text;
  }
}

}  // namespace
}  // namespace tarnstock
