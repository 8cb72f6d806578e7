// The governance routes: projects and protocols, data policy, budgets, land policy, the frontier
// mode and backups.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "api/tenancy.h"
#include "api_test_util.h"
#include "net/places.h"
#include "store/store.h"
#include "support/log_lines.h"
#include "support/wait.h"

namespace ludra::api {
namespace {

namespace sfs = std::filesystem;

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

class GovernanceTest : public ApiTest {
 protected:
  RecordingWriter Call(std::string method, std::string target, std::string body = {}) {
    return Serve(routes(), MakeRequest(std::move(method), std::move(target), std::move(body)));
  }
};

// Each case is one request on a fresh database and its whole answer.
struct Exchange {
  std::string method, target, body;
  int status;
  std::string answer;  // the whole body; "*" for any non-empty text
};

void Expect(const RecordingWriter& w, const Exchange& c) {
  std::string label = c.method + " " + c.target + " " + c.body;
  EXPECT_EQ(w.status(), c.status) << label << ": " << w.body();
  if (c.answer == "*") {
    EXPECT_GT(w.body().size(), 1u) << label;
  } else {
    EXPECT_EQ(w.body(), c.answer) << label;
  }
  if (c.status >= 400) {
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8") << label;
  } else if (c.status == 200) {
    EXPECT_EQ(w.header("Content-Type"), "application/json") << label;
  }
}

TEST_F(GovernanceTest, AnswersOnAFreshDatabase) {
  const Exchange cases[] = {
      {"GET", "/projects", "", 200, "null\n"},
      {"POST", "/projects", R"({"name":""})", 400, "missing name\n"},
      {"POST", "/projects", R"({})", 400, "missing name\n"},
      {"POST", "/projects", "", 400, "*"},
      {"POST", "/projects", R"({"name":7})", 400, "*"},
      {"GET", "/protocol", "", 400, "missing project\n"},
      {"GET", "/protocol?project=", "", 400, "missing project\n"},
      {"PUT", "/protocol", R"({"content":"be kind"})", 400, "missing project\n"},
      {"PUT", "/protocol?project=web", "not json", 400, "*"},
      {"GET", "/protocol?project=web", "", 200,
       R"({"content":"","project":"web"})"
       "\n"},
      {"GET", "/policy", "", 200,
       R"({"configured":false,"localOnly":false,"project":"default"})"
       "\n"},
      {"GET", "/policy?project=web&project=x", "", 200,
       R"({"configured":false,"localOnly":false,"project":"web"})"
       "\n"},
      {"POST", "/policy", "[]", 400, "*"},
      {"DELETE", "/policy?project=web", "", 204, ""},
      {"GET", "/budget", "", 200,
       R"({"configured":false,"project":"default"})"
       "\n"},
      {"GET", "/budget?project=", "", 200,
       R"({"configured":false,"project":"default"})"
       "\n"},
      {"POST", "/budget", R"({"project":"p","monthlyLimit":10,"alertPct":12.5})", 400, "*"},
      {"POST", "/budget", R"({"monthlyLimit":"ten"})", 400, "*"},
      {"DELETE", "/budget", "", 204, ""},
      {"GET", "/land-policy?project=web", "", 200,
       R"({"allowedLanders":null,"configured":false,"minApprovers":0,"project":"web"})"
       "\n"},
      {"POST", "/land-policy", R"({"minApprovers":1.5})", 400, "*"},
      {"DELETE", "/land-policy", "", 204, ""},
      {"GET", "/frontier", "", 200,
       R"({"mode":"auto"})"
       "\n"},
      {"POST", "/frontier", R"({"mode":"Off"})", 400,
       "invalid frontier mode \"Off\" (want off|on|auto)\n"},
      {"POST", "/frontier", R"({})", 400, "invalid frontier mode \"\" (want off|on|auto)\n"},
      {"POST", "/frontier", "", 400, "*"},
  };
  for (const Exchange& c : cases) Expect(Call(c.method, c.target, c.body), c);
  // None of the refusals wrote anything.
  auto projects = st().ListProjects();
  ASSERT_TRUE(projects) << projects.error();
  EXPECT_TRUE(projects->empty());
  auto budget = st().GetBudget("p");
  ASSERT_TRUE(budget) << budget.error();
  EXPECT_FALSE(budget->has_value());
  auto mode = st().GetSetting("frontier_mode");
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_FALSE(mode->has_value());
}

TEST_F(GovernanceTest, ProjectsAndProtocols) {
  Expect(Call("POST", "/projects", R"({"name":"web"})"), {"", "", "", 204, ""});
  auto first = st().ListProjects();
  ASSERT_TRUE(first && first->size() == 1u);
  Expect(Call("POST", "/projects", R"({"NAME":"web"})"), {"", "", "", 204, ""});  // exists
  Expect(Call("PUT", "/protocol?project=Api", R"({"content":"review <all> & test"})"),
         {"", "", "", 204, ""});
  Expect(Call("GET", "/protocol?project=Api"),
         {"", "", "", 200,
          R"({"content":"review \u003call\u003e \u0026 test","project":"Api"})"
          "\n"});

  RecordingWriter list = Call("GET", "/projects");
  ASSERT_EQ(list.status(), 200) << list.body();
  auto j = list.json();
  ASSERT_TRUE(j.is_array()) << list.body();
  ASSERT_EQ(j.size(), 2u) << list.body();  // the protocol registered "Api"; "web" is listed once
  EXPECT_EQ(j[0]["name"], "Api");
  EXPECT_EQ(j[1]["name"], "web");
  EXPECT_EQ(j[1]["created"], (*first)[0].created);

  // Empty content is stored as the empty protocol.
  Expect(Call("PUT", "/protocol?project=Api", R"({"content":""})"), {"", "", "", 204, ""});
  Expect(Call("GET", "/protocol?project=Api"), {"", "", "", 200,
                                                R"({"content":"","project":"Api"})"
                                                "\n"});
}

TEST_F(GovernanceTest, DataPolicy) {
  Expect(Call("POST", "/policy", R"({"localOnly":true})"),
         {"", "", "", 200,
          R"({"localOnly":true,"project":"default"})"
          "\n"});
  Expect(Call("GET", "/policy"), {"", "", "", 200,
                                  R"({"configured":true,"localOnly":true,"project":"default"})"
                                  "\n"});
  Expect(Call("POST", "/policy", R"({"project":"web","localOnly":false})"),
         {"", "", "", 200,
          R"({"localOnly":false,"project":"web"})"
          "\n"});
  Expect(Call("GET", "/policy?project=web"),
         {"", "", "", 200,
          R"({"configured":true,"localOnly":false,"project":"web"})"
          "\n"});
  Expect(Call("DELETE", "/policy"), {"", "", "", 204, ""});
  Expect(Call("GET", "/policy"), {"", "", "", 200,
                                  R"({"configured":false,"localOnly":false,"project":"default"})"
                                  "\n"});
}

TEST_F(GovernanceTest, BudgetAnswerShowsStoredValuesAndSpend) {
  records::Task t;
  t.brief = "b";
  t.project = "p";
  auto id = st().CreateTask(t);
  ASSERT_TRUE(id) << id.error();
  records::LedgerEntry e;
  e.task_id = *id;
  e.cost = 2.5;
  ASSERT_TRUE(st().AddLedger(e));

  // An alert percentage of 0 is stored as 80; the answer repeats what was sent.
  Expect(
      Call("POST", "/budget", R"({"project":"p","monthlyLimit":10,"alertPct":0,"hardStop":true})"),
      {"", "", "", 200,
       R"({"monthlyLimit":10,"project":"p"})"
       "\n"});
  Expect(
      Call("GET", "/budget?project=p"),
      {"", "", "", 200,
       R"({"alertPct":80,"configured":true,"hardStop":true,"monthlyLimit":10,"pctUsed":25,"project":"p","spentMTD":2.5})"
       "\n"});
  // Without a limit nothing is used up, whatever the spend.
  Expect(Call("POST", "/budget", R"({"project":"p","monthlyLimit":0,"alertPct":50})"),
         {"", "", "", 200,
          R"({"monthlyLimit":0,"project":"p"})"
          "\n"});
  Expect(
      Call("GET", "/budget?project=p"),
      {"", "", "", 200,
       R"({"alertPct":50,"configured":true,"hardStop":false,"monthlyLimit":0,"pctUsed":0,"project":"p","spentMTD":2.5})"
       "\n"});
  Expect(Call("POST", "/budget", R"({"monthlyLimit":3})"),
         {"", "", "", 200,
          R"({"monthlyLimit":3,"project":"default"})"
          "\n"});
  Expect(Call("DELETE", "/budget?project=p"), {"", "", "", 204, ""});
  Expect(Call("GET", "/budget?project=p"), {"", "", "", 200,
                                            R"({"configured":false,"project":"p"})"
                                            "\n"});
  auto kept = st().GetBudget("default");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->monthly_limit, 3);
}

TEST_F(GovernanceTest, LandPolicy) {
  // A minimum of 0 is answered as sent and stored as 1.
  Expect(Call("POST", "/land-policy", R"({"project":"web","minApprovers":0})"),
         {"", "", "", 200,
          R"({"minApprovers":0,"project":"web"})"
          "\n"});
  Expect(Call("GET", "/land-policy?project=web"),
         {"", "", "", 200,
          R"({"allowedLanders":null,"configured":true,"minApprovers":1,"project":"web"})"
          "\n"});
  Expect(
      Call("POST", "/land-policy", R"({"minApprovers":2,"allowedLanders":[" alice ","","admin"]})"),
      {"", "", "", 200,
       R"({"minApprovers":2,"project":"default"})"
       "\n"});
  Expect(
      Call("GET", "/land-policy"),
      {"", "", "", 200,
       R"({"allowedLanders":["alice","admin"],"configured":true,"minApprovers":2,"project":"default"})"
       "\n"});
  Expect(Call("DELETE", "/land-policy"), {"", "", "", 204, ""});
  Expect(Call("GET", "/land-policy"),
         {"", "", "", 200,
          R"({"allowedLanders":null,"configured":false,"minApprovers":0,"project":"default"})"
          "\n"});
}

TEST_F(GovernanceTest, FrontierModeIsTrimmedAndStored) {
  Expect(Call("POST", "/frontier", R"({"mode":" off\t"})"), {"", "", "", 200,
                                                             R"({"mode":"off"})"
                                                             "\n"});
  Expect(Call("GET", "/frontier"), {"", "", "", 200,
                                    R"({"mode":"off"})"
                                    "\n"});
  auto mode = st().FrontierMode();
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(*mode, "off");
  // A refused word leaves the stored mode alone.
  Expect(Call("POST", "/frontier", R"({"mode":"sometimes"})"), {"", "", "", 400, "*"});
  Expect(Call("POST", "/frontier", R"({"mode":"on"})"), {"", "", "", 200,
                                                         R"({"mode":"on"})"
                                                         "\n"});
  EXPECT_EQ(*st().FrontierMode(), "on");
}

// In multi-tenant mode every host reaches a tenant's database, yet the frontier mode is the main
// database's: set through one tenant, every tenant reports it.
TEST_F(GovernanceTest, FrontierModeIsTheMainDatabasesForEveryTenant) {
  auto pool = StorePool::NewMultiPool(dir() + "/tenants");
  server().SetTenancy(pool, TenantResolver::NewMultiResolver("ludra.dev"));
  auto at = [&](std::string host, std::string method, std::string body) {
    net::Request r = MakeRequest(std::move(method), "/frontier", std::move(body));
    r.headers().add("Host", host);
    return Serve(handler(), r);
  };
  EXPECT_EQ(at("t1.ludra.dev", "POST", R"({"mode":"off"})").body(), "{\"mode\":\"off\"}\n");
  for (std::string host : {"t1.ludra.dev", "t2.ludra.dev", "example.org"}) {
    EXPECT_EQ(at(host, "GET", "").body(), "{\"mode\":\"off\"}\n") << host;
  }
  EXPECT_EQ(*st().FrontierMode(), "off");
  auto own = pool->Peek("t1")->GetSetting("frontier_mode");
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(own->has_value());
}

class BackupTest : public GovernanceTest {
 protected:
  std::string Folder() const { return dir() + "/backups"; }

  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(Folder(), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Backups from long ago, so that every new one sorts after them; prefix "ludra-user-" makes
  // them users' backups.
  void SeedOldBackups(int n, const std::string& prefix = "ludra-") {
    sfs::create_directories(Folder());
    for (int i = 0; i < n; ++i) {
      std::ofstream(Folder() + "/" + prefix + "1000000000-00000000000000" + std::to_string(10 + i) +
                    ".db");
    }
  }

  // Posts a backup and checks the answer names a new file in the folder: by its path for an
  // administrator, by its name alone for a user.
  void PostBackup(const std::string& query, const std::string& token = {}, bool users = false) {
    net::Request r = MakeRequest("POST", "/backup" + query);
    if (!token.empty()) WithBearer(r, token);
    RecordingWriter w = Serve(handler(), r);
    ASSERT_EQ(w.status(), 200) << query << ": " << w.body();
    auto j = w.json();
    ASSERT_TRUE(j.is_object() && j.size() == 1u) << w.body();
    std::string path = j["path"].get<std::string>();
    if (users) {
      EXPECT_EQ(path.find('/'), std::string::npos) << path;
      EXPECT_TRUE(path.starts_with("ludra-user-")) << path;
      EXPECT_TRUE(sfs::exists(Folder() + "/" + path)) << path;
    } else {
      EXPECT_EQ(sfs::path(path).parent_path().string(), Folder());
    }
    EXPECT_TRUE(sfs::path(path).filename().string().starts_with("ludra-")) << path;
    EXPECT_TRUE(sfs::path(path).filename().string().ends_with(".db")) << path;
  }
};

TEST_F(BackupTest, KeepPrunesTheOldestAndZeroKeepsAll) {
  for (int i = 0; i < 3; ++i) PostBackup("?keep=2");
  EXPECT_EQ(Backups().size(), 2u);

  struct Case {
    std::string query;
    size_t want;  // backups left after the post, with five old ones seeded
  };
  const Case cases[] = {
      {"?keep=2", 2},
      {"?keep=%2B3", 3},
      {"?keep=+3", 6},
      {"?keep=0", 6},
      {"?keep=-1", 6},
      {"?keep=many", 6},
      {"", 6},
      {"?keep=", 6},
      {"?keep=4&keep=1", 4},
      {"?keep=1.5", 6},
      {"?keep=99999999999999999999", 6},
  };
  for (const Case& c : cases) {
    sfs::remove_all(Folder());
    SeedOldBackups(5);
    ASSERT_NO_FATAL_FAILURE(PostBackup(c.query));
    std::vector<std::string> left = Backups();
    EXPECT_EQ(left.size(), c.want) << c.query;
    // The oldest go first: the new backup is always among those left.
    EXPECT_FALSE(left.back().starts_with("ludra-1000000000-")) << c.query;
  }
}

TEST_F(BackupTest, TheDefaultRetentionPrunesAtItsCount) {
  server().SetBackups(Folder(), 3);
  SeedOldBackups(5);
  PostBackup("");
  EXPECT_EQ(Backups().size(), 3u);
}

TEST_F(BackupTest, OnlyAnAdministratorChoosesHowManyAreKept) {
  server().SetAuth(true);
  auto user = st().CreateToken("dev", "user", "");
  auto runner = st().CreateToken("ci", "runner", "");
  auto admin = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(user && runner && admin);
  struct Case {
    std::string who;
    std::string token;
    std::string id;
    int default_keep;
    std::string query;
    size_t want;  // backups left of the five seeded and the new one
  };
  const Case cases[] = {
      {"user", user->secret, user->id, 3, "?keep=1", 3},
      {"runner", runner->secret, runner->id, 3, "?keep=1", 3},
      {"user", user->secret, user->id, 3, "?keep=2", 3},
      {"user", user->secret, user->id, 3, "", 3},
      // nor may they keep more than the server does
      {"user", user->secret, user->id, 3, "?keep=5", 3},
      {"user", user->secret, user->id, 3, "?keep=1000000", 3},
      // keeping all is an administrator's
      {"user", user->secret, user->id, 3, "?keep=0", 3},
      {"user", user->secret, user->id, 3, "?keep=-1", 3},
      {"admin", admin->secret, admin->id, 3, "?keep=0", 6},
      // a default that keeps all binds them too
      {"user", user->secret, user->id, 0, "?keep=1", 6},
      {"admin", admin->secret, admin->id, 3, "?keep=1", 1},
      {"admin", admin->secret, admin->id, 0, "?keep=2", 2},
  };
  for (const Case& c : cases) {
    server().SetBackups(Folder(), c.default_keep);
    sfs::remove_all(Folder());
    // Each party's count applies to its own rotation.
    const bool users = c.who != "admin";
    SeedOldBackups(5, users ? store::UserBackupPrefix("token:" + c.id) : "ludra-");
    ASSERT_NO_FATAL_FAILURE(PostBackup(c.query, c.token, users)) << c.who;
    EXPECT_EQ(Backups().size(), c.want) << c.who << " default " << c.default_keep << " " << c.query;
  }
}

// A user's backups rotate among users' backups: thirty in a row leave the administrator's copy,
// and keep their own rotation at the retention count. The user learns each backup's name, never
// the server's path.
TEST_F(BackupTest, AUsersBackupsNeverRotateOutAnAdministrators) {
  server().SetAuth(true);
  server().SetBackups(Folder(), 24);
  auto user = st().CreateToken("dev", "user", "");
  auto admin = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(user && admin);
  ASSERT_NO_FATAL_FAILURE(PostBackup("", admin->secret));
  const std::string admins = Backups().at(0);
  for (int i = 0; i < 30; ++i) {
    ASSERT_NO_FATAL_FAILURE(PostBackup(i % 2 ? "?keep=1" : "", user->secret, true)) << i;
  }
  std::vector<std::string> left = Backups();
  EXPECT_EQ(left.size(), 25u);
  EXPECT_TRUE(std::find(left.begin(), left.end(), admins) != left.end()) << admins;
  // An administrator's own rotation prunes only administrators' backups.
  ASSERT_NO_FATAL_FAILURE(PostBackup("?keep=1", admin->secret));
  left = Backups();
  EXPECT_EQ(left.size(), 25u);
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.starts_with("ludra-user-"); }),
            24);
}

// Each user's backups rotate among their own, by count and by the party bound in bytes: one
// user's never push out another's, a copy larger than the bound is refused (507, naming it) and
// kept nowhere, and an administrator is not bound.
TEST_F(BackupTest, EachUsersBackupsRotateApartAndWithinTheBound) {
  server().SetAuth(true);
  server().SetBackups(Folder(), 3);
  auto a = st().CreateToken("a", "user", "");
  auto b = st().CreateToken("b", "user", "");
  auto admin = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(a && b && admin);
  const std::string a_prefix = store::UserBackupPrefix("token:" + a->id);
  const std::string b_prefix = store::UserBackupPrefix("token:" + b->id);
  ASSERT_NE(a_prefix, b_prefix);
  auto held = [&](const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& n : Backups()) {
      if (n.starts_with(prefix)) names.push_back(n);
    }
    return names;
  };
  ASSERT_NO_FATAL_FAILURE(PostBackup("", b->secret, true));
  const std::vector<std::string> bs = held(b_prefix);
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(PostBackup("", a->secret, true)) << i;
  EXPECT_EQ(held(a_prefix).size(), 3u);
  EXPECT_EQ(held(b_prefix), bs);

  // Room for two copies and a half: the oldest of a's own go to fit the new one.
  const uint64_t copy = sfs::file_size(Folder() + "/" + held(a_prefix).back());
  store::SetPartyDiskBound(copy * 5 / 2);
  struct Reset {
    ~Reset() { store::SetPartyDiskBound(0); }
  } reset;
  ASSERT_NO_FATAL_FAILURE(PostBackup("", a->secret, true));
  EXPECT_EQ(held(a_prefix).size(), 2u);
  EXPECT_EQ(held(b_prefix), bs);

  // Less than one copy: refused before copying, nothing of anyone's goes.
  store::SetPartyDiskBound(copy / 2);
  const std::vector<std::string> before = Backups();
  net::Request r = MakeRequest("POST", "/backup");
  WithBearer(r, a->secret);
  RecordingWriter w = Serve(handler(), r);
  EXPECT_EQ(w.status(), 507) << w.body();
  EXPECT_NE(w.body().find(store::kPartyBoundText), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("per party"), std::string::npos) << w.body();
  EXPECT_EQ(Backups(), before);

  // An administrator's backups are not bound.
  ASSERT_NO_FATAL_FAILURE(PostBackup("", admin->secret));
  EXPECT_EQ(Backups().size(), before.size() + 1);
}

TEST_F(BackupTest, WithoutAuthenticationAnyoneMayPruneBelowTheDefault) {
  server().SetBackups(Folder(), 3);
  SeedOldBackups(5);
  PostBackup("?keep=1");
  EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(BackupTest, AFolderThatCannotBeMadeAnswers500) {
  std::ofstream(Folder()) << "not a folder";
  RecordingWriter w = Call("POST", "/backup");
  EXPECT_EQ(w.status(), 500);
  EXPECT_TRUE(w.body().starts_with("backup dir: ")) << w.body();
  // The server's folders are the log's business.
  EXPECT_EQ(w.body().find(dir()), std::string::npos) << w.body();
}

// A user posting backup after backup, asking to keep all or nothing, never grows the folder past
// the retention count.
TEST_F(BackupTest, BackToBackBackupsOfAUserKeepPruning) {
  server().SetAuth(true);
  auto user = st().CreateToken("dev", "user", "");
  ASSERT_TRUE(user);
  server().SetBackups(Folder(), 3);
  for (std::string query : {"", "?keep=0", "?keep=-1", "?keep=0", "?keep=1", "?keep=0"}) {
    ASSERT_NO_FATAL_FAILURE(PostBackup(query, user->secret, true)) << query;
    EXPECT_LE(Backups().size(), 3u) << query;
  }
  EXPECT_EQ(Backups().size(), 3u);
}

// Once the database file is deleted under the running coordinator, writes answer 503, but the
// open database can still be saved: the backup holds its rows, and the log says it was saved and
// how to put it back.
TEST_F(BackupTest, TheOpenDatabaseIsSavedAfterItsFileWasDeleted) {
  ASSERT_TRUE(st().SetFact("p", "kept", "yes"));
  for (const char* end : {"", "-wal", "-shm"}) sfs::remove(dir() + "/ludra.db" + end);
  ASSERT_TRUE(ludra::testing::WaitUntil(
      [&] {
        return Serve(handler(), MakeRequest("POST", "/projects", R"({"name":"x"})")).status() ==
               503;
      },
      std::chrono::seconds(30)));
  ludra::testing::LogLines logs;
  ASSERT_NO_FATAL_FAILURE(PostBackup(""));
  ASSERT_EQ(Backups().size(), 1u);
  auto saved = store::Store::Open(Folder() + "/" + Backups()[0]);
  ASSERT_TRUE(saved) << saved.error();
  auto fact = (*saved)->GetFact("p", "kept");
  ASSERT_TRUE(fact) << fact.error();
  EXPECT_EQ(*fact, "yes");
  EXPECT_TRUE((*saved)->Close());
  bool told = false;
  for (const std::string& line : logs.lines()) {
    told = told || (line.find("the open database was saved") != std::string::npos &&
                    line.find("copy the backup over") != std::string::npos);
  }
  EXPECT_TRUE(told);
  EXPECT_FALSE(sfs::exists(dir() + "/ludra.db"));
}

// One backup of a database at a time: another asked for meanwhile answers 429 and when to come
// back.
TEST_F(BackupTest, ABackupWhileOneRunsAnswers429) {
  {
    auto running = st().BackupRunningForTest();
    RecordingWriter w = Call("POST", "/backup");
    EXPECT_EQ(w.status(), 429) << w.body();
    EXPECT_FALSE(w.header("Retry-After").empty());
  }
  PostBackup("");
  EXPECT_EQ(Backups().size(), 1u);
}

// A user's backups one after another never turn an administrator's away: each waits its turn
// behind the copy running (an administrator's ahead of users', as places rank them). A user's run
// of backups has its bound, then a clear refusal with when to come back.
TEST_F(BackupTest, AUsersBackupLoopLeavesAnAdministratorsBackupItsTurn) {
  server().SetAuth(true);
  server().SetBackups(Folder(), 3);
  auto user = st().CreateToken("dev", "user", "");
  auto admin = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(user && admin);
  // Built once here: the threads below share it.
  const HandlerFn& served = handler();
  auto post = [&](const std::string& token) {
    net::Request r = MakeRequest("POST", "/backup");
    WithBearer(r, token);
    return Serve(served, r);
  };
  std::vector<RecordingWriter> users;
  std::jthread loop([&] {
    for (int i = 0; i < 40; ++i) users.push_back(post(user->secret));
  });
  for (int i = 0; i < 5; ++i) {
    RecordingWriter w = post(admin->secret);
    EXPECT_EQ(w.status(), 200) << w.body();
  }
  loop.join();
  ASSERT_EQ(users.size(), 40u);
  for (size_t i = 0; i < users.size(); ++i) {
    if (i < 32) {
      EXPECT_EQ(users[i].status(), 200) << i << ": " << users[i].body();
      continue;
    }
    EXPECT_EQ(users[i].status(), 429) << i;
    EXPECT_TRUE(users[i].body().starts_with("backup limit: ")) << users[i].body();
    EXPECT_FALSE(users[i].header("Retry-After").empty());
  }
  // Backups asked for while one runs wait for it rather than being turned away.
  auto turn = net::PlaceFor(net::PlaceKind::backup, st().Path());
  net::Place::Claim running = turn->take({"192.0.2.1", "tok:running"});
  ASSERT_NE(running.held, nullptr);
  auto other = st().CreateToken("dev2", "user", "");
  ASSERT_TRUE(other);
  RecordingWriter second, first;
  std::jthread user_waits([&] { second = post(other->secret); });
  ASSERT_TRUE(
      ludra::testing::WaitUntil([&] { return turn->waiting() == 1; }, std::chrono::minutes(2)));
  std::jthread admin_waits([&] { first = post(admin->secret); });
  ASSERT_TRUE(
      ludra::testing::WaitUntil([&] { return turn->waiting() == 2; }, std::chrono::minutes(2)));
  running.held.reset();
  admin_waits.join();
  user_waits.join();
  EXPECT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(second.status(), 200) << second.body();
}

}  // namespace
}  // namespace ludra::api
