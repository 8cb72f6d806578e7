// The tracker loop against fake trackers over a real store: imports, progress reports, retries.
#include "coord/tracker_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "fakes/fake_http.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::coord {
namespace {

using fakes::FakeHttp;
using fakes::RecordedRequest;
using fakes::ScriptedResponse;

ScriptedResponse Answer(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.headers = {{"Connection", "close"}};  // lets the fake stop without waiting on idle clients
  return r;
}

// A GitHub-like tracker holding issues of repository acme/web.
class FakeGitHub {
 public:
  explicit FakeGitHub(std::string issues_json) {
    fake.on("GET", "/repos/acme/web/issues", Answer(200, std::move(issues_json)));
    fake.otherwise([this](const RecordedRequest& req) {
      std::lock_guard lock(mu);
      if (req.method == "POST") return Answer(comment_status, "{}");
      return Answer(status_status, "{}");
    });
  }
  // The requests other than searches.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : fake.requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }

  FakeHttp fake;
  std::mutex mu;
  int comment_status = 201;
  int status_status = 200;
};

class TrackerSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.file("ludra.db"));
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
    log::set_output_for_test([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::set_output_for_test({});
    if (store_) (void)store_->Close();
  }

  void Configure(std::string project, std::string provider, std::string base, std::string query,
                 std::string start = "", std::string done = "") {
    records::TrackerConfig c;
    c.project = std::move(project);
    c.provider = std::move(provider);
    c.base_url = std::move(base);
    c.token = "tok";
    c.query = std::move(query);
    c.status_start = std::move(start);
    c.status_done = std::move(done);
    ASSERT_TRUE(store_->SetTrackerConfig(c));
  }

  void Tick() {
    auto st = TrackerSync(*store_).Tick({});
    ASSERT_TRUE(st) << st.error();
  }

  std::vector<records::Task> Tasks() {
    std::vector<records::Task> out;
    for (const char* project : {"web", "api"}) {
      auto links = store_->ListItemLinks(project);
      EXPECT_TRUE(links);
      for (const auto& l : *links) {
        auto t = store_->GetTask(l.task);
        EXPECT_TRUE(t) << t.error();
        out.push_back(*t);
      }
    }
    return out;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      size_t at = l.find("tracker sync: ");
      std::string line = at == std::string::npos ? l : l.substr(at);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    lines_.clear();
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

TEST_F(TrackerSyncTest, NoSettingsNoWorkNoLines) {
  Tick();
  EXPECT_TRUE(Lines().empty());
}

TEST_F(TrackerSyncTest, NewItemBecomesOnePipelineTask) {
  FakeGitHub gh(R"([{"number":12,"title":"Fix login","state":"open"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  Tick();
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const records::Task& t = tasks[0];
  EXPECT_EQ(t.brief, "[12] Fix login");
  EXPECT_EQ(t.type, "coding");
  EXPECT_EQ(t.pipeline, "execute-review");
  EXPECT_EQ(t.priority, 0);
  EXPECT_EQ(t.project, "web");
  EXPECT_EQ(t.status, "queued");
  EXPECT_EQ(Lines(), std::vector<std::string>{"tracker sync: github item 12 -> task " + t.id});

  Tick();  // already linked, and nothing to report while queued
  EXPECT_EQ(Tasks().size(), 1u);
  EXPECT_TRUE(gh.Calls().empty());
  EXPECT_TRUE(Lines().empty());
}

// A task and its item's link are one write: a link that cannot be written leaves no task behind,
// and the next pass imports the item once.
TEST_F(TrackerSyncTest, AnItemWhoseLinkFailsIsImportedOnce) {
  FakeGitHub gh(R"([{"number":12,"title":"Fix login","state":"open"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  auto all_tasks = [&] {
    auto counts = store_->CountTasksByStatus();
    EXPECT_TRUE(counts) << counts.error();
    int64_t n = 0;
    for (const auto& [status, count] : *counts) n += count;
    return n;
  };
  store_->FailItemLinksForTest(true);
  Tick();
  EXPECT_EQ(all_tasks(), 0);
  store_->FailItemLinksForTest(false);
  Tick();
  Tick();
  EXPECT_EQ(all_tasks(), 1);
  ASSERT_EQ(Tasks().size(), 1u);
  EXPECT_EQ(Tasks()[0].brief, "[12] Fix login");
}

// Two trackers numbering their items alike each feed their own project, and each item hears of
// its own task only.
TEST_F(TrackerSyncTest, SameItemIdFromTwoTrackersGoesToEachProject) {
  FakeGitHub gh(R"([{"number":12,"title":"Web bug","state":"open"}])");
  FakeHttp gl;
  gl.on("GET", "/projects/7/issues", Answer(200, R"([{"iid":12,"title":"Api bug"}])"));
  gl.otherwise([](const RecordedRequest&) { return Answer(200, "{}"); });
  Configure("web", "github", gh.fake.url(), "acme/web");
  Configure("api", "gitlab", gl.url(), "7");
  Tick();
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].brief, "[12] Web bug");
  EXPECT_EQ(tasks[0].project, "web");
  EXPECT_EQ(tasks[1].brief, "[12] Api bug");
  EXPECT_EQ(tasks[1].project, "api");

  ASSERT_TRUE(store_->SetTaskStatus(tasks[1].id, "blocked"));
  Tick();
  EXPECT_TRUE(gh.Calls().empty());
  std::vector<std::string> gl_calls;
  for (const auto& r : gl.requests()) {
    if (r.method != "GET") gl_calls.push_back(r.method + " " + r.target);
  }
  EXPECT_EQ(gl_calls, (std::vector<std::string>{"POST /projects/7/issues/12/notes",
                                                "PUT /projects/7/issues/12"}));
}

TEST_F(TrackerSyncTest, ProgressReachesTheItemOncePerStatus) {
  struct Step {
    std::string task_status;
    std::vector<std::string> calls;  // what this pass sends
  };
  const std::string issue = "/repos/acme/web/issues/12";
  const std::vector<Step> steps = {
      {"queued", {}},
      {"blocked",
       {"POST " + issue + "/comments {\"body\":\"" + std::string(kTrackerStartComment) + "\"}",
        "PATCH " + issue + " {\"state\":\"open\"}"}},
      {"blocked", {}},
      {"claimed",
       {"POST " + issue + "/comments {\"body\":\"" + std::string(kTrackerStartComment) + "\"}",
        "PATCH " + issue + " {\"state\":\"open\"}"}},
      {"done",
       {"POST " + issue + "/comments {\"body\":\"" + std::string(kTrackerDoneComment) + "\"}",
        "PATCH " + issue + " {\"state\":\"closed\"}"}},
      {"failed",
       {"POST " + issue + "/comments {\"body\":\"" + std::string(kTrackerFailedComment) + "\"}"}},
  };
  FakeGitHub gh(R"([{"number":12,"title":"Fix login","state":"open"}])");
  Configure("web", "github", gh.fake.url(), "acme/web", "Started", "Shipped");
  Tick();
  std::string task = Tasks()[0].id;
  size_t seen = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.task_status);
    ASSERT_TRUE(store_->SetTaskStatus(task, s.task_status));
    Tick();
    auto calls = gh.Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + seen, calls.end()), s.calls);
    seen = calls.size();
  }
}

TEST_F(TrackerSyncTest, RefusedCommentIsRetriedAndHoldsTheStatusMove) {
  FakeGitHub gh(R"([{"number":12,"title":"Fix login","state":"open"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  Tick();
  (void)Lines();
  ASSERT_TRUE(store_->SetTaskStatus(Tasks()[0].id, "blocked"));
  gh.comment_status = 500;
  Tick();
  EXPECT_EQ(gh.Calls().size(), 1u) << "no status move after a refused comment";
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("tracker sync: comment 12: POST ", 0), 0u) << lines[0];
  gh.comment_status = 201;
  Tick();
  auto calls = gh.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].substr(0, 5), "POST ");
  EXPECT_EQ(calls[2].substr(0, 6), "PATCH ");
}

TEST_F(TrackerSyncTest, FailedStatusMoveIsLoggedAndNotRetried) {
  FakeGitHub gh(R"([{"number":12,"title":"Fix login","state":"open"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  Tick();
  (void)Lines();
  ASSERT_TRUE(store_->SetTaskStatus(Tasks()[0].id, "done"));
  gh.status_status = 422;
  Tick();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tracker sync: set status 12 -> \"Done\": PATCH " + gh.fake.url() +
                          "/repos/acme/web/issues/12: status 422: {}");
  Tick();
  EXPECT_EQ(gh.Calls().size(), 2u) << "neither the comment nor the move is repeated";
}

TEST_F(TrackerSyncTest, FailedSearchStillReportsAndMissingTasksAreSkipped) {
  FakeHttp broken;
  broken.otherwise([](const RecordedRequest& r) {
    return r.method == "GET" ? Answer(503, "down") : Answer(201, "{}");
  });
  Configure("web", "github", broken.url(), "acme/web");
  ASSERT_TRUE(store_->LinkItem("web", "github", "99", "no-such-task"));
  records::Task t;
  t.brief = "x";
  t.project = "web";
  auto id = store_->CreateTask(t);
  ASSERT_TRUE(id);
  ASSERT_TRUE(store_->LinkItem("web", "github", "5", *id));
  ASSERT_TRUE(store_->SetTaskStatus(*id, "failed"));
  Tick();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tracker sync: search \"web\" (github): GET " + broken.url() +
                          "/repos/acme/web/issues: status 503: down");
  auto reqs = broken.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/repos/acme/web/issues/5/comments");
}

// Items without an id become no task, with one line per pass; a link without an item id (left by
// an earlier version) is never reported to.
TEST_F(TrackerSyncTest, ItemsWithoutAnIdAreSkippedWithOneLine) {
  FakeGitHub gh(R"([{"title":"no id"},{"number":null,"title":"null"},{"number":"","title":"e"},)"
                R"({"number":7,"title":"ok"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  records::Task old;
  old.brief = "[] no id";
  old.project = "web";
  auto old_id = store_->CreateTask(old);
  ASSERT_TRUE(old_id);
  ASSERT_TRUE(store_->LinkItem("web", "github", "", *old_id));
  ASSERT_TRUE(store_->SetTaskStatus(*old_id, "failed"));
  Tick();
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].brief, "[7] ok");
  const std::string skipped =
      "tracker sync: search \"web\" (github): skipped 3 item(s) without an id";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"tracker sync: github item 7 -> task " + tasks[1].id,
                                               skipped}));
  EXPECT_TRUE(gh.Calls().empty());
  Tick();
  EXPECT_EQ(Lines(), std::vector<std::string>{skipped});
}

// A success answer that holds no list is that tracker's failure, not an empty search.
TEST_F(TrackerSyncTest, AnAnswerOfTheWrongShapeIsTheTrackersFailure) {
  for (std::string answer : {"{}", R"({"items":[{"number":1}]})", "null", ""}) {
    SCOPED_TRACE(answer);
    FakeGitHub gh(answer);
    Configure("web", "github", gh.fake.url(), "acme/web");
    Tick();
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "tracker sync: search \"web\" (github): github: search answer holds no "
                           "list of items"});
    EXPECT_TRUE(Tasks().empty());
  }
}

// Names, ids and failure texts from outside are cut in log lines, however long they are.
TEST_F(TrackerSyncTest, LogLinesCutOutsideValues) {
  const std::string huge(1 << 20, 'p');
  FakeGitHub gh(R"([{"number":")" + huge + R"(","title":"t"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  Configure(huge, "github", gh.fake.url(), "");  // fails before any call: no repository
  Tick();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 2048u) << line.substr(0, 100);
    EXPECT_NE(line.find("ppp…"), std::string::npos) << line.substr(0, 100);
  }
}

// An item id holding a line feed and a terminal escape writes one line that shows them.
TEST_F(TrackerSyncTest, LogLinesShowControlCharactersOfOutsideValues) {
  FakeGitHub gh(R"([{"number":"77\n2026/01/01 00:00:00 FORGED LOG LINE \u001b[31m","title":"t"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  Tick();
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  std::vector<std::string> raw;
  {
    std::lock_guard lock(log_mu_);
    raw = lines_;
  }
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].find('\n'), raw[0].size() - 1);
  EXPECT_EQ(raw[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "tracker sync: github item 77\\x0a2026/01/01 00:00:00 FORGED LOG LINE "
                         "\\x1b[31m -> task " +
                         tasks[0].id});
}

// A tracker that answers far more than the page it was asked for becomes a page of pipelines per
// pass, and another project's tracker still has its whole pass beside it.
TEST_F(TrackerSyncTest, AHugeAnswerImportsAPageAPassAndOthersStillRun) {
  std::string issues = "[";
  for (int i = 1; i <= 10000; ++i) {
    if (i > 1) issues += ",";
    issues += R"({"number":)" + std::to_string(i) + R"(,"title":"t"})";
  }
  FakeGitHub gh(issues + "]");
  FakeHttp gl;
  gl.on("GET", "/projects/7/issues", Answer(200, R"([{"iid":3,"title":"Api bug"}])"));
  gl.otherwise([](const RecordedRequest&) { return Answer(200, "{}"); });
  Configure("web", "github", gh.fake.url(), "acme/web");
  Configure("api", "gitlab", gl.url(), "7");

  const size_t page = tracker::kMaxNewItemsPerPass;
  Tick();
  std::vector<records::Task> tasks = Tasks();
  ASSERT_EQ(tasks.size(), page + 1);
  EXPECT_EQ(tasks.back().brief, "[3] Api bug");
  EXPECT_EQ(tasks.back().project, "api");
  std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tracker sync: search \"web\" (github): " + std::to_string(10000 - page) +
                          " more new item(s) wait for a later pass"),
            lines.end());
  Tick();
  EXPECT_EQ(Tasks().size(), 2 * page + 1);
  EXPECT_EQ(gl.count(), 2u) << "one search a pass";
}

// Reports go out one item per project in turn and at most a page per project and pass, so a
// project with many moved items holds up another's report by one item at most.
TEST_F(TrackerSyncTest, ReportsTakeTurnsAcrossProjectsAndAPageAPass) {
  FakeHttp fake;  // both trackers: a GitHub-like for web, a GitLab-like for api
  fake.on("GET", "/repos/acme/web/issues", Answer(200, "[]"));
  fake.on("GET", "/projects/7/issues", Answer(200, "[]"));
  fake.otherwise([](const RecordedRequest&) { return Answer(201, "{}"); });
  Configure("web", "github", fake.url(), "acme/web");
  Configure("api", "gitlab", fake.url(), "7");
  auto moved = [&](const std::string& project, const std::string& provider,
                   const std::string& item) {
    records::Task t;
    t.brief = item;
    t.project = project;
    auto id = store_->CreateTask(t);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(store_->LinkItem(project, provider, item, *id));
    ASSERT_TRUE(store_->SetTaskStatus(*id, "failed"));
  };
  const size_t page = TrackerSync::kMaxReportsPerPass;
  for (size_t i = 1; i <= page + 50; ++i) moved("web", "github", std::to_string(i));
  moved("api", "gitlab", "1");

  auto comments = [&] {
    std::vector<std::string> out;
    for (const RecordedRequest& r : fake.requests()) {
      if (r.method == "POST") out.push_back(r.target);
    }
    return out;
  };
  Tick();
  std::vector<std::string> first = comments();
  ASSERT_EQ(first.size(), page + 1);
  EXPECT_EQ(first[1], "/projects/7/issues/1/notes") << "the other project's turn comes second";
  Tick();
  EXPECT_EQ(comments().size(), page + 1 + 50);
  Tick();
  EXPECT_EQ(comments().size(), page + 1 + 50) << "each item is told once";
}

// An item id of dots could only ever climb the path of the requests about it: no task is made
// for it, and an old link holding one is never reported to.
TEST_F(TrackerSyncTest, DotItemIdsBecomeNoTaskAndNoRequest) {
  FakeGitHub gh(R"([{"number":"..","title":"up"},{"number":".","title":"here"},)"
                R"({"number":5,"title":"ok"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  records::Task old;
  old.brief = "old";
  old.project = "web";
  auto old_id = store_->CreateTask(old);
  ASSERT_TRUE(old_id);
  ASSERT_TRUE(store_->LinkItem("web", "github", "..", *old_id));
  ASSERT_TRUE(store_->SetTaskStatus(*old_id, "failed"));
  Tick();
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].brief, "[5] ok");
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "tracker sync: github item 5 -> task " + tasks[1].id,
                "tracker sync: search \"web\" (github): skipped 2 item(s) whose id cannot name "
                "them"}));
  EXPECT_TRUE(gh.Calls().empty());
  for (const RecordedRequest& r : gh.fake.requests()) {
    EXPECT_EQ(r.target.find(".."), std::string::npos) << r.target;
  }
}

// A tracker that never answers holds the pass only for its project's turn: once the turn's time
// runs out its call is stopped, its reports wait for the next pass, and the next project's search
// runs in the same pass.
TEST_F(TrackerSyncTest, ASlowTrackerHoldsUpOtherProjectsByItsTurnAtMost) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  FakeHttp slow;  // every call waits until the test ends
  slow.otherwise([&](const RecordedRequest&) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return gate_open; });
    return Answer(200, "[]");
  });
  auto open_gate = [&] {
    std::lock_guard lock(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  };
  FakeGitHub fast(R"([{"number":3,"title":"Fast one","state":"open"}])");
  Configure("slow", "github", slow.url(), "acme/slow");
  Configure("web", "github", fast.fake.url(), "acme/web");
  records::Task moved;
  moved.brief = "moved";
  moved.project = "slow";
  auto moved_id = store_->CreateTask(moved);
  ASSERT_TRUE(moved_id);
  ASSERT_TRUE(store_->LinkItem("slow", "github", "1", *moved_id));
  ASSERT_TRUE(store_->SetTaskStatus(*moved_id, "failed"));

  // The turn's time runs out when the test says so, not by the clock.
  std::mutex run_out_mu;
  std::condition_variable_any run_out_cv;
  bool run_out = false;
  TrackerSync sync(*store_);
  sync.SetBudgetWaitForTest([&](std::stop_token call_ended, SteadyTime) {
    std::unique_lock lock(run_out_mu);
    if (!run_out_cv.wait(lock, call_ended, [&] { return run_out; })) return false;
    run_out = false;  // one turn's
    return true;
  });
  auto pass = std::async(std::launch::async, [&] { return sync.Tick({}); });
  if (!testing::WaitUntil([&] { return slow.count() == 1; }, std::chrono::seconds(60))) {
    open_gate();
    FAIL() << "the slow tracker was never asked";
  }
  {
    std::lock_guard lock(run_out_mu);
    run_out = true;
  }
  run_out_cv.notify_all();
  bool ended = pass.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  open_gate();
  ASSERT_TRUE(ended) << "the pass waited on the slow tracker past its turn";
  ASSERT_TRUE(pass.get());

  EXPECT_EQ(fast.fake.count(), 1u) << "the other project's search ran in the same pass";
  auto tasks = Tasks();  // of "web"
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].brief, "[3] Fast one");
  EXPECT_EQ(slow.count(), 1u) << "no report was sent after the turn ran out";
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("tracker sync: search \"slow\" (github): ")) << lines[0];
  EXPECT_EQ(lines[1], "tracker sync: github item 3 -> task " + tasks[0].id);
  EXPECT_EQ(lines[2],
            "tracker sync: project \"slow\" (github): its turn's 30s ran out; 1 report(s) wait "
            "for the next pass");
}

// A status move the project's turn cuts (a tracker slow to answer it) is not recorded as told: it
// is counted in the pass's line with the item the turn left, and the next pass sends the move
// alone, without its comment again, and the other item whole.
TEST_F(TrackerSyncTest, AMoveTheTurnCutsGoesInTheNextPass) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  FakeHttp gh;  // a status move waits until the gate opens
  gh.on("GET", "/repos/acme/web/issues",
        Answer(200, R"([{"number":12,"title":"Fix login","state":"open"},)"
                    R"({"number":13,"title":"Fix logout","state":"open"}])"));
  gh.otherwise([&](const RecordedRequest& req) {
    if (req.method == "PATCH") {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return gate_open; });
      return Answer(200, "{}");
    }
    return Answer(201, "{}");
  });
  auto open_gate = [&] {
    std::lock_guard lock(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  };
  // Opened whatever the outcome, before the fake goes.
  std::unique_ptr<void, std::function<void(void*)>> opener(&gate_mu, [&](void*) { open_gate(); });
  auto calls = [&] {
    std::vector<std::string> out;
    for (const RecordedRequest& r : gh.requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  };
  Configure("web", "github", gh.url(), "acme/web");
  Tick();
  for (const records::Task& t : Tasks()) ASSERT_TRUE(store_->SetTaskStatus(t.id, "done"));
  (void)Lines();

  TrackerSync sync(*store_);
  // The turn's time runs out once the move has reached the tracker, not by the clock.
  sync.SetBudgetWaitForTest([&](std::stop_token call_ended, SteadyTime) {
    bool arrived =
        testing::WaitUntil([&] { return call_ended.stop_requested() || calls().size() == 2; },
                           std::chrono::minutes(2));
    return arrived && !call_ended.stop_requested();
  });
  auto pass = std::async(std::launch::async, [&] { return sync.Tick({}); });
  bool ended = pass.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  open_gate();
  ASSERT_TRUE(ended) << "the pass waited on the move past its turn";
  ASSERT_TRUE(pass.get());
  const std::string issue = "/repos/acme/web/issues/";
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"POST " + issue + "12/comments", "PATCH " + issue + "12"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "tracker sync: set status 12 -> \"Done\": the project's turn ran out",
                         "tracker sync: project \"web\" (github): its turn's 30s ran out; 2 "
                         "report(s) wait for the next pass"}));

  Tick();
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"POST " + issue + "12/comments", "PATCH " + issue + "12",
                                      "PATCH " + issue + "12", "POST " + issue + "13/comments",
                                      "PATCH " + issue + "13"}));
  Tick();
  EXPECT_EQ(calls().size(), 5u) << "both told whole";
  EXPECT_TRUE(Lines().empty());
}

// A title from outside makes a brief of at most the bound, cut at a character's end, and the
// brief says it was cut.
TEST(TrackerBrief, LongTitlesAreCutToTheBoundWithANote) {
  const std::string mib(1 << 20, 't');
  std::string accents;
  for (int i = 0; i < 1 << 19; ++i) accents += "\u00e9";  // two bytes each
  struct Case {
    std::string title;
    size_t bound;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"Fix login", 64 << 10, false}, {mib, 64 << 10, true}, {accents, 64 << 10, true},
      {accents, 1001, true},          {mib, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.title.size()) + " bytes to " + std::to_string(c.bound));
    std::string brief = BriefOf(tracker::Item{.id = "12", .title = c.title, .status = ""}, c.bound);
    std::string whole = "[12] " + c.title;
    if (!c.cut) {
      EXPECT_EQ(brief, whole);
      continue;
    }
    const std::string note =
        "\n\n[brief cut: the tracker item's text was " + std::to_string(whole.size()) + " bytes]";
    EXPECT_TRUE(brief.ends_with(note)) << brief.substr(brief.size() - 80);
    EXPECT_LE(brief.size(), std::max(c.bound, note.size()));
    std::string kept = brief.substr(0, brief.size() - note.size());
    EXPECT_EQ(whole.compare(0, kept.size(), kept), 0) << "the brief keeps the text's start";
    EXPECT_TRUE(utf8::valid(kept));
  }
}

TEST_F(TrackerSyncTest, AnItemWithAMegabyteTitleMakesABriefOfTheBound) {
  FakeGitHub gh(R"([{"number":12,"title":")" + std::string(1 << 20, 'x') + R"(","state":"open"}])");
  Configure("web", "github", gh.fake.url(), "acme/web");
  Tick();
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].brief.size(), tracker::kDefaultBriefMaxBytes);
  EXPECT_TRUE(tasks[0].brief.starts_with("[12] xxx"));
  EXPECT_TRUE(tasks[0].brief.ends_with("[brief cut: the tracker item's text was 1048581 bytes]"));
}

TEST_F(TrackerSyncTest, RunWithoutAnIntervalReturnsAtOnce) {
  TrackerSync(*store_).Run({}, SteadyDuration::zero());
  TrackerSync(*store_).Run({}, -std::chrono::seconds(1));
}

}  // namespace
}  // namespace ludra::coord
