#include "net/handler_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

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

// With every thread busy, a queued job of a party holding none runs before the queued jobs of a
// party holding many, whenever it came; jobs of parties holding alike run in the order they came.
TEST(HandlerPoolTest, APartyHoldingNoThreadGoesBeforeOneHoldingMany) {
  HandlerPool pool(2, 2, 10s);
  std::promise<void> release[2];
  std::atomic<int> holding{0};
  std::mutex mu;
  std::vector<std::string> order;
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  };
  for (auto& r : release) {
    ASSERT_TRUE(pool.post(
        [&holding, released = r.get_future().share()] {
          ++holding;
          released.wait();
        },
        "crowd"));
  }
  ASSERT_TRUE(WaitUntil([&] { return holding.load() == 2; }, 2min));
  for (const char* name : {"crowd 1", "crowd 2", "crowd 3"})
    ASSERT_TRUE(pool.post(job(name), "crowd"));
  ASSERT_TRUE(pool.post(job("fresh"), "fresh"));
  ASSERT_TRUE(pool.post(job("anonymous"), ""));
  // One thread comes free while the crowd still holds the other.
  release[0].set_value();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !order.empty();
      },
      2min));
  release[1].set_value();
  pool.stop();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order.front(), "fresh");
  // The crowd's own jobs keep their order among themselves.
  std::vector<std::string> crowd;
  for (const std::string& name : order) {
    if (name.starts_with("crowd")) crowd.push_back(name);
  }
  EXPECT_EQ(crowd, (std::vector<std::string>{"crowd 1", "crowd 2", "crowd 3"}));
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
