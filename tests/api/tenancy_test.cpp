// Multi-tenant mode: which tenant a host names, the pool of tenant stores, and the tenancy layer.
#include "api/tenancy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api_test_util.h"
#include "base/fs.h"
#include "fakes/fake_clock.h"
#include "support/wait.h"

namespace ludra::api {
namespace {

namespace sfs = std::filesystem;

using ludra::testing::TempDir;
using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

// A setup that holds the making of one tenant until the test lets it go, standing for a store
// whose schema and syncs take long.
class HeldSetup {
 public:
  explicit HeldSetup(std::string held) : held_(std::move(held)) {}

  StorePool::Setup setup() {
    return [this](std::string_view name, store::Store&) -> Status {
      std::unique_lock lock(mu_);
      ++runs_[std::string(name)];
      if (name != held_) return {};
      entered_ = true;
      changed_.notify_all();
      // Bounded only so that a broken pool cannot hang the test run.
      changed_.wait_for(lock, std::chrono::minutes(5), [&] { return released_; });
      return {};
    };
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int Runs(const std::string& name) {
    std::lock_guard lock(mu_);
    return runs_[name];
  }

 private:
  const std::string held_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> runs_;
  bool entered_ = false;
  bool released_ = false;
};

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

TEST(TenantResolverTest, Resolve) {
  struct Case {
    std::string domain;
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"ludra.dev", "t1.ludra.dev:7000", "t1"}, {"ludra.dev", "t1.ludra.dev", "t1"},
      {"ludra.dev", "T1.ludra.dev", "t1"},  // host names ignore case
      {"ludra.dev", "t1.ludra.dev.", "t1"},     {"ludra.dev", "Acme.LUDRA.dev.:7000", "acme"},
      {"Ludra.Dev.", "acme.ludra.dev", "acme"}, {"ludra.dev", "ludra.dev.", "local"},
      {"ludra.dev", "t1.ludra.dev..", "local"}, {"ludra.dev", "a b.ludra.dev", "a b"},
      {"ludra.dev", "a.b.ludra.dev", "a.b"},    {"ludra.dev", "ludra.dev", "local"},
      {"ludra.dev", "t1.other.dev", "local"},   {"ludra.dev", "t1xludra.dev", "local"},
      {"ludra.dev", "[::1]:7000", "local"},     {"ludra.dev", "", "local"},
      {"ludra.dev", "..ludra.dev", "."},        {"", "t1.ludra.dev", "local"},
  };
  for (const Case& c : cases) {
    TenantResolver res(true, c.domain);
    net::Request r = MakeRequest("GET", "/");
    if (!c.host.empty()) r.headers().add("Host", c.host);
    EXPECT_EQ(res.Resolve(r), c.want) << c.domain << " " << c.host;
  }
  TenantResolver single(false, "ludra.dev");
  net::Request r = MakeRequest("GET", "/", "", {{"Host", "t1.ludra.dev"}});
  EXPECT_EQ(single.Resolve(r), "local");
}

TEST(TenantNameTest, OnlyLowerCaseHostLabels) {
  const std::string long255(255, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"t1", true},
      {"local", true},
      {"my-team-7", true},
      {"a.b", true},
      {"a-.b-c.9", true},
      {long255, true},
      {long255 + "a", false},
      {"My-Team-7", false},
      {"Acme", false},
      {"caf\xc3\xa9", false},
      {"a b", false},
      {"a\\b", false},
      {"a%2fb", false},
      {"a_b", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"...", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidTenantName(c.name), c.ok) << c.name;
}

class StorePoolTest : public ::testing::Test {
 protected:
  TempDir root_;
};

TEST_F(StorePoolTest, OpensATenantFolderWithItsFiles) {
  StorePool pool(root_.path());
  auto s = pool.Get("t1");
  ASSERT_TRUE(s) << s.error();
  const std::string dir = root_.path() + "/t1";
  EXPECT_TRUE(sfs::is_regular_file(dir + "/ludra.db"));
  EXPECT_TRUE(sfs::is_directory(dir + "/blobs"));
  EXPECT_EQ(sfs::file_size(dir + "/secret.key"), 32u);
  EXPECT_EQ((*s)->BlobDir(), dir + "/blobs");
  auto again = pool.Get("t1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);  // one open store per tenant
  EXPECT_EQ(pool.Peek("t1"), *s);
  EXPECT_EQ(pool.Peek("t2"), nullptr);
  EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"t1"});
}

TEST_F(StorePoolTest, RefusedNamesCreateNothing) {
  StorePool pool(root_.path() + "/tenants");
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string(256, 'x')}) {
    auto s = pool.Get(name);
    EXPECT_FALSE(s) << name;
  }
  EXPECT_FALSE(sfs::exists(root_.path() + "/tenants"));
  EXPECT_TRUE(Entries(root_.path()).empty());
  EXPECT_EQ(pool.OpenCountForTest(), 0u);
}

TEST_F(StorePoolTest, LeastRecentlyUsedIsClosedAndReopensWithItsData) {
  StorePool pool(root_.path(), 2);
  auto a = pool.Get("a");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE((*a)->SetSetting("k", "kept"));
  ASSERT_TRUE(pool.Get("b"));
  ASSERT_TRUE(pool.Get("a"));  // a is now the most recently used
  ASSERT_TRUE(pool.Get("c"));  // closes b
  EXPECT_EQ(pool.OpenCountForTest(), 2u);
  EXPECT_EQ(pool.Peek("b"), nullptr);
  EXPECT_EQ(pool.Peek("a"), *a);

  StoreRef held = pool.Peek("c");
  ASSERT_TRUE(pool.Get("b"));  // reopens b, closes a
  EXPECT_EQ(pool.Peek("a"), nullptr);
  // A request still holding a has a valid object whose calls now fail.
  EXPECT_FALSE((*a)->GetSetting("k"));
  auto reopened = pool.Get("a");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_NE(*reopened, *a);
  auto v = (*reopened)->GetSetting("k");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->value_or(""), "kept");
  EXPECT_TRUE(held);
}

// The walk over the open stores holds no lock while it visits: another tenant's request made
// meanwhile goes on, and a store it closes before its turn is passed over, not opened again; so is
// a tenant on trial until it is kept.
TEST_F(StorePoolTest, ForEachOpenVisitsWithoutTheLockAndPassesOverClosedStores) {
  StorePool pool(root_.path(), 4);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(pool.Get(name));
  bool pending = false;
  ASSERT_TRUE(pool.GetOnTrial("t", pending));
  ASSERT_TRUE(pending);
  // The names visited; each store visited is the one the pool holds open for its name.
  auto walk = [&](const std::function<void(std::string_view)>& during) {
    std::vector<std::pair<std::string, store::Store*>> visits;
    pool.ForEachOpen([&](std::string_view name, store::Store& s) {
      visits.emplace_back(name, &s);
      if (during) during(name);
    });
    std::vector<std::string> names;
    for (const auto& [name, s] : visits) {
      EXPECT_EQ(pool.Peek(name).get(), s) << name;
      names.push_back(name);
    }
    return names;
  };
  std::thread request;
  std::atomic<bool> answered{false};
  bool made = false;
  auto first = walk([&](std::string_view name) {
    if (name != "a") return;
    // "a" used again, then a new tenant closes the least recently used: "b".
    request = std::thread([&] {
      made = pool.Get("a") && pool.Get("d");
      answered = true;
    });
    EXPECT_TRUE(
        ludra::testing::WaitUntil([&] { return answered.load(); }, std::chrono::seconds(60)))
        << "a request waited for the walk";
  });
  request.join();
  EXPECT_TRUE(made);
  EXPECT_EQ(first, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(pool.Peek("b"), nullptr);
  EXPECT_EQ(pool.OpenCountForTest(), 4u);
  pool.Settle("t", true);
  EXPECT_EQ(walk(nullptr), (std::vector<std::string>{"c", "t", "a", "d"}));
}

TEST_F(StorePoolTest, SetupRunsOncePerOpenAndItsFailureKeepsNothing) {
  StorePool pool(root_.path());
  int runs = 0;
  bool refuse = true;
  pool.SetSetup([&](std::string_view name, store::Store& s) -> Status {
    ++runs;
    EXPECT_EQ(name, "t1");
    if (refuse) return fail(Errc::other, "setup refused");
    return s.SetSetting("seen", "yes");
  });
  EXPECT_FALSE(pool.Get("t1"));
  EXPECT_EQ(pool.OpenCountForTest(), 0u);
  refuse = false;
  auto s = pool.Get("t1");  // tried again afresh
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(pool.Get("t1"));
  EXPECT_EQ(runs, 2);
  auto v = (*s)->GetSetting("seen");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value_or(""), "yes");
}

// A tenant being made holds up no other tenant, and requests racing for it make it once.
TEST_F(StorePoolTest, ATenantBeingMadeHoldsUpNoOtherAndIsMadeOnce) {
  StorePool pool(root_.path());
  HeldSetup held("slow");
  pool.SetSetup(held.setup());
  ASSERT_TRUE(pool.Get("open"));
  Result<StoreRef> first = fail(Errc::other, "not run");
  Result<StoreRef> second = fail(Errc::other, "not run");
  std::thread a([&] { first = pool.Get("slow"); });
  ASSERT_TRUE(held.WaitEntered());
  std::thread b([&] { second = pool.Get("slow"); });
  // Meanwhile an open tenant, a new one and the pool's own questions are all answered.
  EXPECT_TRUE(pool.Get("open"));
  EXPECT_TRUE(pool.Get("fresh"));
  EXPECT_EQ(pool.Peek("slow"), nullptr);
  held.Release();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(held.Runs("slow"), 1);
  EXPECT_FALSE(sfs::exists(root_.path() + "/slow/" + std::string(StorePool::kIncompleteMark)));
}

// A tenant on trial is made, then kept or removed whole; a removed one can be made again.
TEST_F(StorePoolTest, ATenantOnTrialIsKeptOrRemovedWhole) {
  StorePool pool(root_.path(), StorePool::kMaxOpen, 1);
  bool pending = false;
  auto s = pool.GetOnTrial("t1", pending);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(pending);
  pool.Settle("t1", false);
  EXPECT_TRUE(Entries(root_.path()).empty());
  EXPECT_EQ(pool.OpenCountForTest(), 0u);
  EXPECT_FALSE(pool.GetExisting("t1"));

  // The removed tenant gave its place in the bound back.
  s = pool.GetOnTrial("t2", pending);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(pending);
  pool.Settle("t2", true);
  auto again = pool.GetOnTrial("t2", pending);
  ASSERT_TRUE(again);
  EXPECT_FALSE(pending);  // it exists now
  EXPECT_EQ(*again, *s);
  pool.Settle("t2", false);  // not on trial: nothing happens
  EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"t2"});
}

bool Marked(const std::string& dir) {
  return sfs::exists(dir + "/" + std::string(StorePool::kIncompleteMark));
}

// A tenant on trial is marked on disk until its trial ends. When the process dies meanwhile (a
// second pool over the same root stands for the restarted coordinator), the next start removes it
// and its name can be made afresh; tenants made whole stay.
TEST_F(StorePoolTest, ATenantCutShortByACrashIsGoneAfterRestart) {
  const std::string root = root_.path();
  {
    StorePool before(root);
    ASSERT_TRUE(before.Get("plain"));
    EXPECT_FALSE(Marked(root + "/plain"));
    bool pending = false;
    auto kept = before.GetOnTrial("kept", pending);
    ASSERT_TRUE(kept && pending);
    ASSERT_TRUE((*kept)->CreateAccount("ann", "long enough", "", "user", ""));
    before.Settle("kept", true);
    EXPECT_FALSE(Marked(root + "/kept"));

    auto cut = before.GetOnTrial("cut", pending);
    ASSERT_TRUE(cut && pending);
    EXPECT_TRUE(Marked(root + "/cut"));
    ASSERT_TRUE((*cut)->CreateAccount("bob", "long enough", "", "user", ""));
    // The process dies here: the trial never settles.
  }
  ASSERT_TRUE(fs::make_dirs(root + "/empty", 0755));  // cut before its mark was written

  StorePool after(root);
  after.Recover();
  EXPECT_EQ(Entries(root).size(), 2u);
  EXPECT_TRUE(sfs::exists(root + "/plain/ludra.db"));
  EXPECT_TRUE(sfs::exists(root + "/kept/ludra.db"));
  EXPECT_FALSE(after.GetExisting("cut"));
  auto kept = after.GetExisting("kept");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE((*kept)->VerifyLogin("ann", "long enough"));

  // The name is free again: a new sign-up makes a new, empty tenant.
  bool pending = false;
  auto again = after.GetOnTrial("cut", pending);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(pending);
  EXPECT_FALSE((*again)->VerifyLogin("bob", "long enough"));
  ASSERT_TRUE((*again)->CreateAccount("bob", "long enough", "", "user", ""));
  after.Settle("cut", true);
  EXPECT_FALSE(Marked(root + "/cut"));
}

// Without a restart too, a folder still marked (a removal that failed midway) is no tenant: the
// next request for the name makes it afresh.
TEST_F(StorePoolTest, AMarkedFolderIsMadeAfresh) {
  ASSERT_TRUE(fs::make_dirs(root_.path() + "/t1/blobs", 0755));
  ASSERT_TRUE(fs::write_file(root_.path() + "/t1/secret.key", "short", 0600));
  ASSERT_TRUE(
      fs::write_file(root_.path() + "/t1/" + std::string(StorePool::kIncompleteMark), "", 0600));
  StorePool pool(root_.path());
  EXPECT_FALSE(pool.GetExisting("t1"));
  EXPECT_FALSE(sfs::exists(root_.path() + "/t1"));
  auto s = pool.Get("t1");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(sfs::file_size(root_.path() + "/t1/secret.key"), 32u);
  EXPECT_FALSE(Marked(root_.path() + "/t1"));
}

// Start-up removes each tenant's unfinished backups, gives a folder named in capitals (or with a
// trailing dot) its lower-case name when that name is free, and deletes nothing else.
TEST_F(StorePoolTest, RecoverySweepsBackupsAndRenamesFoldedFolders) {
  const std::string root = root_.path();
  for (const std::string d : {"t1/backups", "Acme", "Bee", "bee", "A B", "Dot.", "x/y"}) {
    ASSERT_TRUE(fs::make_dirs(root + "/" + d, 0755)) << d;
  }
  for (const std::string f :
       {"t1/backups/ludra-1-00000000000000aa.db.tmp",
        "t1/backups/ludra-1-00000000000000aa.db.tmp-journal", "t1/backups/ludra-2-bb.db",
        "Acme/ludra.db", "Bee/ludra.db", "bee/ludra.db", "A B/ludra.db", "Dot./ludra.db"}) {
    ASSERT_TRUE(fs::write_file(root + "/" + f, "x", 0644)) << f;
  }
  StorePool pool(root);
  pool.Recover();
  std::vector<std::string> got = Entries(root);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A B", "Bee", "acme", "bee", "dot", "t1", "x"}));
  EXPECT_EQ(Entries(root + "/t1/backups"), std::vector<std::string>{"ludra-2-bb.db"});
  EXPECT_TRUE(sfs::exists(root + "/acme/ludra.db"));
  EXPECT_TRUE(sfs::exists(root + "/x/y"));
}

// The whole chain in multi-tenant mode under the base domain "ludra.dev".
class TenancyLayerTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tenants_ = dir() + "/tenants";
    pool_ = StorePool::NewMultiPool(tenants_);
    server().SetTenancy(pool_, TenantResolver::NewMultiResolver("ludra.dev"));
    server().SetSharedHost(true);
  }

  RecordingWriter At(std::string host, std::string method, std::string target,
                     std::string body = {}, std::string_view token = {}) {
    net::Request r = MakeRequest(std::move(method), std::move(target), std::move(body));
    if (!host.empty()) r.headers().add("Host", host);
    if (!token.empty()) WithBearer(r, token);
    return Serve(handler(), r);
  }

  std::string tenants_;
  std::shared_ptr<StorePool> pool_;
};

TEST_F(TenancyLayerTest, EachTenantHasItsOwnDatabase) {
  ASSERT_EQ(At("t1.ludra.dev:7000", "POST", "/tokens", R"({"name":"a","role":"user"})").status(),
            200);
  RecordingWriter t1 = At("t1.ludra.dev", "GET", "/tokens");
  RecordingWriter t2 = At("t2.ludra.dev", "GET", "/tokens");
  RecordingWriter local = At("example.org", "GET", "/tokens");
  EXPECT_EQ(t1.json().size(), 1u) << t1.body();
  EXPECT_EQ(t2.body(), "[]\n");
  EXPECT_EQ(local.body(), "[]\n");
  auto main_tokens = st().ListTokens();
  ASSERT_TRUE(main_tokens);
  EXPECT_TRUE(main_tokens->empty());  // "local" is a tenant, not the main store
  for (std::string t : {"t1", "t2", "local"}) {
    EXPECT_TRUE(sfs::exists(tenants_ + "/" + t + "/ludra.db")) << t;
  }
  // Each tenant keeps its own audit log.
  auto audit = pool_->Peek("t1")->QueryAudit({});
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->size(), 1u);
}

TEST_F(TenancyLayerTest, HostileHostsAnswer503AndTouchNoDisk) {
  const std::vector<std::string> hosts = {"..ludra.dev",
                                          ".ludra.dev",
                                          "a/b.ludra.dev",
                                          "../../etc.ludra.dev",
                                          std::string(256, 'x') + ".ludra.dev",
                                          std::string("a\0b.ludra.dev", 13)};
  for (const std::string& host : hosts) {
    RecordingWriter w = At(host, "POST", "/tokens", R"({"name":"a","role":"admin"})");
    EXPECT_EQ(w.status(), 503) << host;
    EXPECT_EQ(w.body(), "tenant unavailable\n") << host;
    // Health passes tenancy like every request.
    EXPECT_EQ(At(host, "GET", "/healthz").status(), 503) << host;
  }
  EXPECT_FALSE(sfs::exists(tenants_));
  for (const std::string& e : Entries(dir())) {
    EXPECT_TRUE(e.starts_with("ludra.db")) << e << " beside the main database";
  }
  auto audit = st().QueryAudit({});
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->empty());
}

// Host names ignore case and may end in the root's dot; a tenant name that is not dot-separated
// labels of letters, digits and hyphens is refused, and nothing is made for it.
TEST_F(TenancyLayerTest, HostsAreComparedInNormalFormAndOddNamesRefused) {
  ASSERT_EQ(At("Acme.ludra.dev", "POST", "/tokens", R"({"name":"a","role":"user"})").status(), 200);
  for (const std::string host :
       {"acme.ludra.dev", "ACME.Ludra.Dev", "acme.ludra.dev.", "acme.ludra.dev.:7000"}) {
    RecordingWriter w = At(host, "GET", "/tokens");
    EXPECT_EQ(w.status(), 200) << host;
    EXPECT_EQ(w.json().size(), 1u) << host << ": " << w.body();
  }
  for (const std::string host : {"a b.ludra.dev", "a\\b.ludra.dev", "a%2fb.ludra.dev",
                                 "a_b.ludra.dev", "a..b.ludra.dev", "caf\xc3\xa9.ludra.dev"}) {
    RecordingWriter w = At(host, "POST", "/tokens", R"({"name":"a","role":"user"})");
    EXPECT_EQ(w.status(), 503) << host;
    EXPECT_EQ(w.body(), "tenant unavailable\n") << host;
  }
  EXPECT_EQ(Entries(tenants_), std::vector<std::string>{"acme"});
}

// A sign-up that made its tenant leaves it whole on disk before it is answered.
TEST_F(TenancyLayerTest, AnsweredSignupLeavesItsTenantUnmarked) {
  server().SetAuth(true);
  server().SetAllowSignup(true);
  RecordingWriter ok =
      At("t1.ludra.dev", "POST", "/signup", R"({"username":"ann","password":"long enough"})");
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_FALSE(Marked(tenants_ + "/t1"));
  EXPECT_TRUE(sfs::exists(tenants_ + "/t1/ludra.db"));
}

TEST_F(TenancyLayerTest, DottedNamesAreTenantsOfTheirOwn) {
  ASSERT_EQ(At("a.b.ludra.dev", "POST", "/tokens", R"({"name":"a","role":"user"})").status(), 200);
  EXPECT_TRUE(sfs::exists(tenants_ + "/a.b/ludra.db"));
  EXPECT_EQ(At("b.ludra.dev", "GET", "/tokens").body(), "[]\n");
}

// With authentication on, no refused request brings a tenant into being: only an allowed sign-up
// may create one.
TEST_F(TenancyLayerTest, WithAuthOnlyAnAllowedSignupCreatesATenant) {
  server().SetAuth(true);
  struct Case {
    std::string method, target, token;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/tokens", "", 401, "unauthorized: bearer token required\n"},
      {"GET", "/tokens", "tok_" + std::string(64, 'a'), 401, "unauthorized: invalid token\n"},
      {"POST", "/tasks", "", 401, "unauthorized: bearer token required\n"},
      {"GET", "/healthz", "", 503, "tenant unavailable\n"},
      {"POST", "/login", "", 503, "tenant unavailable\n"},
      {"POST", "/signup", "", 503, "tenant unavailable\n"},  // sign-up is off
  };
  for (const Case& c : cases) {
    RecordingWriter w = At("new.ludra.dev", c.method, c.target, "{}", c.token);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
  }
  EXPECT_FALSE(sfs::exists(tenants_));
  EXPECT_EQ(pool_->OpenCountForTest(), 0u);

  // A tenant that exists is served as before.
  ASSERT_TRUE(pool_->Get("t1"));
  EXPECT_EQ(At("t1.ludra.dev", "GET", "/healthz").status(), 200);

  server().SetAllowSignup(true);
  At("new.ludra.dev", "POST", "/signup", R"({"username":"ann","password":"pw-pw-pw-pw"})");
  EXPECT_TRUE(sfs::exists(tenants_ + "/new/ludra.db"));
}

// A refused sign-up leaves no tenant behind, whether the body is refused before the tenant would
// be made or the store refuses the account after; a tenant that was there before stays.
TEST_F(TenancyLayerTest, RefusedSignupsLeaveNoTenant) {
  server().SetAuth(true);
  server().SetAllowSignup(true);
  ASSERT_TRUE(pool_->Get("old"));
  ASSERT_TRUE(pool_->Get("old").value()->CreateAccount("ann", "long enough", "", "user", ""));
  struct Case {
    std::string host, body, answer;  // the answer's start
  };
  const Case cases[] = {
      {"t1.ludra.dev", "[", ""},
      {"t2.ludra.dev", R"({"username":"ann","password":"short"})",
       "password must be at least 8 characters"},
      {"t3.ludra.dev", R"({"username":" ","password":"long enough"})", "username is required"},
      // Only hashing finds this one, after the tenant was made.
      {"t4.ludra.dev", R"({"username":"ann","password":")" + std::string(73, 'x') + R"("})",
       "hash password: "},
      {"old.ludra.dev", R"({"username":"ANN","password":"long enough"})",
       "username \"ann\" is taken"},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      RecordingWriter w = At(c.host, "POST", "/signup", c.body);
      EXPECT_EQ(w.status(), 400) << c.host << ": " << w.body();
      EXPECT_TRUE(w.body().starts_with(c.answer)) << c.host << ": " << w.body();
    }
  }
  EXPECT_EQ(Entries(tenants_), std::vector<std::string>{"old"});
  EXPECT_EQ(pool_->OpenCountForTest(), 1u);
  EXPECT_EQ(At("old.ludra.dev", "POST", "/login", R"({"username":"ann","password":"long enough"})")
                .status(),
            200);

  // The next good sign-up makes the tenant, and it stays.
  RecordingWriter ok =
      At("t4.ludra.dev", "POST", "/signup", R"({"username":"ann","password":"long enough"})");
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_TRUE(sfs::exists(tenants_ + "/t4/ludra.db"));
  EXPECT_EQ(At("t4.ludra.dev", "GET", "/tasks", "", ok.json()["token"].get<std::string>()).status(),
            200);
}

TEST_F(TenancyLayerTest, NewTenantsPastTheBoundAnswer503) {
  pool_ = std::make_shared<StorePool>(tenants_, StorePool::kMaxOpen, 2);
  server().SetTenancy(pool_, TenantResolver::NewMultiResolver("ludra.dev"));
  ASSERT_TRUE(fs::make_dirs(tenants_ + "/old", 0755));  // tenants on disk count
  EXPECT_EQ(At("t1.ludra.dev", "GET", "/healthz").status(), 200);
  RecordingWriter w = At("t2.ludra.dev", "GET", "/healthz");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "tenant unavailable\n");
  EXPECT_FALSE(sfs::exists(tenants_ + "/t2"));
  // Tenants that exist are still served.
  EXPECT_EQ(At("t1.ludra.dev", "GET", "/healthz").status(), 200);
  EXPECT_EQ(At("old.ludra.dev", "GET", "/healthz").status(), 200);
}

// One party outnumbering the tenant pool with a slow new tenant leaves another tenant's request
// served.
TEST_F(TenancyLayerTest, ASlowNewTenantLeavesOtherTenantsServed) {
  HeldSetup held("slow");
  pool_->SetSetup(held.setup());
  ASSERT_EQ(At("t1.ludra.dev", "POST", "/tokens", R"({"name":"a","role":"user"})").status(), 200);
  std::vector<std::thread> crowd;
  std::vector<int> statuses(8, 0);
  for (size_t i = 0; i < statuses.size(); ++i) {
    crowd.emplace_back([&, i] { statuses[i] = At("slow.ludra.dev", "GET", "/tokens").status(); });
  }
  ASSERT_TRUE(held.WaitEntered());
  RecordingWriter w = At("t1.ludra.dev", "GET", "/tokens");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.json().size(), 1u) << w.body();
  held.Release();
  for (auto& t : crowd) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(held.Runs("slow"), 1);
}

// With a rate limit set, one address makes a few new tenants, then one every 20 s; other
// addresses, and tenants that exist, are not held back.
TEST_F(TenancyLayerTest, NewTenantsAreLimitedPerAddress) {
  fakes::FakeClock clock;
  server().SetClockForTest(clock);
  server().SetRateLimit(100000);  // requests themselves pass
  auto from = [&](std::string ip, std::string host) {
    net::Request r = MakeRequest("GET", "/tokens");
    r.set_remote(std::move(ip), 5000);
    r.headers().add("Host", host + ".ludra.dev");
    return Serve(handler(), r);
  };
  for (int i = 0; i < static_cast<int>(kNewTenantsBurst); ++i) {
    ASSERT_EQ(from("203.0.113.5", "n" + std::to_string(i)).status(), 200) << i;
  }
  RecordingWriter w = from("203.0.113.5", "late");
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "rate limit exceeded\n");
  EXPECT_EQ(w.header("Retry-After"), "20");
  EXPECT_FALSE(sfs::exists(tenants_ + "/late"));
  EXPECT_EQ(from("203.0.113.5", "n0").status(), 200);      // a tenant that exists
  EXPECT_EQ(from("198.51.100.9", "other").status(), 200);  // another address
  // Through a proxy on this machine, the address it names is the one counted.
  net::Request proxied = MakeRequest("GET", "/tokens");
  proxied.headers().add("Host", "late.ludra.dev");
  proxied.headers().add("X-Forwarded-For", "203.0.113.5");
  EXPECT_EQ(Serve(handler(), proxied).status(), 429);
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(from("203.0.113.5", "late").status(), 200);
  // A sign-up that would make its tenant is counted the same way.
  server().SetAllowSignup(true);
  net::Request signup =
      MakeRequest("POST", "/signup", R"({"username":"ann","password":"long enough"})");
  signup.set_remote("203.0.113.5", 5000);
  signup.headers().add("Host", "signed.ludra.dev");
  RecordingWriter refused = Serve(handler(), signup);
  EXPECT_EQ(refused.status(), 429) << refused.body();
  EXPECT_FALSE(sfs::exists(tenants_ + "/signed"));
}

TEST_F(TenancyLayerTest, EmptyHostGoesToLocal) {
  EXPECT_EQ(At("", "GET", "/healthz").status(), 200);
  EXPECT_TRUE(sfs::exists(tenants_ + "/local/ludra.db"));
}

TEST_F(TenancyLayerTest, UnopenableTenantAnswers503) {
  // A file where the tenant's folder would go.
  ASSERT_TRUE(fs::make_dirs(tenants_, 0755));
  ASSERT_TRUE(fs::write_file(tenants_ + "/t1", "x", 0644));
  RecordingWriter w = At("t1.ludra.dev", "GET", "/healthz");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "tenant unavailable\n");
}

TEST_F(TenancyLayerTest, TokenOfOneTenantIsRefusedByAnother) {
  server().SetAuth(true);
  auto t1 = pool_->Get("t1");
  ASSERT_TRUE(t1) << t1.error();
  auto tok = (*t1)->CreateToken("ops", "admin", "");
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(At("t1.ludra.dev", "GET", "/tokens", "", tok->secret).status(), 200);
  RecordingWriter w = At("t2.ludra.dev", "GET", "/tokens", "", tok->secret);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "unauthorized: invalid token\n");
}

TEST_F(TenancyLayerTest, RateBucketsOfTenantTokens) {
  server().SetRateLimit(1);  // 20 a bucket, one more a minute
  auto t1 = pool_->Get("t1");
  ASSERT_TRUE(t1) << t1.error();
  auto tok = (*t1)->CreateToken("ops", "user", "");
  ASSERT_TRUE(tok) << tok.error();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(At("t1.ludra.dev", "GET", "/x", "", tok->secret).status(), 404) << i;
  }
  EXPECT_EQ(At("t1.ludra.dev", "GET", "/x", "", tok->secret).status(), 429);
  // The address still has its own bucket; presenting the token at another tenant, where it is
  // not valid, draws on that one, never on a fresh bucket.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(At("t2.ludra.dev", "GET", "/x", "", tok->secret).status(), 404) << i;
  }
  EXPECT_EQ(At("t2.ludra.dev", "GET", "/x", "", tok->secret).status(), 429);
  EXPECT_EQ(At("t3.ludra.dev", "GET", "/x").status(), 429);
}

TEST_F(TenancyLayerTest, SingleModeIgnoresHosts) {
  server().SetTenancy(pool_, std::make_shared<TenantResolver>(false, "ludra.dev"));
  EXPECT_EQ(At("t1.ludra.dev", "POST", "/tokens", R"({"name":"a","role":"user"})").status(), 200);
  auto main_tokens = st().ListTokens();
  ASSERT_TRUE(main_tokens);
  EXPECT_EQ(main_tokens->size(), 1u);
  EXPECT_FALSE(sfs::exists(tenants_));
}

// A visitor of a tenant that has no database yet reaches the sign-in form, with sign-up when it
// is allowed, even with a token no tenant holds; nothing is created by looking.
TEST_F(TenancyLayerTest, NewTenantVisitorReachesTheSignInForm) {
  server().SetAuth(true);
  server().SetAllowSignup(true);
  for (const char* path : {"/my", "/app"}) {
    SCOPED_TRACE(path);
    RecordingWriter w = At("fresh.ludra.dev", "GET", path, "", "tok_" + std::string(64, 'a'));
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_NE(w.body().find(">Sign in</button>"), std::string::npos);
    EXPECT_NE(w.body().find("Create account &amp; sign in"), std::string::npos);
  }
  EXPECT_FALSE(sfs::exists(tenants_));
  EXPECT_EQ(pool_->OpenCountForTest(), 0u);
}

}  // namespace
}  // namespace ludra::api
