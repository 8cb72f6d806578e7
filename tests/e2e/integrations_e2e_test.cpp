// The integrations through the real coordinator: landing merges through each forge, a report's
// issue follows the report through each forge, and every kind of alert reaches a target once, also
// across a restart. One recording fake stands in for the forges and the target.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/coordinator_process.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace ludra::e2e {
namespace {

using nlohmann::json;

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;

fakes::ScriptedResponse Answer(int status, std::string body = "{}") {
  fakes::ScriptedResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

class IntegrationsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    auto s = store::Store::Open(dir_.path() + "/ludra.db");
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    auto admin = store_->CreateToken("alice", "admin", "");
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = admin->secret;
  }

  void TearDown() override {
    coord_.reset();
    if (store_) (void)store_->Close();
  }

  // The database is prepared before the coordinator opens it, then handed over.
  void Start() {
    if (store_) {
      ASSERT_TRUE(store_->Close());
      store_.reset();
    }
    coord_ = CoordinatorProcess::Start(kCoordinator, {"-db", dir_.path() + "/ludra.db", "-auth"},
                                       dir_.path() + "/coordinator.log");
    ASSERT_NE(coord_, nullptr) << ReadWholeFile(dir_.path() + "/coordinator.log");
  }

  net::ClientResponse Call(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return coord_->Call(http_, method, path, admin_, body);
  }

  std::string Task(const std::string& brief, const std::string& project,
                   const std::string& pipeline = "") {
    records::Task t;
    t.brief = brief;
    t.type = "coding";
    t.priority = 2;
    t.project = project;
    t.pipeline = pipeline;
    auto id = store_->CreateTask(std::move(t));
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : "";
  }

  // An "execute-review" parent whose review approved its draft: ready to land.
  std::string Approved(const std::string& project) {
    std::string parent = Task("change of " + project, project, "execute-review");
    std::string draft = Task("execute", project);
    EXPECT_TRUE(store_->CompleteTask(draft, "branch=co/h/x committed=true passed=true"));
    EXPECT_TRUE(store_->StartPipeline(parent, "execute-review"));
    EXPECT_TRUE(store_->SetDraftTask(parent, draft));
    EXPECT_TRUE(store_->SetPipelineStatus(parent, "approved"));
    EXPECT_TRUE(
        store_->DbForTest().Exec("UPDATE tasks SET status = 'blocked' WHERE id = ?", {parent}));
    return parent;
  }

  // Waits for pred; the bound only keeps a broken coordinator from hanging the test.
  static bool Eventually(const std::function<bool()>& pred, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
  }

  testing::TempDir dir_{"ludra-integrations"};
  std::unique_ptr<store::Store> store_;
  std::string admin_;
  net::HttpClient http_{std::chrono::seconds(20)};
  std::unique_ptr<CoordinatorProcess> coord_;
  fakes::FakeHttp fake_;
};

TEST_F(IntegrationsE2ETest, LandingAndReportsThroughEachForge) {
  struct Forge {
    std::string project, provider, repo;
    // The requests a land, a report and its closing send, in order.
    std::vector<std::string> land, report, close;
    std::string merged, issue;
  };
  const Forge forges[] = {
      {"fj",
       "gitea",
       "acme/fj",
       {"POST /api/v1/repos/acme/fj/pulls", "POST /api/v1/repos/acme/fj/pulls/7/merge"},
       {"POST /api/v1/repos/acme/fj/issues"},
       {"PATCH /api/v1/repos/acme/fj/issues/3"},
       "https://f/acme/fj/pulls/7",
       "https://f/acme/fj/issues/3"},
      {"gh",
       "github",
       "acme/gh",
       {"POST /api/v3/repos/acme/gh/pulls", "PUT /api/v3/repos/acme/gh/pulls/7/merge"},
       {"POST /api/v3/repos/acme/gh/issues"},
       {"PATCH /api/v3/repos/acme/gh/issues/3"},
       "https://gh/acme/gh/pull/7",
       "https://gh/acme/gh/issues/3"},
      {"gl",
       "gitlab",
       "grp/gl",
       {"POST /api/v4/projects/grp%2Fgl/merge_requests",
        "PUT /api/v4/projects/grp%2Fgl/merge_requests/7/merge"},
       {"POST /api/v4/projects/grp%2Fgl/issues"},
       {"PUT /api/v4/projects/grp%2Fgl/issues/3"},
       "https://gl/grp/gl/-/merge_requests/7",
       "https://gl/grp/gl/-/issues/3"},
  };
  std::vector<std::string> parents;
  for (const Forge& f : forges) {
    ASSERT_TRUE(store_->SetForgeConfig(
        records::ForgeConfig{f.project, f.provider, fake_.url(), f.repo, "forge-s3cret"}));
    parents.push_back(Approved(f.project));
    auto split = [](const std::string& line) {
      size_t sp = line.find(' ');
      return std::pair{line.substr(0, sp), line.substr(sp + 1)};
    };
    auto [m1, p1] = split(f.land[0]);
    fake_.on(m1, p1,
             Answer(201, R"({"number":7,"iid":7,"html_url":")" + f.merged + R"(","web_url":")" +
                             f.merged + "\"}"));
    auto [m2, p2] = split(f.land[1]);
    fake_.on(m2, p2, Answer(200));
    auto [m3, p3] = split(f.report[0]);
    fake_.on(m3, p3,
             Answer(201, R"({"html_url":")" + f.issue + R"(","web_url":")" + f.issue + "\"}"));
    auto [m4, p4] = split(f.close[0]);
    fake_.on(m4, p4, Answer(200));
  }
  Start();

  for (size_t i = 0; i < std::size(forges); ++i) {
    const Forge& f = forges[i];
    SCOPED_TRACE(f.provider);
    size_t before = fake_.count();
    auto land = Call("POST", "/tasks/" + parents[i] + "/land", R"({"branch":"co/h/x"})");
    ASSERT_EQ(land.status, 200) << land.body;
    EXPECT_EQ(json::parse(land.body)["merged"], f.merged);

    auto filed = Call("POST", "/reports",
                      R"({"kind":"bug","title":"Crash","project":")" + f.project + "\"}");
    ASSERT_EQ(filed.status, 200) << filed.body;
    json report = json::parse(filed.body);
    EXPECT_EQ(report["ghUrl"], f.issue);
    auto closed = Call("POST", "/reports/" + std::string(report["id"]) + "/status",
                       R"({"status":"wontfix"})");
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(json::parse(closed.body)["ghSynced"], f.issue);

    auto all = fake_.requests();
    std::vector<std::string> sent;
    for (size_t k = before; k < all.size(); ++k)
      sent.push_back(all[k].method + " " + all[k].target);
    std::vector<std::string> want = f.land;
    want.insert(want.end(), f.report.begin(), f.report.end());
    want.insert(want.end(), f.close.begin(), f.close.end());
    EXPECT_EQ(sent, want);
    // The issue carries the signed-in reporter.
    EXPECT_NE(all[before + 2].body.find("reporter: alice)"), std::string::npos)
        << all[before + 2].body;
  }
  EXPECT_EQ(coord_->Log().find("s3cret"), std::string::npos) << coord_->Log();
}

TEST_F(IntegrationsE2ETest, EachAlertReachesTheTargetOnceAcrossRestarts) {
  fake_.on("POST", "/hooks/web-s3cret", Answer(200));
  ASSERT_TRUE(store_->SetNotifyTarget(records::NotifyTarget{
      "web", "webhook", fake_.url("/hooks/web-s3cret"), "hook-t0ken", "", "", ""}));
  std::string parent = Approved("web");
  std::string failed = Task("flaky", "web");
  ASSERT_TRUE(store_->FailTask(failed, "exit status 1"));
  std::string active = Task("reviewed", "web", "execute-review");
  ASSERT_TRUE(store_->StartPipeline(active, "execute-review"));
  std::string review = Task("review", "web");
  ASSERT_TRUE(store_->SetReviewTask(active, review));
  ASSERT_TRUE(store_->DbForTest().Exec("UPDATE tasks SET status = 'blocked' WHERE id IN (?, ?)",
                                       {active, review}));
  ASSERT_TRUE(store_->SetBudget(records::Budget{"web", 10, 50, false}));
  records::LedgerEntry spend;
  spend.task_id = failed;
  spend.cost = 6;
  ASSERT_TRUE(store_->AddLedger(spend));
  Start();

  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      EXPECT_EQ(r.header("Authorization"), "Bearer hook-t0ken");
      out.push_back(json::parse(r.body)["kind"]);
    }
    return out;
  };
  // The first pass comes one interval (30 s) after the start.
  ASSERT_TRUE(Eventually([&] { return fake_.count() >= 4; }, std::chrono::seconds(60)))
      << coord_->Log();
  std::vector<std::string> want{"land-waiting", "run-failed", "review-needed", "budget-alert"};
  EXPECT_EQ(kinds(), want);

  // After a restart the sent keys still hold: only the new failure goes out.
  coord_->Kill();
  coord_.reset();
  Start();
  auto created = Call("POST", "/tasks", R"({"brief":"second","project":"web"})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string second = json::parse(created.body)["id"];
  ASSERT_EQ(Call("POST", "/tasks/" + second + "/fail", R"({"reason":"oom"})").status, 204);
  ASSERT_TRUE(Eventually([&] { return fake_.count() >= 5; }, std::chrono::seconds(60)))
      << coord_->Log();
  want.push_back("run-failed");
  EXPECT_EQ(kinds(), want);
  EXPECT_EQ(json::parse(fake_.last().body)["body"], "\"second\" failed: oom");
  EXPECT_EQ(coord_->Log().find("s3cret"), std::string::npos) << coord_->Log();
}

}  // namespace
}  // namespace ludra::e2e
