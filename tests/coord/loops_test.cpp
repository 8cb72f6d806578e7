// The background-loop frame: loops run on their own threads and all stop on the one cancellation.
#include "coord/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "coord/reactor_fixture.h"
#include "fakes/fake_http.h"
#include "support/wait.h"

namespace ludra::coord::testing {
namespace {

TEST(LoopsFrame, EveryLoopStopsOnTheSharedCancellation) {
  std::stop_source stop;
  std::atomic<int> ended{0};
  {
    Loops loops(stop.get_token());
    for (int i = 0; i < 3; ++i) {
      loops.Add([&](std::stop_token token) {
        while (sleep_for(token, std::chrono::hours(1))) {
        }
        ++ended;
      });
    }
    stop.request_stop();
    // The destructor waits for every loop.
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(LoopsFrame, DestroyingTheFrameStopsItsLoops) {
  std::stop_source stop;
  std::atomic<bool> ended{false};
  {
    Loops loops(stop.get_token());
    loops.Add([&](std::stop_token token) {
      while (sleep_for(token, std::chrono::hours(1))) {
      }
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(stop.stop_requested());
}

TEST(LoopsFrame, LoopsAddedAfterTheStopEndAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  std::atomic<bool> stopped{false};
  {
    Loops loops(stop.get_token());
    loops.Add([&](std::stop_token token) { stopped = token.stop_requested(); });
  }
  EXPECT_TRUE(stopped.load());
}

TEST_F(ReactorTest, StartLoopsRunsTheReactor) {
  std::string parent = AddParent("draft-review");
  std::stop_source stop;
  LoopSettings settings;
  settings.reactor_interval = std::chrono::milliseconds(5);
  auto loops = StartLoops(st(), stop.get_token(), settings);
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return StatusOf(parent) == "blocked"; },
                                        std::chrono::seconds(20)))
      << StatusOf(parent);
  stop.request_stop();
  loops.reset();
  EXPECT_EQ(PipelineOf(parent),
            "active attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[]");
}

TEST_F(ReactorTest, StartLoopsRunsTheTrackerLoop) {
  fakes::FakeHttp gh;
  fakes::ScriptedResponse issues;
  issues.content_type = "application/json";
  issues.body = R"([{"number":7,"title":"From the tracker","state":"open"}])";
  issues.headers = {{"Connection", "close"}};
  gh.on("GET", "/repos/acme/web/issues", issues);
  records::TrackerConfig cfg;
  cfg.project = "proj";
  cfg.provider = "github";
  cfg.base_url = gh.url();
  cfg.token = "t";
  cfg.query = "acme/web";
  ASSERT_TRUE(st().SetTrackerConfig(cfg));
  std::stop_source stop;
  LoopSettings settings;
  settings.tracker_interval = std::chrono::milliseconds(5);
  auto loops = StartLoops(st(), stop.get_token(), settings);
  EXPECT_TRUE(ludra::testing::WaitUntil(
      [&] {
        auto links = st().ListItemLinks("proj");
        return links && links->size() == 1;
      },
      std::chrono::seconds(20)));
  stop.request_stop();
  loops.reset();
  auto links = st().ListItemLinks("proj");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].item_id, "7");
}

}  // namespace
}  // namespace ludra::coord::testing
