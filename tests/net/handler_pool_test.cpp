#include "net/handler_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>

#include "support/wait.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using ludra::testing::WaitUntil;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Jobs that wait for a thread with none left to start are a backlog, told to jobs that hold
// their thread only by choice; it clears once the waiting jobs are taken.
TEST(HandlerPoolTest, SaysWhileJobsWaitForABusyPool) {
  HandlerPool pool(1, 1, 10s);
  ASSERT_GE(pool.backlog_fd(), 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.post([&] {
    released.wait();
    ++done;
  }));
  EXPECT_FALSE(pool.backlogged());
  ASSERT_TRUE(pool.post([&] { ++done; }));
  EXPECT_TRUE(pool.backlogged());
  EXPECT_TRUE(Readable(pool.backlog_fd()));
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 2; }, 2min));
  EXPECT_FALSE(pool.backlogged());
  EXPECT_FALSE(Readable(pool.backlog_fd()));
}

// Up to the limit a job never waits for another: it gets a thread of its own.
TEST(HandlerPoolTest, NoBacklogBelowTheLimit) {
  HandlerPool pool(4, 4, 10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.post([&] {
      ++running;
      released.wait();
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 4; }, 2min));
  EXPECT_FALSE(pool.backlogged());
  release.set_value();
  pool.stop();
}

}  // namespace
}  // namespace ludra::net
