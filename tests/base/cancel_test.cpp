/*
 * Tests the stop-aware waiting helpers. sleep_for and sleep_until return true when their time
 * passes and false when the token has stopped, either beforehand or during the wait. run_every
 * repeats a pass until a stop arrives, handing failed statuses and thrown exceptions to an error
 * callback without ending the loop. The file also covers Ticker and both the real clock and the
 * fake clock.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"

namespace ludra {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, StopWakesASleeperAtOnce) {
  std::stop_source src;
  bool finished = false;
  std::thread sleeper([&] { finished = sleep_for(src.get_token(), 24h); });
  std::this_thread::sleep_for(10ms);
  src.request_stop();
  sleeper.join();  // a sleeper that ignored the stop would hang here for a day
  EXPECT_FALSE(finished);
}

TEST(CancelTest, SleepEndsAfterTheDurationOrAtOnceWhenAlreadyStopped) {
  std::stop_source src;
  EXPECT_TRUE(sleep_for(src.get_token(), 1ms));
  EXPECT_TRUE(sleep_for(std::stop_token(), 0ms));  // a token without a source never stops
  src.request_stop();
  // With the stop already requested, both sleeps return false at once instead of waiting a day.
  EXPECT_FALSE(sleep_for(src.get_token(), 24h));
  EXPECT_FALSE(sleep_until(src.get_token(), std::chrono::steady_clock::now() + 24h));
}

TEST(CancelTest, RunEveryKeepsGoingAfterFailuresUntilStopped) {
  std::stop_source src;
  int passes = 0;
  std::vector<std::string> errors;
  // Pass 2 returns an error and pass 3 throws. Both reach the callback in order and the loop goes
  // on. The stop asked for during pass 5 ends the loop after that pass, so exactly 5 passes run.
  run_every(
      src.get_token(), 1ms,
      [&]() -> Status {
        passes++;
        if (passes == 5) src.request_stop();
        if (passes == 2) return fail(Errc::upstream, "tracker down");
        if (passes == 3) throw std::runtime_error("boom");
        return ok();
      },
      [&](const Error& e) { errors.push_back(e.message); });
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(errors, (std::vector<std::string>{"tracker down", "boom"}));
}

TEST(CancelTest, RunEveryFirstPassImmediatelyOrAfterTheInterval) {
  std::stop_source now_src;
  int passes = 0;
  // FirstRun::immediately runs a pass before the first wait. The pass stops its own token, so only
  // one pass runs, with no error callback.
  run_every(
      now_src.get_token(), 24h,
      [&]() -> Status {
        passes++;
        now_src.request_stop();
        return ok();
      },
      nullptr, FirstRun::immediately);
  EXPECT_EQ(passes, 1);

  // With the default, a stop during the first interval ends the loop before any pass.
  std::stop_source later_src;
  int later_passes = 0;
  // With the default the loop waits the interval before its first pass. The stop 10ms in ends it
  // with no pass at all.
  std::jthread loop([&] {
    run_every(later_src.get_token(), 24h, [&]() -> Status {
      later_passes++;
      return ok();
    });
  });
  std::this_thread::sleep_for(10ms);
  later_src.request_stop();
  loop.join();
  EXPECT_EQ(later_passes, 0);
}

TEST(CancelTest, TickerStopsWaitingOnStop) {
  std::stop_source src;
  // Each wait returns true after one 1ms tick and false once the token has stopped.
  Ticker ticker(1ms);
  EXPECT_TRUE(ticker.wait(src.get_token()));
  EXPECT_TRUE(ticker.wait(src.get_token()));
  src.request_stop();
  EXPECT_FALSE(ticker.wait(src.get_token()));
}

TEST(CancelTest, Clocks) {
  // The wall clock in whole seconds (time() reads a coarser clock that may lag by a tick).
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = seconds();
  int64_t got = real_clock().now();
  EXPECT_GE(got, before);
  EXPECT_LE(got, seconds());

  // The fake clock starts at wall time 1000. Advancing it moves both its wall time and its steady
  // time. set() changes the wall time, which is seen the same way through the Clock base.
  fakes::FakeClock fake(1000);
  SteadyTime start = fake.steady();
  fake.advance(90s);
  EXPECT_EQ(fake.now(), 1090);
  EXPECT_EQ(fake.steady() - start, 90s);
  fake.set(5);
  EXPECT_EQ(fake.now(), 5);
  const Clock& seam = fake;
  EXPECT_EQ(seam.now(), 5);
}

}  // namespace
}  // namespace ludra
