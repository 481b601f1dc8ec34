#include "daemon/worker_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/flow_setup.h"

namespace tarnstock {
namespace {

// A pool of workers without threads: placement and accounting only.
class WorkerPool : public ::testing::Test {
 protected:
  void make(size_t count) { worker_pool_init(pool, count); }

  // The worker the next endpoint goes to, or -1 with error set.
  int place() {
    rpc_request request;
    const int index = worker_pool_reserve(pool, request);
    error = request.error.value_or("");
    return index;
  }

  // Places an endpoint and makes it one of the daemon's; returns its worker.
  int add(test_flow& flow) {
    const int index = place();
    if (index >= 0) started = worker_pool_endpoint_added(pool, flow);
    return index;
  }

  worker_pool pool;
  std::string error;
  bool started = false;
};

TEST_F(WorkerPool, EachEndpointGoesToTheWorkerWithTheFewest) {
  make(3);
  std::vector<int> placed;
  test_flow flows[7];
  for (test_flow& flow : flows) placed.push_back(add(flow));
  // The two endpoints of a flow, placed one after the other, never share a worker.
  EXPECT_EQ(placed, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));

  // An add that failed on worker 1 and an endpoint that ended on worker 2
  // leave room there; the lowest index wins a tie.
  worker_pool_reservation_dropped(pool, 1);
  worker_pool_endpoint_ended(pool, 2, flows[5].slot);
  EXPECT_EQ(place(), 1);
  EXPECT_EQ(place(), 2);
  EXPECT_EQ(place(), 1);
}

TEST_F(WorkerPool, LimitCountsTheEndpointsOfEveryWorker) {
  for (const size_t workers : {size_t{1}, size_t{3}, size_t{8}}) {
    make(workers);
    for (int i = 0; i < max_daemon_endpoints; ++i)
      ASSERT_GE(place(), 0) << workers << " workers, " << i;
    EXPECT_EQ(place(), -1) << workers << " workers";
    EXPECT_EQ(error, "Can not accept another flow, already handling 512 flows.") << workers;
    worker_pool_reservation_dropped(pool, workers - 1);
    EXPECT_EQ(place(), static_cast<int>(workers - 1)) << workers << " workers";
  }
}

TEST_F(WorkerPool, EndpointsGetRisingNumbersAndTheLastEndClearsStarted) {
  make(2);
  test_flow first, second, third;
  EXPECT_EQ(add(first), 0);
  EXPECT_FALSE(started);
  pool.started = true;  // as start_flows leaves it
  EXPECT_EQ(add(second), 1);
  EXPECT_TRUE(started) << "an endpoint added to a started daemon starts at once";
  EXPECT_LT(first.sequence, second.sequence);

  worker_pool_endpoint_ended(pool, 0, first.slot);
  EXPECT_TRUE(pool.started);
  EXPECT_EQ(add(third), 0);
  EXPECT_LT(second.sequence, third.sequence);
  worker_pool_endpoint_ended(pool, 1, second.slot);
  worker_pool_endpoint_ended(pool, 0, third.slot);
  EXPECT_FALSE(pool.started);
  EXPECT_EQ(pool.endpoints, 0);
}

// The workers share their flows above two endpoints per worker, and only
// when there is more than one worker.
TEST_F(WorkerPool, WorkersShareAboveTwoEndpointsPerWorker) {
  for (const size_t workers : {size_t{1}, size_t{2}}) {
    make(workers);
    test_flow flows[6];
    std::vector<bool> sharing;
    for (test_flow& flow : flows) {
      add(flow);
      sharing.push_back(pool.sharing.load());
    }
    const bool shares = workers > 1;
    EXPECT_EQ(sharing, (std::vector<bool>{false, false, false, false, shares, shares})) << workers;
    worker_pool_endpoint_ended(pool, 0, flows[0].slot);
    EXPECT_EQ(pool.sharing.load(), shares) << workers;
    worker_pool_endpoint_ended(pool, 1 % workers, flows[1].slot);
    EXPECT_FALSE(pool.sharing.load()) << workers;
  }
}

}  // namespace
}  // namespace tarnstock
