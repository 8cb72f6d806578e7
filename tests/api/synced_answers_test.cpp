// No write is answered before it is on disk: every route whose handler committed waits for the
// log's sync before its answer, a failing sync answers 503, logs, makes /healthz unhealthy and
// refuses writes until a sync passes again, and a request that committed nothing waits for none.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/handler.h"
#include "api_test_util.h"
#include "net/account.h"
#include "store/db.h"
#include "support/log_lines.h"
#include "support/wait.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::Serve;

class SyncedAnswersTest : public ApiTest {
 protected:
  std::string NewTask() {
    auto w = Serve(handler(), MakeRequest("POST", "/tasks", R"({"brief":"b"})"));
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.json().value("id", "");
  }
};

TEST_F(SyncedAnswersTest, EveryWriteIsOnDiskBeforeItsAnswer) {
  ASSERT_TRUE(st().SetBlobDir(dir() + "/blobs"));
  struct Case {
    std::string pattern;
    std::function<net::Request()> request;  // a fresh write each time
  };
  auto reg = Serve(handler(),
                   MakeRequest("POST", "/workers/register", R"({"name":"w1","capabilities":[]})"));
  ASSERT_EQ(reg.status(), 200) << reg.body();
  const std::string worker = reg.json().value("id", "");
  int n = 0;
  auto token = [&] {
    auto t = st().CreateToken("t" + std::to_string(++n), "user", "");
    EXPECT_TRUE(t) << t.error().message;
    return t ? t->id : std::string();
  };
  auto account = [&] {
    auto a =
        st().CreateAccount("person" + std::to_string(++n), "long enough password", "", "admin", "");
    EXPECT_TRUE(a) << a.error().message;
    return a ? a->id : std::string();
  };
  const Case cases[] = {
      // What a runner's spool sends (its Reporter's paths).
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
      // And every other write, none of them named anywhere as needing it.
      {"POST /tasks", [] { return MakeRequest("POST", "/tasks", R"({"brief":"b"})"); }},
      {"POST /files", [] { return MakeRequest("POST", "/files?name=a.txt", "some bytes"); }},
      {"DELETE /tokens/{id}", [&] { return MakeRequest("DELETE", "/tokens/" + token()); }},
      {"POST /accounts/{id}/disable",
       [&] {
         return MakeRequest("POST", "/accounts/" + account() + "/disable", R"({"disabled":true})");
       }},
      {"GET /next (a claim)",
       [&] {
         NewTask();
         return MakeRequest("GET", "/next?worker=" + worker);
       }},
  };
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

// After a failed sync nothing written since the last good one is trusted: the database is opened
// again from disk, so the completion answered 503 is gone, and its retry is written anew.
TEST_F(SyncedAnswersTest, AfterAFailedSyncARetryIsWrittenAnew) {
  store::Db& db = st().DbForTest();
  auto reg = Serve(handler(),
                   MakeRequest("POST", "/workers/register", R"({"name":"w1","capabilities":[]})"));
  ASSERT_EQ(reg.status(), 200) << reg.body();
  const std::string worker = reg.json().value("id", "");
  const std::string task = NewTask();
  ASSERT_EQ(Serve(handler(), MakeRequest("GET", "/next?worker=" + worker)).status(), 200);
  const std::string complete = R"({"resultRef":"r","worker":")" + worker + R"("})";

  db.FailSyncsForTest(true);
  EXPECT_EQ(
      Serve(handler(), MakeRequest("POST", "/tasks/" + task + "/complete", complete)).status(),
      503);
  db.FailSyncsForTest(false);
  ASSERT_TRUE(ludra::testing::WaitUntil(
      [&] { return Serve(handler(), MakeRequest("GET", "/healthz")).status() == 200; },
      std::chrono::minutes(2)));
  EXPECT_GT(db.ReopensForTest(), 0);
  auto undone = st().GetTask(task);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(undone->status, "claimed");

  EXPECT_EQ(
      Serve(handler(), MakeRequest("POST", "/tasks/" + task + "/complete", complete)).status(),
      204);
  auto done = st().GetTask(task);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "done");
}

// A request that committed nothing, a read or a refused write, waits for no sync.
TEST_F(SyncedAnswersTest, OnlyWritesWaitForASync) {
  store::Db& db = st().DbForTest();
  NewTask();
  const int64_t syncs = db.SyncsForTest();
  EXPECT_EQ(Serve(handler(), MakeRequest("POST", "/tasks/ghost/complete", R"({"resultRef":"r"})"))
                .status(),
            404);
  EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/tasks")).status(), 200);
  EXPECT_EQ(db.SyncsForTest(), syncs);
}

// A writer under the layers that notes what the account counts for answers when the body comes.
class CountingWriter : public testing::RecordingWriter {
 public:
  explicit CountingWriter(const net::Account& account) : account_(account) {}
  Status write(std::string_view data) override {
    counted_at_write = account_.held(net::Held::answer);
    return RecordingWriter::write(data);
  }
  size_t counted_at_write = 0;

 private:
  const net::Account& account_;
};

// The answer held until the sync covers its commit is its party's: counted in the account while
// held, given back once it went out, and past the party's room replaced by the frame's refusal.
TEST_F(SyncedAnswersTest, TheHeldAnswerIsChargedToItsParty) {
  struct Case {
    const char* name;
    size_t budget;
    int status;
  };
  const Case cases[] = {{"room for it", 1 << 20, 200}, {"no room", 16, 503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = std::make_shared<net::Account>(net::Account::Limits{.budget = c.budget});
    net::Request r = MakeRequest("POST", "/tasks", R"({"brief":"b"})");
    r.set_charge_source([account](net::Held kind) {
      return account->charge(kind, net::ShareHolder("127.0.0.1", "a person"));
    });
    CountingWriter w(*account);
    handler()(r, w);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 200) {
      EXPECT_GE(w.counted_at_write, w.body().size());
    } else {
      EXPECT_EQ(w.body(), "server busy\n");
    }
    EXPECT_EQ(account->held(), 0u);
  }
}

}  // namespace
}  // namespace ludra::api
