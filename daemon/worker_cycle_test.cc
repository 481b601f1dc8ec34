#include "daemon/worker_cycle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/captured_output.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "daemon/flow_setup.h"
#include "daemon/report_queue.h"
#include "daemon/worker_pool.h"

namespace tarnstock {
namespace {

constexpr int max_cycles = 200;  // a bound on every loop of cycles; each waits 10 ms at most

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A plain client of a destination's port, connected at once (the
// connection then waits in the destination's queue for its accept).
unique_fd connect_client(uint16_t port) {
  unique_fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback_address(port);
  EXPECT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return client;
}

// One request block of 40 bytes that asks for no response.
void send_request_block(const unique_fd& client) {
  unsigned char block[minimum_block_size] = {};
  const uint32_t size = htonl(minimum_block_size);
  std::memcpy(block, &size, sizeof size);
  EXPECT_EQ(send(client.get(), block, sizeof block, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof block));
}

// The kinds of the queued reports of flow id, oldest first; takes every
// queued report.
std::vector<int32_t> queued_report_kinds(int32_t id) {
  std::vector<int32_t> kinds;
  for (int32_t more = 1; more != 0;) {
    const report_chain chain = take_reports(more);
    for (const report_node* node = chain.get(); node != nullptr; node = node->next) {
      if (node->record.id == id) kinds.push_back(node->record.type);
    }
  }
  return kinds;
}

timestamp seconds_from_now(double seconds) {
  timestamp t;
  time_now(t);
  time_advance(t, seconds);
  return t;
}

bool same_moment(const timestamp& a, const timestamp& b) {
  return !time_later(a, b) && !time_later(b, a);
}

// One worker of a pool, driven pass by pass without its thread; its
// endpoints are added and started through the same requests as from the
// method handlers.
class WorkerCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A wait of a worker that lost all its flows has no limit: a fault
    // that ends them all must end the test, not hang it.
    alarm(30);
    worker_pool_init(pool, 1);
    reports_of(-1);  // reports left by an earlier test
  }
  void TearDown() override { alarm(0); }

  worker& w() { return *pool.workers[0]; }

  // Adds an endpoint with the request's settings and returns it.
  test_flow& add(rpc_request& request, request_type type) {
    std::strcpy(request.settings.bind_address, "127.0.0.1");
    request.settings.maximum_block_size = 1024;
    EXPECT_EQ(worker_pool_reserve(pool, request), 0);
    request.type = type;
    worker_handle_request(w(), request);
    EXPECT_FALSE(request.error.has_value()) << request.error.value_or("");
    return w().flows.back();
  }

  // A destination that reads for read_duration and writes nothing.
  test_flow& add_destination(int32_t id, double read_duration, double reporting_interval = 0) {
    rpc_request request;
    request.settings.flow_id = id;
    request.settings.read_duration = read_duration;
    request.settings.reporting_interval = reporting_interval;
    return add(request, request_add_destination);
  }

  static uint16_t listen_port(const test_flow& flow) {
    return static_cast<uint16_t>(socket_port(flow.listen_socket.get()));
  }

  void start_flows(const timestamp& start) {
    rpc_request request;
    request.type = request_start_flows;
    request.start_time = start;
    worker_handle_request(w(), request);
  }

  bool holds_flow(int32_t id) {
    for (const test_flow& flow : w().flows) {
      if (flow.id == id) return true;
    }
    return false;
  }

  // Runs whole cycles until the flow of id is gone (a bounded number). A
  // worker without flows waits for requests without limit, so another flow
  // has to stay.
  void run_until_gone(int32_t id) {
    for (int i = 0; i < max_cycles && holds_flow(id); ++i) worker_run_cycle(w());
  }

  static std::vector<int32_t> reports_of(int32_t id) { return queued_report_kinds(id); }

  worker_pool pool;
};

// A flow whose directions are both over ends once: in the first pass of a
// cycle, or (when its time ran out while the worker waited) before it
// moves data, so that its peer's close, which came meanwhile, does not look
// premature. Either way its closing interval report comes, then its final
// report, and the pool and the report queue count it no more. Its kernel
// snapshot is taken even when it never got a connection, and the warning
// then says so.
TEST_F(WorkerCycle, FlowWhoseTimeIsOverEndsOnceWithClosingAndFinalReport) {
  struct over_case {
    const char* text;
    bool connected;
    bool over_while_waiting;  // else over a second before the cycle begins
  };
  constexpr over_case cases[] = {
      {"over before the cycle", true, false},
      {"over before the cycle, never connected", false, false},
      {"over while the worker waits, and the peer closes meanwhile", true, true},
  };
  constexpr double read_duration = 0.05;  // seconds
  // Stays, so that every wait has a limit.
  add_destination(99, 60.0);
  for (const over_case& c : cases) {
    test_flow& flow = add_destination(11, read_duration, 0.2);
    const int64_t endpoints = pool.endpoints;
    const int64_t held = report_queue_held_endpoints();
    unique_fd client;
    if (c.connected) {
      client = connect_client(listen_port(flow));
      worker_run_cycle(w());  // accepts; the flows do not run yet
      ASSERT_TRUE(flow.test_socket.valid()) << c.text;
    }
    const std::string errors = captured_output(STDERR_FILENO, [&] {
      if (!c.over_while_waiting) {
        start_flows(seconds_from_now(-1.0));
        run_until_gone(11);
        return;
      }
      start_flows(seconds_from_now(0));
      const timestamp read_stop = flow.read_stop;
      timestamp now;
      time_now(now);
      worker_end_what_is_over(w(), now);
      const timestamp wake = worker_decide_what_to_watch(w(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      time_now(now);
      ASSERT_TRUE(time_later(now, read_stop)) << c.text;
      client.reset();
      pollfd closed = {flow.test_socket.get(), POLLIN, 0};
      EXPECT_EQ(poll(&closed, 1, 1000), 1) << c.text;
      EXPECT_TRUE(worker_wait(w(), wake)) << c.text;
      worker_make_due_reports(w());
      worker_move_data(w(), wake);
    });
    EXPECT_FALSE(holds_flow(11)) << c.text;
    EXPECT_EQ(reports_of(11), (std::vector<int32_t>{report_kind_interval, report_kind_final}))
        << c.text;
    EXPECT_EQ(pool.endpoints, endpoints - 1) << c.text;
    EXPECT_EQ(report_queue_held_endpoints(), held - 1) << c.text;
    const bool warned = errors.find("warning: getsockopt() failed") != std::string::npos;
    EXPECT_EQ(warned, !c.connected) << c.text << ": " << errors;
    EXPECT_EQ(errors.find("premature"), std::string::npos) << c.text << ": " << errors;
  }
}

// A request block that falls due while the worker waits is written in the
// cycle that wakes for it, although the socket was not watched for writing.
TEST_F(WorkerCycle, BlockThatFallsDueIsWrittenInTheCycleThatWakesForIt) {
  const unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address(0);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  rpc_request request;
  request.settings.flow_id = 12;
  request.settings.write_delay = 0.008;  // within one cycle of the start
  request.settings.write_duration = 5;
  request.settings.request_size = {distribution_constant, minimum_block_size, 0};
  request.settings.gap = {distribution_constant, 1.0, 0};  // one block in the test's time
  std::strcpy(request.target.destination_address, "127.0.0.1");
  request.target.destination_port = ntohs(address.sin_port);
  test_flow& source = add(request, request_add_source);
  pollfd arrival = {listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&arrival, 1, 1000), 1);
  const unique_fd peer(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(peer.valid());

  timestamp now;
  time_now(now);
  start_flows(now);
  worker_end_what_is_over(w(), now);
  const timestamp wake = worker_decide_what_to_watch(w(), now);
  ASSERT_FALSE(source.watched_for_requests) << "the block was due before the wait";
  EXPECT_TRUE(same_moment(wake, source.write_start)) << "the worker wakes when the block is due";
  ASSERT_TRUE(worker_wait(w(), wake));
  worker_make_due_reports(w());
  worker_move_data(w(), wake);
  EXPECT_EQ(source.total.request_blocks_written, 1u);
}

// What a wait found belongs to the descriptor the flow watched. A listening
// socket's readiness makes its flow accept, not read the new test socket in
// the same cycle; and the next cycle watches every new test socket, also
// one whose number another flow's listening socket had when the wait began
// (the watch set forgot that socket when it closed, and the number now
// names another flow's socket).
TEST_F(WorkerCycle, ReadinessBelongsToTheDescriptorThatWasWatched) {
  test_flow& first = add_destination(13, 5.0);
  test_flow& second = add_destination(14, 5.0);
  const int first_listening = first.listen_socket.get();
  start_flows(seconds_from_now(0));
  const unique_fd first_client = connect_client(listen_port(first));
  const unique_fd second_client = connect_client(listen_port(second));
  send_request_block(first_client);
  send_request_block(second_client);

  worker_run_cycle(w());
  ASSERT_TRUE(first.test_socket.valid());
  ASSERT_TRUE(second.test_socket.valid());
  ASSERT_EQ(second.test_socket.get(), first_listening)
      << "the second accept takes the number the first one freed";
  EXPECT_EQ(first.total.bytes_read, 0u) << "read in the cycle of its accept";
  EXPECT_EQ(second.total.bytes_read, 0u) << "read in the cycle of its accept";

  for (int i = 0; i < max_cycles; ++i) {
    if (first.total.bytes_read > 0 && second.total.bytes_read > 0) break;
    worker_run_cycle(w());
  }
  EXPECT_EQ(first.total.bytes_read, static_cast<uint64_t>(minimum_block_size));
  EXPECT_EQ(second.total.bytes_read, static_cast<uint64_t>(minimum_block_size));
}

// Two workers of a pool, driven without their threads, with enough
// endpoints that the pool shares: one worker's flows can be served by the
// other.
class WorkerSharing : public ::testing::Test {
 protected:
  static constexpr int flows = 6;  // destinations, three on each worker

  void SetUp() override {
    alarm(30);
    worker_pool_init(pool, 2);
    queued_report_kinds(-1);
    for (int32_t id = 1; id <= flows; ++id) {
      rpc_request request;
      request.settings.flow_id = id;
      request.settings.read_duration = 30;
      request.settings.maximum_block_size = 1024;
      std::strcpy(request.settings.bind_address, "127.0.0.1");
      const int index = worker_pool_reserve(pool, request);
      ASSERT_EQ(index, (id - 1) % 2);
      request.type = request_add_destination;
      worker_handle_request(w(index), request);
      ASSERT_FALSE(request.error.has_value()) << request.error.value_or("");
      test_flow& flow = w(index).flows.back();
      flow_of[id] = &flow;
      clients[id] = connect_client(static_cast<uint16_t>(socket_port(flow.listen_socket.get())));
    }
    ASSERT_TRUE(pool.sharing.load());
    for (int cycle = 0; cycle < 3; ++cycle) {  // accepts
      run_own_passes(w(0));
      run_own_passes(w(1));
    }
    for (int index = 0; index < 2; ++index) {
      rpc_request start;
      start.type = request_start_flows;
      time_now(start.start_time);
      worker_handle_request(w(index), start);
    }
  }
  void TearDown() override { alarm(0); }

  worker& w(int index) { return *pool.workers[static_cast<size_t>(index)]; }

  // A cycle of the worker but for serving the run queue.
  static void run_own_passes(worker& worker) {
    timestamp now;
    time_now(now);
    worker_end_what_is_over(worker, now);
    const timestamp wake = worker_decide_what_to_watch(worker, now);
    ASSERT_TRUE(worker_wait(worker, wake));
    if (worker.requests_ready) worker_handle_requests(worker);
    worker_make_due_reports(worker);
    worker_move_data(worker, wake);
  }

  // Runs worker 0's own passes until its flows wait in the run queue.
  void queue_worker_0_flows() {
    for (int i = 0; i < max_cycles && !run_queue_waiting(pool.ready); ++i) run_own_passes(w(0));
    ASSERT_TRUE(run_queue_waiting(pool.ready));
  }

  // Worker 1 serves the run queue until it is empty.
  void serve_on_worker_1() {
    for (int i = 0; i < max_cycles && run_queue_waiting(pool.ready); ++i) {
      worker_serve_shared(w(1));
    }
  }

  bool holds_flow(int index, int32_t id) {
    for (const test_flow& flow : w(index).flows) {
      if (flow.id == id) return true;
    }
    return false;
  }

  worker_pool pool;
  test_flow* flow_of[flows + 1] = {};
  unique_fd clients[flows + 1];
};

// A block for a flow of worker 0 is read by worker 1, which served the run
// queue while worker 0 only waited and queued.
TEST_F(WorkerSharing, FlowsOfOneWorkerMoveDataOnAnother) {
  for (int32_t id = 1; id <= flows; id += 2) send_request_block(clients[id]);
  queue_worker_0_flows();
  serve_on_worker_1();
  for (int32_t id = 1; id <= flows; id += 2) {
    EXPECT_EQ(flow_of[id]->total.bytes_read, static_cast<uint64_t>(minimum_block_size)) << id;
    EXPECT_EQ(flow_of[id]->total.request_blocks_read, 1u) << id;
  }
  // Served dry, each is armed again in its owner's set, and the next block
  // is found and read the same way.
  for (int32_t id = 1; id <= flows; id += 2) send_request_block(clients[id]);
  queue_worker_0_flows();
  serve_on_worker_1();
  for (int32_t id = 1; id <= flows; id += 2) {
    EXPECT_EQ(flow_of[id]->total.request_blocks_read, 2u) << id;
  }
}

// A queued flow may end before it is served: its entry then reaches
// nothing, also when a new endpoint has taken the flow's slot. A flow whose
// peer closed while another worker served it is ended by its owner, once,
// and without the closing interval report of a planned end.
TEST_F(WorkerSharing, FlowsThatEndWhileQueuedOrServedElsewhereEndOnTheirOwner) {
  for (int32_t id = 1; id <= flows; id += 2) send_request_block(clients[id]);
  queue_worker_0_flows();
  const int32_t slot = flow_of[1]->slot;
  rpc_request stop;
  stop.type = request_stop_flow;
  stop.flow_id = 1;
  stop.flow_sequence = -1;
  worker_handle_request(w(0), stop);
  ASSERT_FALSE(holds_flow(0, 1));
  rpc_request request;
  request.settings.flow_id = 7;
  request.settings.read_duration = 30;
  std::strcpy(request.settings.bind_address, "127.0.0.1");
  ASSERT_EQ(worker_pool_reserve(pool, request), 0);
  request.type = request_add_destination;
  worker_handle_request(w(0), request);
  test_flow& newcomer = w(0).flows.back();
  ASSERT_EQ(newcomer.slot, slot) << "the new endpoint takes the freed slot";
  clients[3].reset();  // flow 3's peer closes

  serve_on_worker_1();
  EXPECT_EQ(newcomer.total.bytes_read, 0u);
  EXPECT_EQ(flow_of[5]->total.request_blocks_read, 1u);
  EXPECT_TRUE(holds_flow(0, 3)) << "only its owner ends a flow";
  EXPECT_EQ(queued_report_kinds(1), (std::vector<int32_t>{report_kind_final}));

  for (int i = 0; i < max_cycles && holds_flow(0, 3); ++i) run_own_passes(w(0));
  EXPECT_FALSE(holds_flow(0, 3));
  EXPECT_EQ(queued_report_kinds(3), (std::vector<int32_t>{report_kind_final}));
}

}  // namespace
}  // namespace tarnstock
