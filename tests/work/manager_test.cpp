// The worker app's manager: one runner at a time from the launch-time configuration, stops that
// do not wait, and a running flag that only the current runner's end clears.
#include "work/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "runner/runner_fixture.h"
#include "support/wait.h"

namespace ludra::work {
namespace {

using runner::testing::FakeCoordinator;
using runner::testing::LogCapture;

constexpr std::chrono::seconds kPatience{20};

class ManagerTest : public ::testing::Test {
 protected:
  // A render-only runner (nothing local to wait for) against the fake coordinator.
  runner::Config Config() {
    runner::Config c = runner::testing::TestConfig(coord_.url(), "");
    c.render = runner::RenderConfig{};
    c.render->ssh_host = "gpu1";
    c.update_check_interval_sec = 3600;  // the app must switch this off for its runner
    return c;
  }
  RunnerFactory Factory() {
    return [this](runner::Config c) -> Result<std::unique_ptr<runner::Runner>> {
      ++built_;
      seen_interval_ = c.update_check_interval_sec;
      return runner::NewRunner(std::move(c), runner::testing::TestOptions());
    };
  }
  size_t Registrations() const { return coord_.Count("POST", "/workers/register"); }

  FakeCoordinator coord_;
  LogCapture log_;
  std::stop_source app_;
  std::atomic<int> built_{0};
  std::atomic<int64_t> seen_interval_{0};
};

TEST_F(ManagerTest, StartTwiceBuildsOneRunnerWithoutTheRunnerChannel) {
  WorkerManager m(Config(), app_.get_token(), Factory());
  EXPECT_FALSE(m.Running());
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(built_, 1);
  EXPECT_EQ(seen_interval_, -1);
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return Registrations() == 1; }, kPatience));
  EXPECT_TRUE(log_.has("contributing compute \u2192 coordinator=" + coord_.url() + " name=lab"))
      << log_.all();
  // The launch configuration is left as it was.
  EXPECT_EQ(m.config().update_check_interval_sec, 3600);
}

TEST_F(ManagerTest, StopWhilePausedAndStopThenStart) {
  WorkerManager m(Config(), app_.get_token(), Factory());
  m.Stop();
  EXPECT_EQ(log_.count("stopped contributing compute"), 1);
  EXPECT_FALSE(m.Running());

  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return Registrations() == 1; }, kPatience));
  m.Stop();
  ASSERT_TRUE(m.Start());  // a fresh runner while the old one may still be ending
  EXPECT_EQ(built_, 2);
  // The first runner's end must leave the second one's flag alone.
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return Registrations() == 2; }, kPatience));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(m.Running());
  m.Stop();
  EXPECT_FALSE(m.Running());
}

TEST_F(ManagerTest, RefusedConfigurationAndRunnerThatEndsByItself) {
  runner::Config empty = runner::testing::TestConfig(coord_.url(), "");
  WorkerManager refused(empty, app_.get_token(), Factory());
  Status st = refused.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "create runner: runner has no endpoints and no render target: nothing to do");
  EXPECT_FALSE(refused.Running());

  // Bound to another machine: Run ends at once, and the page offers a start again.
  runner::Config bound = Config();
  bound.host = "elsewhere";
  WorkerManager m(bound, app_.get_token(), Factory());
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return !m.Running(); }, kPatience));
  EXPECT_TRUE(log_.has("runner stopped: runner is bound to host \"elsewhere\"")) << log_.all();
}

// "Stop contributing" while a task runs: the step it cuts short fails with what it saw, and the
// task's reason says first that the runner was stopped.
TEST_F(ManagerTest, StopWhileATaskRunsFailsItAsStopped) {
  std::atomic<bool> working{false};
  RunnerFactory factory = [&](runner::Config c) -> Result<std::unique_ptr<runner::Runner>> {
    runner::RunnerOptions o = runner::testing::TestOptions();
    o.handlers.render = [&](runner::Runner& r, std::stop_token stop, const records::Task& task) {
      working = true;
      // As a git call killed by the stop ends.
      (void)ludra::testing::WaitUntil([&] { return stop.stop_requested(); },
                                      std::chrono::minutes(5));
      r.reportFail(stop, task.id, "execute: git rev-parse: signal: killed");
    };
    return runner::NewRunner(std::move(c), std::move(o));
  };
  coord_.Queue(runner::testing::MakeTask("t-1", "render"));
  WorkerManager m(Config(), app_.get_token(), factory);
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(ludra::testing::WaitUntil([&] { return working.load(); }, kPatience)) << log_.all();
  m.Stop();
  ASSERT_TRUE(ludra::testing::WaitUntil(
      [&] { return coord_.Count("POST", "/tasks/t-1/fail") == 1; }, kPatience))
      << log_.all();
  EXPECT_EQ(coord_.Bodies("POST", "/tasks/t-1/fail")[0],
            R"x({"reason":"runner stopped while working on it (execute: git rev-parse: )x"
            R"x(signal: killed)","worker":"w-1"})x");
  EXPECT_TRUE(log_.has("task t-1 failed: runner stopped while working on it (execute: "))
      << log_.all();
}

TEST_F(ManagerTest, AppStopEndsTheRunner) {
  WorkerManager m(Config(), app_.get_token(), Factory());
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return Registrations() == 1; }, kPatience));
  app_.request_stop();
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return !m.Running(); }, kPatience));
  EXPECT_FALSE(log_.has("runner stopped:")) << log_.all();
}

}  // namespace
}  // namespace ludra::work
