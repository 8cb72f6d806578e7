// Reports a runner deletes its own copy of on a 2xx are on disk before that answer: every route
// the table marks as a report syncs, and a failing sync answers 503, logs, makes /healthz
// unhealthy and refuses writes until a sync passes again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/handler.h"
#include "api_test_util.h"
#include "store/db.h"
#include "support/log_lines.h"
#include "support/wait.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::Serve;

class ReportSyncTest : public ApiTest {
 protected:
  std::string NewTask() {
    auto w = Serve(handler(), MakeRequest("POST", "/tasks", R"({"brief":"b"})"));
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.json().value("id", "");
  }
};

TEST_F(ReportSyncTest, EveryReportRouteIsOnDiskBeforeItsAnswer) {
  struct Case {
    std::string pattern;
    std::function<net::Request()> request;  // a fresh report each time
  };
  // What a runner's spool sends (its Reporter's paths).
  const Case cases[] = {
      {"POST /tasks/{id}/complete",
       [&] {
         return MakeRequest("POST", "/tasks/" + NewTask() + "/complete", R"({"resultRef":"r"})");
       }},
      {"POST /tasks/{id}/fail",
       [&] { return MakeRequest("POST", "/tasks/" + NewTask() + "/fail", R"({"reason":"x"})"); }},
      {"POST /ledger",
       [&] {
         return MakeRequest("POST", "/ledger",
                            R"({"taskId":")" + NewTask() + R"(","tokensIn":3,"cost":0.5})");
       }},
      {"POST /diag", [] { return MakeRequest("POST", "/diag", R"({"event":"e"})"); }},
  };
  // The table marks exactly these, so a new report route cannot be added without a case here.
  std::set<std::string> marked, covered;
  for (const Route& route : RouteTable()) {
    if (route.traits & kReport) marked.insert(std::string(route.pattern));
  }
  for (const Case& c : cases) covered.insert(c.pattern);
  EXPECT_EQ(marked, covered);

  store::Db& db = st().DbForTest();
  ludra::testing::LogLines logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    net::Request kept = c.request();
    const int64_t syncs = db.SyncsForTest();
    auto w = Serve(handler(), std::move(kept));
    EXPECT_GE(w.status(), 200) << w.body();
    EXPECT_LT(w.status(), 300) << w.body();
    EXPECT_GT(db.SyncsForTest(), syncs);

    net::Request lost = c.request();
    db.FailSyncsForTest(true);
    auto refused = Serve(handler(), std::move(lost));
    EXPECT_EQ(refused.status(), 503) << refused.body();
    EXPECT_EQ(refused.headers().get("Retry-After"), "5");
    // The server's paths stay in its log.
    EXPECT_EQ(refused.body().find(dir()), std::string::npos) << refused.body();
    EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/healthz")).status(), 503);
    EXPECT_EQ(Serve(handler(), MakeRequest("POST", "/projects", R"({"name":"p"})")).status(), 503);
    db.FailSyncsForTest(false);
    // Writes are taken again once a sync passes (tried at most once a second).
    EXPECT_TRUE(ludra::testing::WaitUntil(
        [&] {
          return Serve(handler(), MakeRequest("POST", "/diag", R"({"event":"again"})")).status() ==
                 204;
        },
        std::chrono::minutes(2)));
    EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/healthz")).status(), 200);
  }
  // Said in the log, at most a line a minute however often it fails.
  int failures = 0, recoveries = 0;
  for (const std::string& line : logs.lines()) {
    failures += line.find("sync failed") != std::string::npos;
    recoveries += line.find("syncs pass again") != std::string::npos;
  }
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, static_cast<int>(std::size(cases)));
  EXPECT_EQ(recoveries, static_cast<int>(std::size(cases)));
}

// A failure answered as one is not synced, and a route that is not a report waits for no sync.
TEST_F(ReportSyncTest, OnlyAcceptedReportsWaitForASync) {
  store::Db& db = st().DbForTest();
  const int64_t syncs = db.SyncsForTest();
  EXPECT_EQ(Serve(handler(), MakeRequest("POST", "/tasks/ghost/complete", R"({"resultRef":"r"})"))
                .status(),
            404);
  NewTask();
  EXPECT_EQ(db.SyncsForTest(), syncs);
}

}  // namespace
}  // namespace ludra::api
