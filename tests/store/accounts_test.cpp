#include <gtest/gtest.h>

#include <string>

#include "store/core_fixture.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;

class AccountsTest : public CoreStoreTest {
 protected:
  Account create(const std::string& username, const std::string& role = "user",
                 const std::string& password = "password1") {
    auto a = s().CreateAccount(username, password, "Display " + username, role, "web");
    EXPECT_TRUE(a) << a.error();
    return a ? *a : Account{};
  }

  std::string session(const Account& a) {
    auto tok = s().CreateSessionToken(a, kSessionLifetimeSeconds);
    EXPECT_TRUE(tok) << tok.error();
    return tok ? tok->secret : "";
  }
};

TEST_F(AccountsTest, CreateNormalisesAndStoresABcryptHash) {
  auto a = s().CreateAccount("  Alice\u00a0", "password1", " Alice A. ", "", "web");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->username, "alice");
  EXPECT_EQ(a->display_name, " Alice A. ");
  EXPECT_EQ(a->role, "user");
  EXPECT_EQ(a->project, "web");
  EXPECT_FALSE(a->disabled);
  EXPECT_GT(a->created, 0);

  auto got = s().GetAccount(a->id);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(json::encode(**got), json::encode(*a));

  std::string hash;
  ASSERT_TRUE(s().DbForTest().QueryOne("SELECT pass_hash FROM accounts WHERE id = ?", {a->id},
                                       [&](Row& r) -> Status {
                                         hash = ColText(r, 0);
                                         return {};
                                       }));
  EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
  EXPECT_EQ(json::encode(*a).find("$2a$"), std::string::npos);

  auto dup = s().CreateAccount(" ALICE", "password2", "", "user", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), Error::conflict("username \"alice\" is taken"));
}

TEST_F(AccountsTest, CreateRefusals) {
  struct Case {
    std::string username, password, role;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"", "password1", "user", "username is required"},
      {" \t\u3000", "password1", "user", "username is required"},
      {"u1", "1234567", "user", "password must be at least 8 characters"},
      {"u2", "12345678", "user", ""},
      {"u3", "\u00e9\u00e9\u00e9\u00e9", "user", ""},  // four two-byte characters: 8 bytes
      {"u4", std::string(72, 'x'), "user", ""},
      {"u5", std::string(73, 'x'), "user",
       "hash password: bcrypt: password length exceeds 72 bytes"},
      {"u6", std::string("password\0tail", 13), "user",
       "hash password: bcrypt: password contains a NUL byte"},
      {"u7", "password1", "Admin", "invalid role \"Admin\" (want user|runner|admin)"},
      {"u8", "password1", "root", "invalid role \"root\" (want user|runner|admin)"},
      {"u9", "password1", "runner", ""},
  };
  for (const auto& c : cases) {
    auto a = s().CreateAccount(c.username, c.password, "", c.role, "");
    if (c.want.empty()) {
      EXPECT_TRUE(a) << c.username << ": " << a.error();
    } else {
      ASSERT_FALSE(a) << c.username;
      EXPECT_EQ(a.error().message, c.want);
      EXPECT_EQ(a.error().code, Errc::bad_input) << c.username;
    }
  }
  auto n = s().CountAccounts();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4);
}

TEST_F(AccountsTest, VerifyLoginCases) {
  const Account alice = create("alice");
  const Account off = create("off");
  ASSERT_TRUE(s().SetAccountDisabled(off.id, true));
  const std::string p72(72, 'k');
  create("long", "user", p72);

  struct Case {
    std::string username, password;
    bool ok;
  };
  const Case cases[] = {
      {"alice", "password1", true},  {" ALICE ", "password1", true}, {"alice", "password2", false},
      {"alice", "Password1", false}, {"alice", "", false},           {"nobody", "password1", false},
      {"off", "password1", false},                                // disabled, right password
      {"long", p72, true},           {"long", p72 + "k", false},  // never cut back to the stored 72
                                                                  // bytes
  };
  for (const auto& c : cases) {
    auto a = s().VerifyLogin(c.username, c.password);
    if (c.ok) {
      ASSERT_TRUE(a) << c.username << ": " << a.error();
    } else {
      ASSERT_FALSE(a) << c.username << " / " << c.password;
      EXPECT_EQ(a.error(), Error::unauthorized("invalid username or password")) << c.username;
    }
  }
  auto a = s().VerifyLogin("Alice", "password1");
  ASSERT_TRUE(a);
  EXPECT_EQ(json::encode(*a), json::encode(alice));

  ASSERT_TRUE(s().SetAccountDisabled(off.id, false));
  EXPECT_TRUE(s().VerifyLogin("off", "password1"));
}

TEST_F(AccountsTest, RoleChangeEndsSessionsMintedWithTheOldRole) {
  const Account root = create("root", "admin");
  const std::string before = session(root);
  auto api = s().CreateToken("ci", "admin", "");
  ASSERT_TRUE(api);

  ASSERT_TRUE(s().SetAccountRole(root.id, "user"));
  auto p = s().Authenticate(before);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "token revoked");
  EXPECT_TRUE(s().Authenticate(api->secret)) << "API tokens belong to no account";
  auto admins = s().CountAdminTokens();
  ASSERT_TRUE(admins);
  EXPECT_EQ(*admins, 1);

  auto demoted = s().VerifyLogin("root", "password1");
  ASSERT_TRUE(demoted) << demoted.error();
  EXPECT_EQ(demoted->role, "user");
  auto after = s().Authenticate(session(*demoted));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->role, "user");
}

TEST_F(AccountsTest, UpdatesOfMissingAccountsAndBadRoles) {
  const Account a = create("carol");
  struct Case {
    std::string name;
    Status got;
    std::string want;
    Errc code;
  };
  const Case cases[] = {
      {"empty role", s().SetAccountRole(a.id, ""), "invalid role \"\" (want user|runner|admin)",
       Errc::bad_input},
      {"role of missing", s().SetAccountRole("nope", "admin"),
       "set account role \"nope\": " + ErrNotFound().message, Errc::not_found},
      {"disable missing", s().SetAccountDisabled("nope", true),
       "set account disabled \"nope\": " + ErrNotFound().message, Errc::not_found},
      {"delete missing", s().DeleteAccount("nope"),
       "delete account \"nope\": " + ErrNotFound().message, Errc::not_found},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message, c.want) << c.name;
    EXPECT_EQ(c.got.error().code, c.code) << c.name;
  }
  auto still = s().GetAccount(a.id);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->role, "user");
}

TEST_F(AccountsTest, DeleteRevokesSessionsThenRemovesTheRow) {
  const Account dave = create("dave");
  const std::string secret = session(dave);
  ASSERT_TRUE(s().DeleteAccount(dave.id));
  EXPECT_EQ(s().Authenticate(secret).error().message, "token revoked");
  auto got = s().GetAccount(dave.id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(s().VerifyLogin("dave", "password1"));
  EXPECT_TRUE(s().DeleteAccount(dave.id).error().is_not_found());
}

TEST_F(AccountsTest, ListAndLookUp) {
  auto empty = s().ListAccounts();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(json::encode(*empty), "null");

  create("mallory");
  const Account bob = create("Bob");
  create("alice");
  auto list = s().ListAccounts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].username, "alice");
  EXPECT_EQ((*list)[1].username, "bob");
  EXPECT_EQ((*list)[2].username, "mallory");
  EXPECT_EQ(json::encode((*list)[1]), json::encode(bob));
  EXPECT_EQ(json::encode(bob).find("pass"), std::string::npos);

  auto by = s().AccountByUsername("  BOB ");
  ASSERT_TRUE(by) << by.error();
  ASSERT_TRUE(by->has_value());
  EXPECT_EQ((*by)->id, bob.id);
  auto none = s().AccountByUsername("eve");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  auto missing = s().GetAccount("0000000000000000");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
}

// Only the issuer and subject an account was made for find it; an empty subject records nobody.
TEST_F(AccountsTest, SignOnIdentityFindsOnlyTheAccountItMade) {
  const SignOnIdentity who{"https://idp.test", "sub-1"};
  auto made = s().CreateAccount("kim", "password1", "", "", "", who);
  ASSERT_TRUE(made) << made.error();
  create("sub-2");
  auto nobody = s().CreateAccount("lee", "password1", "", "", "", {"https://idp.test", ""});
  ASSERT_TRUE(nobody) << nobody.error();

  auto found = s().AccountBySignOn(who);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, made->id);
  const SignOnIdentity others[] = {
      {"https://other.test", "sub-1"},
      {"https://idp.test", "SUB-1"},
      {"https://idp.test", "sub-2"},
      {"https://idp.test", ""},
      {"", ""},
  };
  for (const SignOnIdentity& o : others) {
    SCOPED_TRACE(o.issuer + " " + o.subject);
    auto none = s().AccountBySignOn(o);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
  }

  // One identity, one account, whatever name a second one would take.
  auto again = s().CreateAccount("kim2", "password1", "", "", "", who);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Errc::conflict);
  EXPECT_EQ(again.error().message, "this sign-on identity has an account already");
}

}  // namespace
}  // namespace ludra::store
