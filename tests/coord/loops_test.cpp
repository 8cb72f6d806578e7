// The background-loop frame: loops run on their own threads and all stop on the one cancellation.
#include "coord/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/tenancy.h"
#include "coord/reactor_fixture.h"
#include "fakes/fake_http.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::coord::testing {
namespace {

// Three loops each sleep for an hour at a time, so only the shared stop can wake them; the frame's
// destructor then joins them, which is why reading ended after the block sees all three
// increments.
TEST(LoopsFrame, EveryLoopStopsOnTheSharedCancellation) {
  std::stop_source stop;
  std::atomic<int> ended{0};
  {
    Loops loops(stop.get_token());
    for (int i = 0; i < 3; ++i) {
      loops.Add([&](std::stop_token token) {
        // The loop is left only when sleep_for returns false, and this test relies on that
        // happening once stop is requested, since an hour never passes here.
        while (sleep_for(token, std::chrono::hours(1))) {
        }
        ++ended;
      });
    }
    // Requested while the frame still exists, so the loops end by the caller's token before the
    // frame's own teardown begins.
    stop.request_stop();
    // The destructor waits for every loop.
  }
  EXPECT_EQ(ended.load(), 3);
}

// No stop is ever requested here, yet the loop ends when the frame is destroyed, so the frame must
// stop its loops through a token of its own.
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
  // The caller's source is left untouched by the frame's teardown.
  EXPECT_FALSE(stop.stop_requested());
}

TEST(LoopsFrame, LoopsAddedAfterTheStopEndAtOnce) {
  std::stop_source stop;
  // Requested before the frame is built, so the loop added next finds its token already stopped on
  // its first check.
  stop.request_stop();
  std::atomic<bool> stopped{false};
  {
    Loops loops(stop.get_token());
    loops.Add([&](std::stop_token token) { stopped = token.stop_requested(); });
  }
  EXPECT_TRUE(stopped.load());
}

// The reactor loop runs every 5 ms, and the parent's status is polled until it reaches blocked.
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
  // Destroying the frame joins the loop threads, so no tick can run during the final pipeline
  // check.
  loops.reset();
  EXPECT_EQ(PipelineOf(parent),
            "active attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[]");
}

// The tracker loop reads open issues from a fake GitHub endpoint for the repository named in the
// config's query.
TEST_F(ReactorTest, StartLoopsRunsTheTrackerLoop) {
  fakes::FakeHttp gh;
  fakes::ScriptedResponse issues;
  issues.content_type = "application/json";
  issues.body = R"([{"number":7,"title":"From the tracker","state":"open"}])";
  issues.headers = {{"Connection", "close"}};
  // The fake serves one open issue, numbered 7, for the repository path.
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
        // ListItemLinks can fail, so the result is checked before its size is read.
        return links && links->size() == 1;
      },
      std::chrono::seconds(20)));
  stop.request_stop();
  loops.reset();
  auto links = st().ListItemLinks("proj");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  // The link keeps the issue number as its item id.
  EXPECT_EQ((*links)[0].item_id, "7");
}

// One pass of the retention goes batch after batch until only the newest are left; a stop asked
// for ends it before the next batch.
TEST_F(ReactorTest, EventRetentionPrunesInBatchesDownToTheNewest) {
  // A failed read counts as zero events.
  auto count = [&] {
    auto ev = st().EventsSince(0);
    return ev ? ev->size() : size_t{0};
  };
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(st().AppendEvent("worker.heartbeat", "", "w", "idle"));
  const int64_t newest = st().LastEventID().value_or(-1);
  EventRetention retention;
  retention.keep = 7;
  retention.batch = 4;

  std::stop_source stopped;
  stopped.request_stop();
  // With the stop already requested, the pass succeeds but removes nothing, as the next check
  // shows: the stop is seen before the first batch.
  ASSERT_TRUE(PruneEvents(st(), retention, stopped.get_token()));
  EXPECT_EQ(count(), 30u);

  // A default token never stops. So 30 − 7 = 23 events go in batches of at most 4, at least six
  // batches in one pass.
  ASSERT_TRUE(PruneEvents(st(), retention, std::stop_token()));
  EXPECT_EQ(count(), 7u);
  // Pruning removes the oldest events, so the newest survives.
  EXPECT_EQ(st().LastEventID().value_or(-1), newest);
}

// Keep 3 and batch 2 mean 12 events shrink to 3 within the polled time.
TEST_F(ReactorTest, StartLoopsRunsTheEventRetention) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(st().AppendEvent("worker.heartbeat", "", "w", "idle"));
  std::stop_source stop;
  LoopSettings settings;
  settings.events.interval = std::chrono::milliseconds(5);
  settings.events.keep = 3;
  settings.events.batch = 2;
  auto loops = StartLoops(st(), stop.get_token(), settings);
  EXPECT_TRUE(ludra::testing::WaitUntil(
      [&] {
        auto ev = st().EventsSince(0);
        return ev && ev->size() <= 3;
      },
      std::chrono::seconds(20)));
  stop.request_stop();
  loops.reset();
}

// A store error is recorded as a test failure and counted as zero.
size_t EventCount(store::Store& s) {
  auto ev = s.EventsSince(0);
  EXPECT_TRUE(ev) << ev.error();
  return ev ? ev->size() : 0;
}

// Inside a void helper, ASSERT_TRUE returns only from the helper, not from the calling test.
void AddEvents(store::Store& s, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(s.AppendEvent("worker.heartbeat", "", "w", "idle"));
}

// A pass covers the main store and every tenant store open in the pool, each down to the newest,
// backlog and all; a tenant's failure is logged with its name and the others are still pruned; a
// tenant closed before the pass is not opened by it, and is covered once it is open again.
TEST_F(ReactorTest, EventRetentionCoversEveryOpenTenantStore) {
  ludra::testing::TempDir root;
  // The pool holds at most three open stores, which is what evicts "closed".
  api::StorePool pool(root.path(), 3);
  // The tenant source only walks the stores already open in the pool.
  StoreSource tenants = [&](const StoreVisit& visit) { pool.ForEachOpen(visit); };
  EventRetention retention;
  retention.keep = 5;
  retention.batch = 4;
  AddEvents(st(), 20);
  // Least recently used first: "closed", "broken", "b", "c"; "closed" goes when "c" opens.
  for (const char* name : {"closed", "broken", "b", "c"}) {
    auto s = pool.Get(name);
    ASSERT_TRUE(s) << s.error();
    AddEvents(**s, 20);
  }
  ASSERT_EQ(pool.Peek("closed"), nullptr);
  auto broken = pool.Peek("broken");
  ASSERT_TRUE(broken);
  // Without its events table, this tenant's prune fails, and the pass must go on to the others.
  ASSERT_TRUE(broken->DbForTest().Exec("DROP TABLE events"));
  // Releasing the handle leaves the store to the pool alone.
  broken.reset();

  ludra::testing::LogLines log;
  // Log capture starts just before the pass, so the single line expected afterwards is the broken
  // tenant's.
  ASSERT_TRUE(PruneAllEvents(st(), tenants, retention, std::stop_token()));
  EXPECT_EQ(EventCount(st()), 5u);
  struct Case {
    const char* tenant;
    size_t events;
  };
  for (const Case& c : {Case{"b", 5}, Case{"c", 5}}) {
    auto s = pool.Peek(c.tenant);
    ASSERT_TRUE(s) << c.tenant;
    EXPECT_EQ(EventCount(*s), c.events) << c.tenant;
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event retention: tenant \"broken\": prune events: "), std::string::npos)
      << lines[0];
  EXPECT_EQ(pool.Peek("closed"), nullptr);
  // The pass opened no store, so the count stays at the pool's three.
  EXPECT_EQ(pool.OpenCountForTest(), 3u);

  // Open again (closing "broken"), the tenant's backlog goes at the next pass.
  auto reopened = pool.Get("closed");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(EventCount(**reopened), 20u);
  // Recorded before pruning, so the check after the pass shows the newest event survives.
  const int64_t newest = (*reopened)->LastEventID().value_or(-1);
  ASSERT_TRUE(PruneAllEvents(st(), tenants, retention, std::stop_token()));
  EXPECT_EQ(EventCount(**reopened), 5u);
  EXPECT_EQ((*reopened)->LastEventID().value_or(-1), newest);
}

// Here the tenant stores come from the settings as one store named "t", outside any pool.
TEST_F(ReactorTest, StartLoopsRunsTheEventRetentionOnTheTenantStores) {
  ludra::testing::TempDir tenant_dir;
  auto tenant = store::Store::Open(tenant_dir.file("ludra.db"));
  ASSERT_TRUE(tenant) << tenant.error();
  AddEvents(**tenant, 12);
  std::stop_source stop;
  LoopSettings settings;
  settings.events.interval = std::chrono::milliseconds(5);
  settings.events.keep = 3;
  settings.events.batch = 2;
  settings.tenant_stores = [&](const StoreVisit& visit) { visit("t", **tenant); };
  auto loops = StartLoops(st(), stop.get_token(), settings);
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return EventCount(**tenant) <= 3; },
                                        std::chrono::seconds(20)));
  stop.request_stop();
  loops.reset();
  (void)(*tenant)->Close();
}

}  // namespace
}  // namespace ludra::coord::testing
