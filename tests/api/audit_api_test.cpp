// The audit layer and the audit endpoints.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/respond.h"
#include "api/server.h"
#include "api_test_util.h"
#include "net/http_client.h"
#include "net/server.h"
#include "store/db.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

// Adds helpers that read the audit log straight from the store and write rows into it without any
// handler, so each test can set the log up and then check what the handlers recorded.
class AuditApiTest : public ApiTest {
 protected:
  // Every entry, newest first.
  json::List<records::AuditEntry> Entries() {
    records::AuditFilter all;
    // A limit well above the most rows any test here writes (2600), so the query returns every
    // row.
    all.limit = 1000000;
    auto l = st().QueryAudit(all);
    // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void; a
    // failed query marks the test failed and yields an empty list.
    EXPECT_TRUE(l) << l.error();
    return l ? *l : json::List<records::AuditEntry>{};
  }

  // Rows go in directly, not through the audit layer, with the fixed target "/t" and status 200
  // that the CSV check in Export relies on.
  void Append(std::string actor, std::string action, int64_t ts = 0) {
    records::AuditEntry e;
    e.ts = ts;
    e.actor = std::move(actor);
    e.action = std::move(action);
    e.target = "/t";
    e.status = 200;
    // Inside this void helper a failed ASSERT returns from the helper only; the test itself
    // carries on.
    ASSERT_TRUE(st().AppendAudit(e));
  }

  // Goes through handler(), the composed layers, so the audit layer sees the request as a client's
  // would be seen.
  RecordingWriter Get(std::string target) { return Serve(handler(), MakeRequest("GET", target)); }
};

TEST_F(AuditApiTest, WhichRequestsLeaveAnEntry) {
  struct Case {
    std::string method;
    std::string target;
    std::string recorded;  // the entry's target, "" for no entry
    int status = 0;        // checked when not 0
  };
  // The percent-encoded cases show the entry holds the decoded path: "/jobs/x%2Fheartbeat" is
  // recorded as "/jobs/x/heartbeat".
  const Case cases[] = {
      {"POST", "/workers/w1/heartbeat", ""},
      {"POST", "/tasks/t1/complete", ""},
      {"POST", "/tasks/t1/fail", ""},
      {"POST", "/ledger", ""},
      // The workers' calls are known by their routes, not by how a path ends: a method they
      // are not served by, or a name that merely ends like one, is recorded.
      {"POST", "/next", "/next", 405},
      {"POST", "/events", "/events", 405},
      {"DELETE", "/jobs/x%2Fheartbeat", "/jobs/x/heartbeat"},
      {"DELETE", "/jobs/x%2Fcomplete", "/jobs/x/complete"},
      {"POST", "/tasks/t1/complete/", "/tasks/t1/complete/"},
      {"PATCH", "/scim/v2/Users/u1", ""},
      {"GET", "/tokens", ""},
      {"HEAD", "/tokens", ""},
      {"POST", "/tasks/t1/claim", "/tasks/t1/claim"},
      {"POST", "/nowhere?x=1", "/nowhere", 404},
      {"DELETE", "/audit", "/audit", 405},
      {"PUT", "/tokens", "/tokens", 405},
      {"POST", "/no%20where", "/no where", 404},
      {"POST", "/tokens", "/tokens", 400},
  };
  for (const Case& c : cases) {
    // Rows pile up across cases, so each case compares the count before and after its own request.
    size_t before = Entries().size();
    Serve(handler(), MakeRequest(c.method, c.target));
    auto entries = Entries();
    if (c.recorded.empty()) {
      EXPECT_EQ(entries.size(), before) << c.method << " " << c.target;
      continue;
    }
    ASSERT_EQ(entries.size(), before + 1) << c.method << " " << c.target;
    // Entries() lists newest first, so front() is the row this request just wrote.
    const records::AuditEntry& e = entries.front();
    // Auth is off in this test, so every recorded request has the actor "anon" and no project.
    EXPECT_EQ(e.actor, "anon");
    EXPECT_EQ(e.action, c.method);
    EXPECT_EQ(e.target, c.recorded);
    EXPECT_EQ(e.project, "");
    if (c.status != 0) {
      EXPECT_EQ(e.status, c.status) << c.target;
    }
  }
}

TEST_F(AuditApiTest, ActorIsTheTokensNameAndRefusalsAreNotRecorded) {
  server().SetAuth(true);
  auto ops = st().CreateToken("ops", "admin", "");
  auto dev = st().CreateToken("dev", "user", "");
  ASSERT_TRUE(ops && dev);

  // No token at all, so the answer is 401.
  Serve(handler(), MakeRequest("POST", "/tokens", R"({"name":"x","role":"user"})"));  // 401
  net::Request low = MakeRequest("POST", "/tokens", R"({"name":"x","role":"user"})");
  // A token with the user role is refused with 403; neither refusal may leave a row.
  EXPECT_EQ(Serve(handler(), WithBearer(low, dev->secret)).status(), 403);
  EXPECT_TRUE(Entries().empty());

  net::Request del = MakeRequest("DELETE", "/tokens/" + dev->id);
  EXPECT_EQ(Serve(handler(), WithBearer(del, ops->secret)).status(), 204);
  net::Request open = MakeRequest("POST", "/iconzzz");
  Serve(handler(), WithBearer(open, "not-a-token"));  // open path, served without a principal
  auto entries = Entries();
  // Only the deletion and the open-path request were recorded; entries[1] is the older of the two.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].actor, "ops");
  EXPECT_EQ(entries[1].action, "DELETE");
  EXPECT_EQ(entries[1].target, "/tokens/" + dev->id);
  EXPECT_EQ(entries[1].status, 204);
  EXPECT_EQ(entries[0].actor, "anon");
  // The open path does not exist as a route, hence 404, and the bad token does not turn into an
  // actor.
  EXPECT_EQ(entries[0].status, 404);
}

// A change of rights and its audit row commit together: when the row cannot be written, the
// change is not kept either (and the answer says it failed); once rows can be written again, the
// same request is kept with its row, and the chain verifies.
TEST_F(AuditApiTest, AnAuditedChangeIsNeverKeptWithoutItsRow) {
  server().SetAuth(true);
  auto ops = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(ops);
  struct Case {
    std::string name;
    std::function<net::Request()> request;  // made afresh for each try
    std::function<bool()> changed;
    int status;
  };
  auto victim = st().CreateToken("victim", "user", "");
  ASSERT_TRUE(victim);
  auto account = st().CreateAccount("carol", "a long password 1", "", "user", "");
  ASSERT_TRUE(account) << account.error();
  auto count_tokens = [&] {
    auto l = st().ListTokens();
    return l ? l->size() : size_t{0};
  };
  const size_t tokens_before = count_tokens();
  // The last three cases act on carol's one account, so their order matters: deletion comes last,
  // after the role change and deactivation have been checked on it.
  const Case cases[] = {
      {"token creation",
       [] { return MakeRequest("POST", "/tokens", R"({"name":"new","role":"user"})"); },
       [&] { return count_tokens() > tokens_before; }, 200},
      {"revocation", [&] { return MakeRequest("DELETE", "/tokens/" + victim->id); },
       [&] { return !st().Authenticate(victim->secret); }, 204},
      {"role change",
       [&] {
         return MakeRequest("POST", "/accounts/" + account->id + "/role", R"({"role":"admin"})");
       },
       [&] {
         auto a = st().GetAccount(account->id);
         // The lookup must succeed and find the account before its role is read.
         return a && *a && (*a)->role == "admin";
       },
       204},
      {"provisioned deactivation",
       [&] { return MakeRequest("DELETE", "/scim/v2/Users/" + account->id); },
       [&] {
         auto a = st().GetAccount(account->id);
         return a && *a && (*a)->disabled;
       },
       204},
      {"account deletion", [&] { return MakeRequest("DELETE", "/accounts/" + account->id); },
       [&] {
         auto a = st().GetAccount(account->id);
         // Deleted means the lookup succeeds and finds nothing; a failed lookup does not count as
         // deleted.
         return a && !*a;
       },
       204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rows = Entries().size();
    st().FailAuditWritesForTest(true);
    net::Request failed = c.request();
    EXPECT_EQ(Serve(handler(), WithBearer(failed, ops->secret)).status(), 500);
    // Writes are turned back on before the checks and the second try, so that try can write its
    // row.
    st().FailAuditWritesForTest(false);
    EXPECT_FALSE(c.changed());
    EXPECT_EQ(Entries().size(), rows);

    net::Request kept = c.request();
    EXPECT_EQ(Serve(handler(), WithBearer(kept, ops->secret)).status(), c.status);
    EXPECT_TRUE(c.changed());
    auto entries = Entries();
    ASSERT_EQ(entries.size(), rows + 1);
    EXPECT_EQ(entries.front().status, c.status);
    EXPECT_EQ(entries.front().actor, "ops");
  }
  // Run after all the failed tries, this shows none of them left a partial row that breaks the
  // hash chain.
  auto verified = st().VerifyAudit();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->ok);
}

TEST_F(AuditApiTest, RecorderPassesStreamsThroughAndRecordsTheStatusSent) {
  // LayersForTest wraps this handler in the server's layers, so the audit layer records what it
  // sends.
  HandlerFn h = server().LayersForTest([](net::Request&, net::ResponseWriter& w) {
    w.set_status(202);
    ASSERT_TRUE(w.stream());
    ASSERT_TRUE(w.write("data: 1\n\n"));
    ASSERT_TRUE(w.flush());
    w.set_status(500);  // too late: the head is out
    ASSERT_TRUE(w.write("data: 2\n\n"));
    ASSERT_TRUE(w.flush());
  });
  RecordingWriter w = Serve(h, MakeRequest("POST", "/chat"));
  EXPECT_TRUE(w.streamed());
  EXPECT_EQ(w.flushes(), 2);
  // stream() commits the head, and RecordingWriter ignores set_status once committed, so 202
  // stays.
  EXPECT_EQ(w.status(), 202);
  EXPECT_EQ(w.body(), "data: 1\n\ndata: 2\n\n");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The row holds the status the client got, 202, not the 500 set after the head went out.
  EXPECT_EQ(entries[0].status, 202);
  EXPECT_EQ(entries[0].target, "/chat");
}

TEST_F(AuditApiTest, BodyWithoutStatusIsRecordedAs200) {
  HandlerFn h = server().LayersForTest(
      [](net::Request&, net::ResponseWriter& w) { ASSERT_TRUE(w.write("done")); });
  Serve(h, MakeRequest("PUT", "/facts"));
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The handler never set a status; 200 is what RecordingWriter starts with, and the row matches
  // it.
  EXPECT_EQ(entries[0].status, 200);
  EXPECT_EQ(entries[0].action, "PUT");
}

// The frame answers 413 in place of the handler's 400 when a body the handler reads as it comes
// is over its cap; the entry records what the client got.
TEST_F(AuditApiTest, EntryRecordsTheFramesRefusal) {
  net::global_init();
  net::ServerOptions options;
  options.max_body_bytes = 64;
  // Answers true for every method and path, so this body reaches the handler unread and the cap is
  // hit inside it.
  options.streams_body = [](std::string_view, std::string_view) { return true; };
  net::Server frame(handler(), options);
  // Port 0 lets the system pick a free port, which frame.port() then reports.
  ASSERT_TRUE(frame.listen("127.0.0.1:0"));
  net::HttpClient client;
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(frame.port()) + "/tasks";
  // About 1000 bytes against the 64-byte cap.
  req.body = R"({"brief":")" + std::string(1000, 'x') + R"("})";
  auto resp = client.send(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 413) << resp->body;
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "/tasks");
  EXPECT_EQ(entries[0].status, 413);
}

// A body the frame reads whole itself (every route's but an upload's) and refuses never reaches
// the layers: like a malformed head, it leaves no entry.
TEST_F(AuditApiTest, ABodyTheFrameRefusesLeavesNoEntry) {
  net::global_init();
  net::ServerOptions options;
  // The server's own choices are filled in first and the cap lowered after, so they cannot
  // overwrite the 64.
  server().FrameOptions(options);
  options.max_body_bytes = 64;
  net::Server frame(handler(), options);
  ASSERT_TRUE(frame.listen("127.0.0.1:0"));
  net::HttpClient client;
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(frame.port()) + "/tasks";
  req.body = R"({"brief":")" + std::string(1000, 'x') + R"("})";
  auto resp = client.send(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 413) << resp->body;
  EXPECT_TRUE(Entries().empty());
}

TEST_F(AuditApiTest, ListFilters) {
  // i runs 0 to 104: odd i (52 of them) are "ops", and odd multiples of 3 (3, 9, …, 99: 17) are
  // ops DELETEs; ts is 1000+i, so since=1100 keeps i 100 to 104, five rows.
  for (int i = 0; i < 105; ++i) Append(i % 2 ? "ops" : "dev", i % 3 ? "POST" : "DELETE", 1000 + i);
  struct Case {
    std::string query;
    size_t count;
  };
  // A missing, zero, non-numeric or negative limit falls back to 100; a limit above 105 returns
  // all 105.
  const Case cases[] = {
      {"", 100},
      {"?limit=0", 100},
      {"?limit=abc", 100},
      {"?limit=-5", 100},
      {"?limit=3", 3},
      {"?limit=200", 105},
      {"?actor=ops&limit=200", 52},
      {"?actor=ops&action=DELETE&limit=200", 17},
      {"?since=1100", 5},
      {"?since=abc&limit=200", 105},
      {"?actor=nobody", 0},
  };
  for (const Case& c : cases) {
    RecordingWriter w = Get("/audit" + c.query);
    EXPECT_EQ(w.status(), 200) << c.query;
    auto j = w.json();
    ASSERT_TRUE(j.is_array()) << c.query << ": " << w.body();
    EXPECT_EQ(j.size(), c.count) << c.query;
    if (c.count == 0) {
      // An empty result is written as an empty JSON array, not as null.
      EXPECT_EQ(w.body(), "[]\n");
    }
  }
  auto j = Get("/audit?limit=2").json();
  EXPECT_EQ(j[0]["ts"], 1104);  // newest first
  EXPECT_TRUE(j[0].contains("hash"));
}

TEST_F(AuditApiTest, VerifyReportsABrokenChain) {
  RecordingWriter empty = Get("/audit/verify");
  EXPECT_EQ(empty.body(), "{\"ok\":true,\"entries\":0}\n");
  for (int i = 0; i < 3; ++i) Append("ops", "POST");
  EXPECT_EQ(Get("/audit/verify").body(), "{\"ok\":true,\"entries\":3}\n");
  // Newest first, so index 1 of the three rows is the middle one.
  auto middle = Entries()[1].id;
  // Changing the actor in SQL leaves the stored hash as it was, so the chain no longer matches
  // from that row.
  ASSERT_TRUE(
      st().DbForTest().Exec("UPDATE audit_log SET actor = 'mallory' WHERE id = ?", {middle}));
  RecordingWriter w = Get("/audit/verify");
  EXPECT_EQ(w.status(), 200);
  // A broken chain is still a 200 answer; the body names the id of the altered row.
  EXPECT_EQ(w.body(), "{\"ok\":false,\"entries\":2,\"brokenAt\":" + std::to_string(middle) + "}\n");
}

TEST_F(AuditApiTest, Export) {
  // The oldest row (i = 0, ts 1000) has an actor with a comma and quotes, to exercise CSV quoting.
  for (int i = 0; i < 105; ++i) Append(i == 0 ? "o,\"q\"" : "ops", "POST", 1000 + i);

  RecordingWriter json = Get("/audit/export");
  EXPECT_EQ(json.status(), 200);
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_EQ(json.header("Content-Disposition"), "attachment; filename=\"audit.json\"");
  EXPECT_EQ(json.json().size(), 105u);  // not cut at the listing's default of 100

  RecordingWriter upper = Get("/audit/export?format=CSV&limit=2");
  // "CSV" does not select CSV here: the answer is still the JSON file.
  EXPECT_EQ(upper.header("Content-Disposition"), "attachment; filename=\"audit.json\"");
  EXPECT_EQ(upper.json().size(), 105u);  // a limit below the export's floor is raised

  RecordingWriter csv = Get("/audit/export?format=csv&actor=o%2C%22q%22");
  EXPECT_EQ(csv.status(), 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv");
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"audit.csv\"");
  // back() is the oldest row, the one with the quoted actor.
  auto e = Entries().back();
  // The field is wrapped in quotes and each inner quote doubled: o,"q" becomes "o,""q""". Project
  // is empty, and the hash comes last.
  EXPECT_EQ(csv.body(), "id,ts,actor,action,target,status,project,hash\n" + std::to_string(e.id) +
                            ",1000,\"o,\"\"q\"\"\",POST,/t,200,," + e.hash + "\n");

  RecordingWriter none = Get("/audit/export?actor=nobody");
  // An export with no match is also an empty JSON array.
  EXPECT_EQ(none.body(), "[]\n");
}

// A long log goes out a page at a time, byte for byte as the whole list would: every row once,
// newest first, across pages and past what an answer holds before it streams, cut at the limit.
TEST_F(AuditApiTest, ALongLogIsExportedWhole) {
  constexpr int kRows = 2600;  // more than two pages of rows
  records::AuditEntry e;
  e.actor = "ops";
  e.action = "POST";
  // A long target makes each row large, so the export goes past the size held before streaming.
  e.target = "/" + std::string(200, 't');
  e.status = 200;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(st().AppendAudit(e));
  const json::List<records::AuditEntry> all = Entries();
  ASSERT_EQ(all.size(), static_cast<size_t>(kRows));
  // Ids fall by one from row to row, so newest first is also id order, and any row lost or
  // repeated across pages would show.
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].id, all[i - 1].id - 1) << i;

  RecordingWriter json = Get("/audit/export");
  EXPECT_EQ(json.status(), 200);
  EXPECT_TRUE(json.streamed());
  // The streamed body must equal the whole list encoded in one go, plus the newline.
  EXPECT_EQ(json.body(), json::encode(json::as_array(all)) + "\n");
  RecordingWriter csv = Get("/audit/export?format=csv");
  EXPECT_EQ(csv.status(), 200);
  EXPECT_TRUE(csv.streamed());
  EXPECT_EQ(csv.body(), records::AuditCSV(all));

  // 1500 rows span more than one page, yet the listing stops exactly at the limit with the 1500
  // newest.
  RecordingWriter cut = Get("/audit?limit=1500");
  json::List<records::AuditEntry> first(std::vector(all.begin(), all.begin() + 1500));
  EXPECT_EQ(cut.body(), json::encode(json::as_array(first)) + "\n");
}

}  // namespace
}  // namespace ludra::api
