#include "daemon/reports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "common/captured_output.h"
#include "common/diagnostics.h"
#include "common/timestamp.h"
#include "daemon/connection_info.h"
#include "daemon/report_queue.h"

// Every allocation of this test program, so that a test can see that a
// stretch of code allocates nothing.
namespace {
uint64_t allocations = 0;
}  // namespace

// Not inlined, so that the compiler does not pair a new expression with
// the free inside and take it for a mismatch.
__attribute__((noinline)) void* operator new(size_t size) {
  ++allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// The list's nodes come from the nothrow form; both forms must pair with
// the delete below, or AddressSanitizer sees its own new freed by free.
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, size_t) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace tarnstock {
namespace {

constexpr int per_endpoint = queued_interval_reports_per_endpoint;

// Empties the daemon-wide queue; returns the reports taken, oldest first.
std::vector<report_record> drain_reports() {
  std::vector<report_record> taken;
  for (int call = 0; call < 1000; ++call) {
    int32_t more = 0;
    const report_chain chain = take_reports(more);
    for (const report_node* node = chain.get(); node != nullptr; node = node->next) {
      taken.push_back(node->record);
    }
    if (more == 0) break;
  }
  return taken;
}

timestamp now_plus(double seconds) {
  timestamp t;
  time_now(t);
  time_advance(t, seconds);
  return t;
}

// A started flow without a test socket whose directions both have a
// duration of 0, as flow_start leaves it.
class Reports : public testing::Test {
 protected:
  void SetUp() override {
    drain_reports();
    flow_init(flow, endpoint_source);
    flow.id = 7;
    time_now(flow.start_time);
    flow.report_begin = flow.start_time;
    flow.write_start = flow.write_stop = flow.read_start = flow.read_stop = flow.start_time;
  }
  void TearDown() override {
    drain_reports();
    release_endpoints();
  }

  // Counts count more endpoints held by the daemon, which the queue's bound
  // follows.
  static void hold_endpoints(int count) { report_queue_hold_endpoints(count); }
  static void release_endpoints() { report_queue_hold_endpoints(-report_queue_held_endpoints()); }

  // Queues count interval reports of flow; returns how many the queue
  // dropped for its bound.
  uint64_t queue_intervals(int count) {
    const uint64_t before = report_queue_dropped();
    for (int i = 0; i < count; ++i) make_report(flow, report_kind_interval);
    return report_queue_dropped() - before;
  }

  // The one report that make_report queued.
  report_record only_report() {
    std::vector<report_record> reports = drain_reports();
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? report_record{} : reports.front();
  }

  test_flow flow;
};

// A connected loopback TCP pair.
struct loopback_pair {
  unique_fd client;
  unique_fd server;
};

loopback_pair loopback_connect() {
  loopback_pair pair;
  unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    return pair;
  }
  pair.client.reset(socket(AF_INET, SOCK_STREAM, 0));
  if (connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "loopback connect: " << std::strerror(errno);
    return pair;
  }
  pair.server.reset(accept(listener.get(), nullptr, nullptr));
  return pair;
}

int32_t interface_mtu_from_sysfs(const std::string& name) {
  std::ifstream file("/sys/class/net/" + name + "/mtu");
  int32_t mtu = 0;
  file >> mtu;
  return mtu;
}

int32_t loopback_mtu() { return interface_mtu_from_sysfs("lo"); }

TEST_F(Reports, TakeHandsOutAtMostFiftyOldestFirst) {
  struct take_case {
    int queued;
    std::vector<std::pair<int, int32_t>> takes;  // reports taken, more
  };
  const std::vector<take_case> cases = {
      {0, {{0, 0}}},
      {50, {{50, 0}}},
      {51, {{50, 1}, {1, 0}}},
      {120, {{50, 1}, {50, 1}, {20, 0}}},
  };
  for (const take_case& c : cases) {
    for (int i = 0; i < c.queued; ++i) {
      flow.id = i;
      make_report(flow, report_kind_final);
    }
    ASSERT_EQ(report_queue_count(), c.queued);
    int next_id = 0;
    for (const auto& [expected_count, expected_more] : c.takes) {
      int32_t more = -1;
      int count = 0;
      const report_chain chain = take_reports(more);
      for (const report_node* node = chain.get(); node != nullptr; node = node->next) {
        EXPECT_EQ(node->record.id, next_id++) << c.queued << " queued";
        ++count;
      }
      EXPECT_EQ(count, expected_count) << c.queued << " queued";
      EXPECT_EQ(more, expected_more) << c.queued << " queued";
    }
    EXPECT_EQ(report_queue_count(), 0) << c.queued << " queued";
  }
}

TEST_F(Reports, FullQueueDropsIntervalReportsButKeepsFinals) {
  for (int i = 0; i < 250; ++i) make_report(flow, report_kind_interval);
  ASSERT_EQ(report_queue_count(), 250);

  // The discarded report still ends its interval: its counts are lost.
  flow.interval.bytes_written = 5;
  make_report(flow, report_kind_interval);
  EXPECT_EQ(report_queue_count(), 250);
  EXPECT_EQ(flow.interval.bytes_written, 0u);

  make_report(flow, report_kind_final);
  EXPECT_EQ(report_queue_count(), 251);
  const std::vector<report_record> reports = drain_reports();
  ASSERT_EQ(reports.size(), 251u);
  EXPECT_EQ(reports.back().type, report_kind_final);
}

TEST_F(Reports, BoundFollowsTheEndpointsHeldAndCountsEachDrop) {
  for (const int endpoints : {0, 1, 256, 512}) {
    release_endpoints();
    hold_endpoints(endpoints);
    const int bound = 250 + per_endpoint * endpoints;
    EXPECT_EQ(queue_intervals(bound), 0u) << endpoints << " endpoints";
    EXPECT_EQ(report_queue_count(), bound) << endpoints << " endpoints";
    EXPECT_EQ(queue_intervals(3), 3u) << endpoints << " endpoints";

    // A new endpoint makes room for its own reports at once.
    hold_endpoints(1);
    EXPECT_EQ(queue_intervals(per_endpoint + 1), 1u) << endpoints << " endpoints";
    make_report(flow, report_kind_final);  // into a full queue
    const std::vector<report_record> reports = drain_reports();
    ASSERT_EQ(reports.size(), static_cast<size_t>(bound + per_endpoint + 1))
        << endpoints << " endpoints";
    EXPECT_EQ(reports.back().type, report_kind_final) << endpoints << " endpoints";
  }
}

// Endpoints that end in one cycle each add a closing interval report and
// then are no longer held; their queued reports keep the room they had.
TEST_F(Reports, EndedEndpointsKeepTheirRoomUntilTheirFinalReportIsTaken) {
  hold_endpoints(10);
  const int bound = 250 + 10 * per_endpoint;
  ASSERT_EQ(queue_intervals(bound - 10), 0u);  // room for 10 more
  uint64_t dropped = 0;
  for (int ended = 0; ended < 10; ++ended) {
    dropped += queue_intervals(1);
    report_record final_report;
    ASSERT_TRUE(report_fill(flow, report_kind_final, final_report));
    report_queue_push(final_report, report_endpoint_ends);
  }
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(report_queue_count(), bound + 10);
  EXPECT_EQ(queue_intervals(1), 1u);

  int32_t more = 0;
  for (int call = 0; call < 5; ++call) take_reports(more);  // 250 interval reports
  // The ended endpoints' interval and final reports are left: still room
  // for 250.
  EXPECT_EQ(queue_intervals(251), 1u);
  while (report_queue_count() > 250) take_reports(more);  // the rest of theirs, and some
  // Their room went with them: the queue fills up to 250 again.
  EXPECT_EQ(queue_intervals(251 - static_cast<int>(report_queue_count())), 1u);
  EXPECT_EQ(report_queue_count(), 250);
}

// The bound counts interval reports only, and a take frees exactly the
// room of what it hands out: of the interval reports, and of the ended
// endpoints whose final reports go.
TEST_F(Reports, TakeFreesExactlyTheRoomOfWhatItHandsOut) {
  for (int i = 0; i < 10; ++i) make_report(flow, report_kind_final);
  ASSERT_EQ(queue_intervals(250 + 10 * per_endpoint + 1), 1u);
  int32_t more = 0;
  take_reports(more);  // the 10 finals and 40 intervals
  EXPECT_EQ(more, 1);
  // With the finals went the ended endpoints' room, past what is queued.
  EXPECT_EQ(report_queue_count(), 250 + 10 * per_endpoint - 40);
  EXPECT_EQ(queue_intervals(1), 1u);
  while (report_queue_count() > 200) take_reports(more);  // 50 at a time
  EXPECT_EQ(queue_intervals(251 - static_cast<int>(report_queue_count())), 1u);
  EXPECT_EQ(report_queue_count(), 250);
}

// Reports steadily made and taken run on the records handed back: after
// the first round, no round allocates at all.
TEST_F(Reports, SteadyReportingAllocatesNothingOnceWarm) {
  hold_endpoints(8);
  for (int round = 0; round < 5; ++round) {
    const uint64_t before = allocations;
    for (int i = 0; i < 120; ++i) make_report(flow, report_kind_interval);
    make_report(flow, report_kind_final);
    int taken = 0;
    int32_t more = 1;
    for (int call = 0; call < 10 && more != 0; ++call) {
      const report_chain chain = take_reports(more);
      for (const report_node* node = chain.get(); node != nullptr; node = node->next) ++taken;
    }
    const uint64_t allocated = allocations - before;
    EXPECT_EQ(taken, 121) << "round " << round;
    // The store may be warm from earlier tests: the first round allocates
    // at most one record per report.
    EXPECT_LE(allocated, round == 0 ? 121u : 0u) << "round " << round;
  }
  EXPECT_GE(report_pool_count(), 121);
}

// The records handed back are kept up to the interval reports the queue
// may hold for the endpoints last seen, however many final reports went
// through it, and the store shrinks when endpoints go.
TEST_F(Reports, RecordsKeptForReuseStayWithinTheQueueBound) {
  for (const int endpoints : {0, 10, 3}) {
    release_endpoints();
    hold_endpoints(endpoints);
    for (int i = 0; i < 1000; ++i) make_report(flow, report_kind_final);
    drain_reports();
    EXPECT_EQ(report_pool_count(), 250 + per_endpoint * endpoints) << endpoints << " endpoints";
  }
}

TEST_F(Reports, ShortIntervalReportIsDroppedAndItsCountsCarryOver) {
  flow.settings.reporting_interval = 1;
  flow.interval.bytes_written = 100;
  const timestamp short_begin = now_plus(-0.1);
  flow.report_begin = short_begin;
  make_report(flow, report_kind_interval);
  EXPECT_EQ(report_queue_count(), 0);
  EXPECT_EQ(flow.interval.bytes_written, 100u);
  EXPECT_TRUE(time_later(flow.report_begin, short_begin));  // begins anew at the drop

  const timestamp long_begin = now_plus(-0.3);
  flow.report_begin = long_begin;
  make_report(flow, report_kind_interval);
  const report_record report = only_report();
  EXPECT_EQ(report.begin.seconds, long_begin.seconds);
  EXPECT_EQ(report.begin.nanoseconds, long_begin.nanoseconds);
  EXPECT_EQ(report.bytes_written, 100u);
  EXPECT_EQ(flow.interval.bytes_written, 0u);
  EXPECT_EQ(flow.report_begin.seconds, report.end.seconds);
  EXPECT_EQ(flow.report_begin.nanoseconds, report.end.nanoseconds);
}

TEST_F(Reports, FinalReportIsNeverTooShort) {
  flow.settings.reporting_interval = 1;
  make_report(flow, report_kind_final);
  EXPECT_EQ(report_queue_count(), 1);
}

TEST_F(Reports, EachKindCopiesItsOwnBlock) {
  flow.start_time = now_plus(-10);
  flow.report_begin = now_plus(-1);
  flow.interval.bytes_read = 10;
  flow.interval.response_blocks_read = 1;
  flow.interval.rtt_min = 0.5;
  flow.interval.tcp.tcpi_snd_cwnd = 3;
  flow.interval.counters = {4, 5, 6, 7, tcp_counter_total_retrans};
  flow.total.bytes_read = 1000;
  flow.total.response_blocks_read = 100;
  flow.total.rtt_min = 0.25;
  flow.total.tcp.tcpi_snd_cwnd = 30;
  flow.total.counters = {40, 50, 60, 70, tcp_counters_all};

  make_report(flow, report_kind_interval);
  const report_record interval = only_report();
  EXPECT_EQ(interval.id, 7);
  EXPECT_EQ(interval.endpoint, endpoint_source);
  EXPECT_EQ(interval.type, report_kind_interval);
  EXPECT_EQ(interval.bytes_read, 10u);
  EXPECT_EQ(interval.response_blocks_read, 1u);
  EXPECT_EQ(interval.rtt_min, 0.5);
  EXPECT_EQ(interval.tcp.tcpi_snd_cwnd, 3u);
  EXPECT_EQ(interval.counters.total_retrans, 4u);
  EXPECT_EQ(interval.counters.known, tcp_counter_total_retrans);
  // The reset keeps the kernel snapshot.
  EXPECT_EQ(flow.interval.bytes_read, 0u);
  EXPECT_EQ(flow.interval.rtt_min, statistics_minimum_start);
  EXPECT_EQ(flow.interval.tcp.tcpi_snd_cwnd, 3u);
  EXPECT_EQ(flow.interval.counters.total_retrans, 4u);

  make_report(flow, report_kind_final);
  const report_record final_report = only_report();
  EXPECT_EQ(final_report.type, report_kind_final);
  EXPECT_EQ(final_report.begin.seconds, flow.start_time.seconds);
  EXPECT_EQ(final_report.begin.nanoseconds, flow.start_time.nanoseconds);
  EXPECT_EQ(final_report.bytes_read, 1000u);
  EXPECT_EQ(final_report.response_blocks_read, 100u);
  EXPECT_EQ(final_report.rtt_min, 0.25);
  EXPECT_EQ(final_report.tcp.tcpi_snd_cwnd, 30u);
  EXPECT_EQ(final_report.counters.total_retrans, 40u);
  EXPECT_EQ(final_report.counters.bytes_retrans, 50u);
  EXPECT_EQ(final_report.counters.delivery_rate, 60u);
  EXPECT_EQ(final_report.counters.min_rtt, 70u);
  EXPECT_EQ(final_report.counters.known, tcp_counters_all);
  EXPECT_EQ(flow.total.bytes_read, 1000u);  // never reset
}

TEST_F(Reports, EmptyStatisticsCarryTheStartValues) {
  make_report(flow, report_kind_interval);
  const report_record report = only_report();
  for (double minimum : {report.iat_min, report.delay_min, report.rtt_min}) {
    EXPECT_EQ(minimum, 3.4028234663852886e+38);
  }
  for (double maximum : {report.iat_max, report.delay_max, report.rtt_max}) {
    EXPECT_EQ(maximum, 1.1754943508222875e-38);
  }
  EXPECT_EQ(report.iat_sum + report.delay_sum + report.rtt_sum, 0.0);
  EXPECT_EQ(report.bytes_read + report.bytes_written, 0u);
  EXPECT_EQ(report.tcp.tcpi_snd_cwnd + report.tcp.tcpi_snd_mss, 0u);
  EXPECT_EQ(report.pmtu, 0);
  EXPECT_EQ(report.imtu, 0);
}

TEST_F(Reports, NonFiniteSamplesBecomeFiniteValues) {
  flow.total.rtt_sum = INFINITY;
  flow.total.iat_min = -INFINITY;
  flow.total.delay_max = NAN;
  make_report(flow, report_kind_final);
  const report_record report = only_report();
  EXPECT_EQ(report.rtt_sum, DBL_MAX);
  EXPECT_EQ(report.iat_min, -DBL_MAX);
  EXPECT_EQ(report.delay_max, 0.0);
}

// One direction's situation at the end of a report.
struct letter_case {
  const char* text;
  uint64_t bytes;
  double start;     // seconds from now
  double duration;  // the direction's duration; negative never stops
  char letter;
};

constexpr letter_case letter_cases[] = {
    {"bytes moved", 1, -1, 0, 'n'}, {"bytes moved before its start", 1, 5, 1, 'n'},
    {"delayed", 0, 5, 1, 'd'},      {"delayed without duration", 0, 5, 0, 'd'},
    {"running", 0, -1, 10, 'l'},    {"never stops", 0, -100, -1, 'l'},
    {"no duration", 0, -1, 0, 'o'}, {"over", 0, -2, 1, 'f'},
};

void set_direction(const letter_case& c, timestamp& start, timestamp& stop, double& duration,
                   uint64_t& bytes) {
  start = now_plus(c.start);
  stop = start;
  if (c.duration >= 0) time_advance(stop, c.duration);
  duration = c.duration;
  bytes = c.bytes;
}

TEST_F(Reports, StatusLettersJudgedAtTheReportEnd) {
  const letter_case& delayed = letter_cases[2];
  for (const letter_case& c : letter_cases) {
    set_direction(c, flow.read_start, flow.read_stop, flow.settings.read_duration,
                  flow.total.bytes_read);
    set_direction(delayed, flow.write_start, flow.write_stop, flow.settings.write_duration,
                  flow.total.bytes_written);
    make_report(flow, report_kind_final);
    EXPECT_EQ(only_report().status, c.letter * 256 + 'd') << "read " << c.text;

    set_direction(delayed, flow.read_start, flow.read_stop, flow.settings.read_duration,
                  flow.total.bytes_read);
    set_direction(c, flow.write_start, flow.write_stop, flow.settings.write_duration,
                  flow.total.bytes_written);
    make_report(flow, report_kind_final);
    EXPECT_EQ(only_report().status, 'd' * 256 + c.letter) << "write " << c.text;
  }
}

TEST_F(Reports, SourceThatOnlyWroteReportsNoReadDurationAndNewData) {
  flow.settings.write_duration = 10;
  time_advance(flow.write_stop, 10);
  flow.interval.bytes_written = 4000;
  make_report(flow, report_kind_interval);
  EXPECT_EQ(only_report().status, 'o' * 256 + 'n');
}

TEST_F(Reports, ReportOfAConnectedFlowCarriesTheMtus) {
  loopback_pair pair = loopback_connect();
  flow.test_socket = std::move(pair.client);
  ASSERT_TRUE(flow.test_socket.valid());
  make_report(flow, report_kind_interval);
  const report_record interval = only_report();
  EXPECT_GT(interval.pmtu, 0);
  EXPECT_EQ(interval.imtu, 0);

  make_report(flow, report_kind_final);
  const report_record final_report = only_report();
  EXPECT_GT(final_report.pmtu, 0);
  EXPECT_EQ(final_report.imtu, loopback_mtu());
}

// The flow keeps the path MTU it queried; a planted value shows whether a
// report used it or asked the kernel again.
TEST_F(Reports, PathMtuIsQueriedAtMostOnceASecondAndForEveryFinalReport) {
  loopback_pair pair = loopback_connect();
  flow.test_socket = std::move(pair.client);
  ASSERT_TRUE(flow.test_socket.valid());
  const int32_t kernel = path_mtu(flow.test_socket.get());
  ASSERT_GT(kernel, 0);
  constexpr int32_t planted = 1234;
  struct step {
    const char* text;
    double queried;  // seconds from now of the last query; 0 for never
    int32_t kind;
    int32_t pmtu;  // the report's
  };
  const step steps[] = {
      {"first interval report", 0, report_kind_interval, kernel},
      {"queried just now", -0.001, report_kind_interval, planted},
      {"queried 0.9 s ago", -0.9, report_kind_interval, planted},
      {"queried 1.1 s ago", -1.1, report_kind_interval, kernel},
      {"clock stepped back", 10, report_kind_interval, kernel},
      {"final report", -0.001, report_kind_final, kernel},
  };
  for (const step& s : steps) {
    flow.report_pmtu = planted;
    flow.report_pmtu_time = s.queried == 0 ? timestamp{} : now_plus(s.queried);
    make_report(flow, s.kind);
    EXPECT_EQ(only_report().pmtu, s.pmtu) << s.text;
    if (s.pmtu == kernel) {
      EXPECT_EQ(flow.report_pmtu, kernel) << s.text;
      EXPECT_LT(std::fabs(time_elapsed(flow.report_pmtu_time)), 1.0) << s.text;
    }
  }
}

TEST(TcpInfoSnapshot, ConnectedSocketGivesKernelState) {
  loopback_pair pair = loopback_connect();
  test_flow flow;
  flow_init(flow, endpoint_source);
  flow.test_socket = std::move(pair.client);
  ASSERT_TRUE(flow.test_socket.valid());
  tcp_info_snapshot(flow, flow.interval);
  EXPECT_GT(flow.interval.tcp.tcpi_snd_cwnd, 0u);
  EXPECT_GT(flow.interval.tcp.tcpi_snd_mss, 0u);
  EXPECT_GT(flow.interval.tcp.tcpi_rto, 0u);
  // Every Linux since 2.6 has the total; the handshake gave an RTT sample.
  EXPECT_NE(flow.interval.counters.known & tcp_counter_total_retrans, 0u);
  EXPECT_NE(flow.interval.counters.known & tcp_counter_min_rtt, 0u);
  EXPECT_GT(flow.interval.counters.min_rtt, 0u);
  EXPECT_EQ(flow.total.tcp.tcpi_snd_cwnd, 0u);  // only the block asked for
  EXPECT_EQ(flow.total.counters.known, 0u);
}

TEST(TcpInfoSnapshot, FlowWithoutSocketGivesZerosAndAWarning) {
  test_flow flow;
  flow_init(flow, endpoint_destination);
  flow.total.tcp.tcpi_snd_cwnd = 10;
  flow.total.tcp.tcpi_retransmits = 2;
  flow.total.tcp.tcpi_ca_state = 1;
  flow.total.tcp.tcpi_snd_mss = 1448;
  flow.total.counters = {3, 4000, 5, 6, tcp_counters_all};
  const std::string written =
      captured_output(STDERR_FILENO, [&] { tcp_info_snapshot(flow, flow.total); });
  EXPECT_EQ(written,
            std::string(program_name) + ": warning: getsockopt() failed: Bad file descriptor\n");
  EXPECT_EQ(flow.total.tcp.tcpi_snd_cwnd, 0u);
  EXPECT_EQ(flow.total.tcp.tcpi_retransmits, 0u);
  EXPECT_EQ(flow.total.tcp.tcpi_ca_state, 0u);
  EXPECT_EQ(flow.total.tcp.tcpi_snd_mss, 0u);
  EXPECT_EQ(flow.total.counters.known, 0u);  // unknown, not 0
  EXPECT_EQ(flow.total.counters.total_retrans, 0u);
}

TEST(Mtu, UnknownSocketsGiveZero) {
  EXPECT_EQ(path_mtu(-1), 0);
  EXPECT_EQ(interface_mtu(-1), 0);
  int descriptors[2];
  ASSERT_EQ(pipe(descriptors), 0);
  const unique_fd read_end(descriptors[0]);
  const unique_fd write_end(descriptors[1]);
  EXPECT_EQ(path_mtu(read_end.get()), 0);
  EXPECT_EQ(interface_mtu(read_end.get()), 0);
}

TEST(Mtu, ConnectedLoopbackSocketHasAPathMtu) {
  const loopback_pair pair = loopback_connect();
  ASSERT_TRUE(pair.client.valid());
  EXPECT_GT(path_mtu(pair.client.get()), 0);
  EXPECT_GT(path_mtu(pair.server.get()), 0);
}

TEST(Mtu, SocketBoundToLoopbackHasTheLoopbackMtu) {
  const unique_fd socket_owner(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(socket_owner.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(interface_mtu(socket_owner.get()), loopback_mtu());
}

// Another interface's address must find that interface, not the first
// listed one (the loopback).
TEST(Mtu, SocketBoundToAnotherInterfaceHasItsMtu) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::string name;
  sockaddr_in address{};
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    name = entry->ifa_name;
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    break;
  }
  freeifaddrs(list);
  if (name.empty()) GTEST_SKIP() << "no IPv4 interface besides the loopback";
  if (interface_mtu_from_sysfs(name) == loopback_mtu()) GTEST_SKIP() << name << " has lo's MTU";

  const unique_fd socket_owner(socket(AF_INET, SOCK_STREAM, 0));
  address.sin_port = 0;
  ASSERT_EQ(bind(socket_owner.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(interface_mtu(socket_owner.get()), interface_mtu_from_sysfs(name)) << name;
}

// Addresses for the match table.
sockaddr_storage ipv4(const char* text, uint16_t port) {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  inet_pton(AF_INET, text, &address->sin_addr);
  return storage;
}

sockaddr_storage ipv6(const char* text, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
  address->sin6_family = AF_INET6;
  address->sin6_port = htons(port);
  address->sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &address->sin6_addr);
  return storage;
}

sockaddr_storage local_socket_address() {
  sockaddr_storage storage{};
  storage.ss_family = AF_UNIX;
  return storage;
}

TEST(AddressesMatch, FamilyAddressScopeAndPortRules) {
  struct match_case {
    const char* text;
    sockaddr_storage interface_address;
    sockaddr_storage local;
    bool match;
  };
  const match_case cases[] = {
      {"families differ", ipv4("127.0.0.1", 0), ipv6("::1", 0), false},
      {"ipv4 equal", ipv4("10.0.0.1", 0), ipv4("10.0.0.1", 5000), true},
      {"ipv4 differ", ipv4("10.0.0.1", 0), ipv4("10.0.0.2", 5000), false},
      {"ipv4 interface zero", ipv4("0.0.0.0", 0), ipv4("10.0.0.2", 0), true},
      {"ipv4 local zero", ipv4("10.0.0.1", 0), ipv4("0.0.0.0", 0), true},
      {"ports equal", ipv4("10.0.0.1", 80), ipv4("10.0.0.1", 80), true},
      {"ports differ", ipv4("10.0.0.1", 80), ipv4("10.0.0.1", 81), false},
      {"local port zero", ipv4("10.0.0.1", 80), ipv4("10.0.0.1", 0), true},
      {"ipv6 equal", ipv6("fe80::1", 0, 2), ipv6("fe80::1", 5000, 2), true},
      {"ipv6 differ", ipv6("2001:db8::1", 0), ipv6("2001:db8::2", 0), false},
      {"ipv6 interface unspecified", ipv6("::", 0), ipv6("2001:db8::2", 0), true},
      {"ipv6 local unspecified", ipv6("2001:db8::1", 0), ipv6("::", 0), true},
      {"ipv6 scopes differ", ipv6("fe80::1", 0, 2), ipv6("fe80::1", 0, 3), false},
      {"ipv6 one scope zero", ipv6("fe80::1", 0, 0), ipv6("fe80::1", 0, 3), true},
      {"ipv6 ports differ", ipv6("::1", 80), ipv6("::1", 81), false},
      {"other family", local_socket_address(), local_socket_address(), false},
  };
  for (const match_case& c : cases) {
    EXPECT_EQ(addresses_match(reinterpret_cast<const sockaddr*>(&c.interface_address),
                              reinterpret_cast<const sockaddr*>(&c.local)),
              c.match)
        << c.text;
  }
}

}  // namespace
}  // namespace tarnstock
