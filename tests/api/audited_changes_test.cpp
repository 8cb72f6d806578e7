// Every audited route's change commits with its audit row: walked over the whole route table,
// a route whose request changes the database never answers 2xx, nor keeps anything, while its
// row cannot be written.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "api/handler.h"
#include "api_test_util.h"
#include "store/db.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::Serve;

// The bodies that make each route change something; "{}" for the others.
const std::map<std::string, std::string, std::less<>> kBodies = {
    {"POST /tokens", R"({"name":"walk-token","role":"user"})"},
    {"POST /accounts", R"({"username":"walker","password":"a long password 1","role":"admin"})"},
    {"POST /accounts/{id}/disable", R"({"disabled":true})"},
    {"POST /accounts/{id}/role", R"({"role":"admin"})"},
    {"POST /workers/register", R"({"name":"walk-worker","capabilities":[]})"},
    {"POST /tasks", R"({"brief":"walk"})"},
    {"POST /tasks/{id}/project", R"({"project":"p"})"},
    {"PUT /enroll", R"({"capabilities":["gpu"]})"},
    {"POST /projects", R"({"name":"walk-project"})"},
    {"PUT /protocol", R"({"content":"be kind"})"},
    {"POST /budget", R"({"project":"p","monthlyLimit":10,"alertPct":50})"},
    {"POST /policy", R"({"localOnly":true})"},
    {"POST /land-policy", R"({"project":"web","minApprovers":0})"},
    {"POST /frontier", R"({"mode":"on"})"},
    {"POST /jobs", R"({"name":"walk-job","host":"h1","schedule":"0 3 * * *"})"},
    {"PUT /facts", R"({"key":"k","value":"one"})"},
    {"POST /diag", R"({"event":"e"})"},
    {"POST /sso/config",
     R"({"issuer":"https://i.test","clientId":"c","redirectUrl":"https://r.test",)"
     R"("defaultRole":"admin","enabled":true})"},
    {"POST /integrations/forge", R"({"repo":"acme/web","token":"tok-1"})"},
    {"POST /scim/v2/Users", R"({"userName":"scimwalker","active":true})"},
    {"POST /files", "some bytes"},
};

class AuditedChangesTest : public ApiTest {
 protected:
  // Every row of every table (but the audit log's when audit_log is false), as text: equal
  // before and after when nothing was kept.
  std::string Contents(bool audit_log = true) {
    store::Db& db = st().DbForTest();
    std::vector<std::string> tables;
    EXPECT_TRUE(db.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {},
                         [&](store::Row& r) -> Status {
                           tables.push_back(store::ColText(r, 0));
                           return {};
                         }));
    std::string out;
    for (const std::string& t : tables) {
      // The log's row counter moves with the log.
      if (!audit_log && (t == "audit_log" || t == "sqlite_sequence")) continue;
      out += "== " + t + "\n";
      EXPECT_TRUE(db.Query("SELECT * FROM \"" + t + "\"", {}, [&](store::Row& r) -> Status {
        for (int i = 0; i < r.getColumnCount(); ++i) {
          out += store::ColText(r, i) + "|";
        }
        out += "\n";
        return {};
      }));
    }
    return out;
  }

  // The path with each of its parameters named by something that exists.
  std::string PathFor(std::string_view pattern) {
    std::string path(pattern.substr(pattern.find(' ') + 1));
    auto fill = [&](std::string_view param, const std::string& value) {
      if (auto at = path.find(param); at != std::string::npos) {
        path.replace(at, param.size(), value);
      }
    };
    if (path.starts_with("/tasks/")) {
      records::Task task;
      task.brief = "fixture";
      auto t = st().CreateTask(task);
      fill("{id}", t ? *t : "x");
    } else if (path.starts_with("/accounts/") || path.starts_with("/scim/v2/Users/")) {
      auto a = st().CreateAccount("fixture" + std::to_string(++made_), "a long password 1", "",
                                  "user", "");
      fill("{id}", a ? a->id : "x");
    } else if (path.starts_with("/tokens/")) {
      auto t = st().CreateToken("fixture" + std::to_string(++made_), "user", "");
      fill("{id}", t ? t->id : "x");
    } else if (path.starts_with("/workers/")) {
      auto w = Serve(handler(), MakeRequest("POST", "/workers/register",
                                            R"({"name":"fixture)" + std::to_string(++made_) +
                                                R"(","capabilities":[]})"));
      fill("{id}", w.json().value("id", "x"));
    } else if (path.starts_with("/jobs/")) {
      Serve(handler(), MakeRequest("POST", "/jobs",
                                   R"({"name":"fixture-job","host":"h","schedule":"* * * * *"})"));
      fill("{name}", "fixture-job");
    }
    fill("{id}", "x");
    fill("{name}", "x");
    if (path == "/files") path += "?name=a.txt";
    if (path == "/protocol") path += "?project=p";
    return path;
  }

  int made_ = 0;
};

TEST_F(AuditedChangesTest, NoChangeStandsWithoutItsRow) {
  ASSERT_TRUE(st().SetBlobDir(dir() + "/blobs"));
  for (const Route& route : RouteTable()) {
    std::string_view pattern = route.pattern;
    std::string method(pattern.substr(0, pattern.find(' ')));
    if ((method != "POST" && method != "PUT" && method != "DELETE") ||
        (route.traits & kWorkerCall) != 0) {
      continue;  // not audited
    }
    SCOPED_TRACE(std::string(pattern));
    const std::string path = PathFor(pattern);
    auto found = kBodies.find(pattern);
    const std::string body = found != kBodies.end() ? found->second : "{}";

    const std::string before = Contents();
    const std::string rows_before = Contents(false);
    st().FailAuditWritesForTest(true);
    auto failed = Serve(handler(), MakeRequest(method, path, body));
    st().FailAuditWritesForTest(false);
    EXPECT_EQ(Contents(), before) << "kept without its row; answered " << failed.status();

    // A request that changes rows beside its audit row must not have been answered 2xx.
    auto kept = Serve(handler(), MakeRequest(method, path, body));
    const bool changes = Contents(false) != rows_before;
    if (changes) {
      EXPECT_FALSE(failed.status() >= 200 && failed.status() < 300)
          << "answered " << failed.status() << " without its row: " << failed.body();
    }
    // The routes named above do change something, so the walk is not empty of changes.
    if (found != kBodies.end()) {
      EXPECT_TRUE(changes) << "answered " << kept.status() << ": " << kept.body();
    }
  }
  auto verified = st().VerifyAudit();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->ok);
}

}  // namespace
}  // namespace ludra::api
