#include "controller/sigint.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/captured_output.h"
#include "common/diagnostics.h"
#include "common/unique_fd.h"

namespace tarnstock {
namespace {

class ControllerSigint : public ::testing::Test {
 protected:
  void SetUp() override {
    set_program_name("tarnstock");
    stop_requested = false;
    ASSERT_TRUE(sigint_install());
  }
  void TearDown() override {
    signal(SIGINT, SIG_DFL);
    stop_requested = false;
  }
};

using ControllerSigintDeathTest = ControllerSigint;

TEST_F(ControllerSigint, FirstSignalWarnsAndRequestsStop) {
  const std::string written = captured_output(STDERR_FILENO, [&] { raise(SIGINT); });
  EXPECT_EQ(written,
            "tarnstock: warning: caught SIGINT, trying to gracefully close flows. Press CTRL+C "
            "again to force termination \n\n");
  EXPECT_TRUE(stop_requested);
}

TEST_F(ControllerSigintDeathTest, SecondSignalExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        raise(SIGINT);
        raise(SIGINT);
        std::exit(0);
      },
      testing::ExitedWithCode(1), "caught SIGINT");
}

// A blocking call that the signal interrupts returns with EINTR instead of
// being restarted, so a sleep between polls ends early. The helper thread
// signals every 50 ms until the read returns (a signal may come before the
// read blocks), clearing the flag so that no signal counts as a second one;
// after two seconds it ends a restarted read with a byte.
TEST_F(ControllerSigint, InterruptedCallIsNotRestarted) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);
  std::mutex lock;
  std::condition_variable read_done;
  bool done = false;
  const pthread_t main_thread = pthread_self();
  std::thread helper([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::unique_lock<std::mutex> guard(lock);
    while (!read_done.wait_for(guard, std::chrono::milliseconds(50), [&] { return done; })) {
      if (std::chrono::steady_clock::now() > give_up) {
        const char byte = 0;
        (void)!write(write_end.get(), &byte, 1);
        return;
      }
      stop_requested = false;
      pthread_kill(main_thread, SIGINT);
    }
  });
  ssize_t got = 0;
  int error = 0;
  captured_output(STDERR_FILENO, [&] {
    char byte = 0;
    got = read(read_end.get(), &byte, 1);
    error = errno;
  });
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  read_done.notify_one();
  helper.join();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_TRUE(stop_requested);
}

}  // namespace
}  // namespace tarnstock
