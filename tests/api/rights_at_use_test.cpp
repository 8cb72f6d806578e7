// A right is read where it is used: a sign-in that read its account before a change mints no
// session of the old right, a session minted before the change ends with it, and a session's
// token is never above its account as it is when the token is minted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "records/auth.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

constexpr char kPassword[] = "correct horse";

class RightsAtUseTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    server().SetAuth(true);
    auto ops = st().CreateToken("ops", "admin", "");
    ASSERT_TRUE(ops);
    ops_ = ops->secret;
  }

  RecordingWriter AsOps(std::string method, std::string target, std::string body = "") {
    auto r = MakeRequest(std::move(method), std::move(target), std::move(body));
    return Serve(handler(), WithBearer(r, ops_));
  }

  // The account changes an administrator or a provisioning client makes, each ending what the
  // account held.
  struct Change {
    std::string label, method, suffix, body;
    bool scim;
  };
  const std::vector<Change> changes_ = {
      {"disable", "POST", "/disable", R"({"disabled":true})", false},
      {"demote", "POST", "/role", R"({"role":"user"})", false},
      {"delete", "DELETE", "", "", false},
      {"scim deactivate", "PATCH", "",
       R"({"Operations":[{"op":"replace","path":"active","value":false}]})", true},
  };

  void Apply(const Change& c, const std::string& id) {
    auto w = AsOps(c.method, (c.scim ? "/scim/v2/Users/" : "/accounts/") + id + c.suffix, c.body);
    ASSERT_LT(w.status(), 300) << c.label << ": " << w.body();
  }

  // The same change made in the store.
  void ApplyInStore(const Change& c, const std::string& id) {
    Status done = c.method == "DELETE"  ? st().DeleteAccount(id)
                  : c.suffix == "/role" ? st().SetAccountRole(id, "user")
                                        : st().SetAccountDisabled(id, true);
    ASSERT_TRUE(done) << c.label << ": " << done.error().message;
  }

  // Runs change once, at the next mint of a token or session, after whatever the minting request
  // read before.
  void AtNextMint(std::function<void()> change) {
    st().SetBeforeMintForTest([this, change = std::move(change), armed = true]() mutable {
      if (!armed) return;
      armed = false;
      change();
    });
  }

  // Whether anything minted for username still stands as an administrator.
  void ExpectNoAdminLeft(const std::string& username, const std::string& session) {
    auto tokens = st().ListTokens();
    ASSERT_TRUE(tokens);
    for (const records::TokenInfo& t : *tokens) {
      if (t.name == "ops") continue;
      EXPECT_TRUE(t.revoked || t.role != "admin") << t.name << " " << t.role;
    }
    if (session.empty()) return;
    auto p = st().Authenticate(session);
    EXPECT_FALSE(p && p->role == "admin") << username;
    // Nor can it mint a lasting token.
    auto r =
        MakeRequest("POST", "/tokens", R"({"name":"keep-)" + username + R"(","role":"admin"})");
    EXPECT_GE(Serve(handler(), WithBearer(r, session)).status(), 400) << username;
  }

  std::string ops_;
};

// The race a trial found: logins read the account, wait for a place to check the password, and
// the account changes before the session is minted; or the change comes just after the mint.
TEST_F(RightsAtUseTest, ALoginRacingAnAccountChangeLeavesNoSessionOfTheOldRole) {
  int n = 0;
  for (bool during : {true, false}) {
    for (const Change& c : changes_) {
      SCOPED_TRACE(c.label + (during ? " during the login" : " after the login"));
      const std::string name = "boss" + std::to_string(n++);
      auto account = st().CreateAccount(name, kPassword, "", "admin", "");
      ASSERT_TRUE(account);
      if (during) AtNextMint([&] { Apply(c, account->id); });
      auto login = MakeRequest("POST", "/login",
                               R"({"username":")" + name + R"(","password":")" + kPassword + "\"}");
      RecordingWriter w = Serve(handler(), login);
      st().SetBeforeMintForTest(nullptr);
      std::string session;
      if (during) {
        EXPECT_EQ(w.status(), 401) << w.body();
        EXPECT_EQ(w.body(), "invalid username or password\n");
        EXPECT_TRUE(w.header_fields().values("Set-Cookie").empty());
      } else {
        ASSERT_EQ(w.status(), 200) << w.body();
        session = w.json()["token"];
        Apply(c, account->id);
      }
      ExpectNoAdminLeft(name, session);
    }
  }
}

// A session's token is minted from the account as it is at the insert: an administrator demoted
// or disabled while the request waited makes no administrator token.
TEST_F(RightsAtUseTest, ATokenASessionMintsIsNotAboveItsAccountAtTheInsert) {
  int n = 0;
  for (const Change& c : changes_) {
    SCOPED_TRACE(c.label);
    const std::string name = "chief" + std::to_string(n++);
    auto account = st().CreateAccount(name, kPassword, "", "admin", "");
    ASSERT_TRUE(account);
    auto session = st().CreateSessionToken(*account, records::kSessionLifetimeSeconds);
    ASSERT_TRUE(session);
    // The token's insert commits with its audit row, and every write waits its turn behind that
    // commit, so a change cannot land inside it: it lands before, after the session was minted.
    ApplyInStore(c, account->id);
    auto r = MakeRequest("POST", "/tokens", R"({"name":"kept-)" + name + R"(","role":"admin"})");
    RecordingWriter w = Serve(handler(), WithBearer(r, session->secret));
    EXPECT_GE(w.status(), 400) << w.body();
    ExpectNoAdminLeft(name, "");
  }
  // Unchanged, a session mints up to its account's role and no higher.
  auto runner = st().CreateAccount("fleet-lead", kPassword, "", "admin", "");
  ASSERT_TRUE(runner);
  auto session = st().CreateSessionToken(*runner, records::kSessionLifetimeSeconds);
  ASSERT_TRUE(session);
  auto r = MakeRequest("POST", "/tokens", R"({"name":"join","role":"runner"})");
  EXPECT_EQ(Serve(handler(), WithBearer(r, session->secret)).status(), 200);
}

// The store's own rule, for every sign-in path (password, sign-up, OIDC, SAML): an account read
// before a change mints nothing after it.
TEST_F(RightsAtUseTest, ASessionIsMintedOnlyFromTheAccountAsItIsAtTheInsert) {
  struct Case {
    std::string label;
    std::function<Status(const records::Account&)> change;
  };
  const Case cases[] = {
      {"disabled", [&](const records::Account& a) { return st().SetAccountDisabled(a.id, true); }},
      {"demoted", [&](const records::Account& a) { return st().SetAccountRole(a.id, "runner"); }},
      {"deleted", [&](const records::Account& a) { return st().DeleteAccount(a.id); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = st().CreateAccount("read" + std::to_string(n++), kPassword, "", "admin", "");
    ASSERT_TRUE(a);
    ASSERT_TRUE(c.change(*a));
    auto s = st().CreateSessionToken(*a, records::kSessionLifetimeSeconds);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, Errc::forbidden);
  }
  // An inactive provisioned user is inactive from its insert.
  auto w = AsOps("POST", "/scim/v2/Users", R"({"userName":"later","active":false})");
  ASSERT_EQ(w.status(), 201) << w.body();
  auto made = st().AccountByUsername("later");
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE((*made)->disabled);
  EXPECT_FALSE(st().CreateSessionToken(**made, records::kSessionLifetimeSeconds));
}

}  // namespace
}  // namespace ludra::api
