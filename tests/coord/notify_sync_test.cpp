// The notification pass over a real store, with webhook targets on one recording fake: each alert
// kind reaches a project's targets once, with its text and severity.
#include "coord/notify_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_http.h"
#include "store/store.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::coord {
namespace {

// One fake for the suite: its keep-alive connections make each fake slow to stop. Each test posts
// under a path of its own.
fakes::FakeHttp& Hooks() {
  static fakes::FakeHttp* fake = [] {
    auto* f = new fakes::FakeHttp();
    f->otherwise([](const fakes::RecordedRequest& r) {
      fakes::ScriptedResponse answer;
      if (r.path.find("/broken") != std::string::npos) {
        answer.status = 500;
        answer.body = "hook gone";
      }
      return answer;
    });
    return f;
  }();
  return *fake;
}

using Logs = ludra::testing::LogLines;

class NotifySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.file("ludra.db"));
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
    sync_ = std::make_unique<NotifySync>(*store_, clock_);
    prefix_ = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    sync_.reset();
    if (store_) (void)store_->Close();
  }

  store::Store& st() { return *store_; }

  // A target of project under this test's path; answers 500 when name holds "broken".
  void Target(const std::string& project, const std::string& name, std::string min = "",
              const std::string& kind = "webhook") {
    ASSERT_TRUE(st().SetNotifyTarget(records::NotifyTarget{
        project, kind, Hooks().url(prefix_ + "/" + name), "", "", "", std::move(min)}));
  }

  std::string Task(const std::string& brief, const std::string& project = "web") {
    records::Task t;
    t.brief = brief;
    t.type = "coding";
    t.priority = 2;
    t.project = project;
    auto id = st().CreateTask(std::move(t));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  std::string Failed(const std::string& brief, const std::string& reason,
                     const std::string& project = "web") {
    std::string id = Task(brief, project);
    EXPECT_TRUE(st().FailTask(id, reason));
    return id;
  }
  std::string Approved(const std::string& brief) {
    std::string id = Task(brief);
    EXPECT_TRUE(st().StartPipeline(id, "execute-review"));
    EXPECT_TRUE(st().SetPipelineStatus(id, "approved"));
    return id;
  }
  // An active pipeline whose review task is left in state.
  std::string Reviewing(const std::string& brief, const std::string& state) {
    std::string parent = Task(brief);
    EXPECT_TRUE(st().StartPipeline(parent, "execute-review"));
    std::string review = Task("review of " + brief);
    EXPECT_TRUE(st().SetReviewTask(parent, review));
    if (state == "done") {
      EXPECT_TRUE(st().CompleteTask(review, "approve"));
    } else if (state == "failed") {
      EXPECT_TRUE(st().FailTask(review, "no model"));
    }
    return review;
  }
  void Spend(const std::string& project, double cost) {
    std::string task = Task("spend", project);
    records::LedgerEntry e;
    e.task_id = task;
    e.stage = "execute";
    e.cost = cost;
    ASSERT_TRUE(st().AddLedger(e));
  }

  void Tick() {
    auto s = sync_->Tick();
    ASSERT_TRUE(s) << s.error();
  }

  // The payloads posted to this test's target name since the test began.
  std::vector<nlohmann::json> Posted(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& r : Hooks().requests()) {
      if (r.path == prefix_ + "/" + name) out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  bool Marked(const std::string& key) {
    auto fresh = st().MarkNotified(key);
    EXPECT_TRUE(fresh);
    return fresh && !*fresh;
  }

  ludra::testing::TempDir dir_{"ludra-notify"};
  fakes::FakeClock clock_{store::unixNow()};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<NotifySync> sync_;
  std::string prefix_;
};

TEST_F(NotifySyncTest, EachKindOnce) {
  Target("web", "hook");
  std::string parent = Approved("ship the \"login\" page");
  std::string failed = Failed("fix flaky test", "exit status 1");
  std::string review = Reviewing("refactor db", "claimed");
  ASSERT_TRUE(st().SetBudget(records::Budget{"web", 100, 80, false}));
  Spend("web", 85);

  Tick();
  auto got = Posted("hook");
  ASSERT_EQ(got.size(), 4u);
  const std::string month = monthKey(clock_.now());
  const nlohmann::json want[] = {
      {{"kind", "land-waiting"},
       {"title", "A change is approved and waiting to land"},
       {"body", "\"ship the \\\"login\\\" page\" passed review. Run `ludra land " +
                    parent.substr(0, 8) + "` to merge it."},
       {"project", "web"},
       {"url", ""},
       {"severity", "warn"}},
      {{"kind", "run-failed"},
       {"title", "A run failed"},
       {"body", "\"fix flaky test\" failed: exit status 1"},
       {"project", "web"},
       {"url", ""},
       {"severity", "error"}},
      {{"kind", "review-needed"},
       {"title", "A change is ready for review"},
       {"body", "\"refactor db\" has a draft awaiting review (`ludra review`)."},
       {"project", "web"},
       {"url", ""},
       {"severity", "info"}},
      {{"kind", "budget-alert"},
       {"title", "Budget 85% used"},
       {"body", "Frontier spend this month is $85.00 of the $100.00 budget."},
       {"project", "web"},
       {"url", ""},
       {"severity", "warn"}},
  };
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << i;
  for (const std::string& key :
       {"land:" + parent, "fail:" + failed, "review:" + review, "budget:web:" + month + ":alert"}) {
    EXPECT_TRUE(Marked(key)) << key;
  }

  // The conditions still hold; the keys keep them quiet.
  Tick();
  Tick();
  EXPECT_EQ(Posted("hook").size(), 4u);

  // The same month reaching the limit raises the other budget alert, once.
  ASSERT_TRUE(st().SetBudget(records::Budget{"web", 100, 80, true}));
  Spend("web", 15);
  Tick();
  Tick();
  got = Posted("hook");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4]["title"], "Monthly budget reached");
  EXPECT_EQ(got[4]["severity"], "error");
  EXPECT_EQ(got[4]["body"],
            "Frontier spend this month is $100.00 of the $100.00 budget (100%). New frontier-cost "
            "work is being HELD until next month or a raised limit.");
  EXPECT_TRUE(Marked("budget:web:" + month + ":over"));
}

TEST_F(NotifySyncTest, NothingWithoutTargetsAndNothingMarked) {
  std::string failed = Failed("a", "boom");
  std::string parent = Approved("b");
  Target("api", "hook");  // another project's target
  Tick();
  EXPECT_TRUE(Posted("hook").empty());
  // A target added later still gets every alert of its project, failed runs of the past too.
  Target("web", "late");
  Tick();
  EXPECT_EQ(Posted("late").size(), 2u);
  EXPECT_TRUE(Marked("fail:" + failed));
  EXPECT_TRUE(Marked("land:" + parent));
}

TEST_F(NotifySyncTest, FailureExcerpts) {
  Target("web", "hook");
  struct Case {
    std::string reason, excerpt;
  };
  const std::string long_line(300, 'a');
  const Case cases[] = {
      {long_line + "\nsecond\nthird", long_line},
      {std::string(200, 'b'), std::string(160, 'b') + "…"},
      {std::string(160, 'c'), std::string(160, 'c')},
      {"", ""},
  };
  for (const auto& c : cases) Failed("t", c.reason);
  Tick();
  auto got = Posted("hook");
  ASSERT_EQ(got.size(), std::size(cases));
  std::vector<std::string> bodies;
  for (const auto& g : got) bodies.push_back(g["body"]);
  for (const auto& c : cases) {
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "\"t\" failed: " + c.excerpt), bodies.end())
        << c.excerpt.size();
  }
}

TEST_F(NotifySyncTest, ReviewAlertsStopOnlyWhenDone) {
  Target("web", "hook");
  std::string failed_review = Reviewing("x", "failed");
  Reviewing("y", "done");
  Tick();
  std::vector<std::string> kinds;
  for (const auto& g : Posted("hook")) kinds.push_back(g["kind"]);
  // The failed review task is also a failed run.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"review-needed", "run-failed"}));
  EXPECT_TRUE(Marked("review:" + failed_review));
}

TEST_F(NotifySyncTest, BudgetThresholds) {
  Target("over", "hook");
  Target("zero", "hook");
  Target("under", "hook");
  ASSERT_TRUE(st().SetBudget(records::Budget{"over", 50, 80, false}));
  ASSERT_TRUE(st().SetBudget(records::Budget{"zero", 0, 80, true}));
  ASSERT_TRUE(st().SetBudget(records::Budget{"under", 100, 90, false}));
  Spend("over", 60);
  Spend("zero", 1000);
  Spend("under", 89.99);
  Tick();
  auto got = Posted("hook");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["project"], "over");
  EXPECT_EQ(got[0]["body"], "Frontier spend this month is $60.00 of the $50.00 budget (120%).");
  // Spend already over the limit at the month's first alert: only the ":over" key is ever used.
  const std::string month = monthKey(clock_.now());
  EXPECT_TRUE(Marked("budget:over:" + month + ":over"));
  EXPECT_FALSE(Marked("budget:over:" + month + ":alert"));

  // A new month starts both alerts afresh.
  clock_.advance(std::chrono::hours(24 * 32));
  Tick();
  EXPECT_EQ(Posted("hook").size(), 1u) << "last month's spend does not count";
}

TEST_F(NotifySyncTest, MinimumSeverityAndFailingTargets) {
  Target("web", "errors-only", "error", "slack");
  Target("web", "broken-hook");
  Approved("a");
  Failed("b", "boom");
  Logs logs;
  Tick();
  auto errors = Posted("errors-only");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "*A run failed*  _(web)_\n\"b\" failed: boom");
  EXPECT_EQ(Posted("broken-hook").size(), 2u);

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("notify sync: send web/webhook: POST http://127.0.0.1:" +
                     std::to_string(Hooks().port()) + ": status 500: hook gone"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("broken-hook"), std::string::npos) << l;
  }
  // A target that failed has missed those alerts for good.
  Tick();
  EXPECT_EQ(Posted("broken-hook").size(), 2u);
}

// A webhook that never answers holds up its own project's alerts, not another's: projects take
// one alert each in turn, and once a project's turn's time is spent the rest of its alerts wait,
// unmarked, for a later pass, counted in the log. They all go once the target answers again.
TEST_F(NotifySyncTest, AHungWebhookHoldsUpOnlyItsOwnProjectsAlerts) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  fakes::FakeHttp hung;  // holds every post until the gate opens
  hung.otherwise([&](const fakes::RecordedRequest&) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return gate_open; });
    return fakes::ScriptedResponse{};
  });
  auto open_gate = [&] {
    std::lock_guard lock(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  };
  // Opened whatever the outcome, before the fake goes.
  std::unique_ptr<void, std::function<void(void*)>> opener(&gate_mu, [&](void*) { open_gate(); });

  ASSERT_TRUE(st().SetNotifyTarget(
      records::NotifyTarget{"hung", "webhook", hung.url("/hook"), "", "", "", ""}));
  Target("web", "hook");
  constexpr int kHeld = 8;
  for (int i = 0; i < kHeld; ++i) Failed("held " + std::to_string(i), "boom", "hung");
  Failed("other", "boom", "web");

  // The hung target's one send ends by its own time-out, past the turn's time.
  Logs logs;
  Tick();
  ASSERT_EQ(Posted("hook").size(), 1u) << "the other project's alert went in the same pass";
  EXPECT_EQ(Posted("hook")[0]["title"], "A run failed");
  EXPECT_EQ(hung.count(), 1u) << "no more of the hung project's alerts after its turn";
  auto lines = logs.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) {
                           return l.find("notify sync: project \"hung\": its turn's 10s ran out; " +
                                         std::to_string(kHeld - 1) +
                                         " alert(s) wait for the next pass") != std::string::npos;
                         }),
            lines.end())
      << ::testing::PrintToString(lines);

  open_gate();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        Tick();
        return hung.count() >= size_t{kHeld};
      },
      std::chrono::minutes(2)));
  Tick();
  std::set<std::string> briefs;
  for (const auto& r : hung.requests()) {
    auto body = nlohmann::json::parse(r.body);
    briefs.insert(body["body"].get<std::string>());
  }
  EXPECT_EQ(hung.count(), size_t{kHeld}) << "each alert once";
  EXPECT_EQ(briefs.size(), size_t{kHeld});
  EXPECT_EQ(Posted("hook").size(), 1u);
}

TEST(MonthKeyTest, UtcMonth) {
  EXPECT_EQ(monthKey(0), "1970-01");
  EXPECT_EQ(monthKey(1798761599), "2026-12");  // 2026-12-31 23:59:59 UTC
  EXPECT_EQ(monthKey(1798761600), "2027-01");
}

}  // namespace
}  // namespace ludra::coord
