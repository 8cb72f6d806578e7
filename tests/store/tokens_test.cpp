/*
 * Exercises the store's token layer through CoreStoreTest: minting API tokens and account
 * sessions, authenticating by secret or by its SHA-256 digest, and revoking, listing and counting
 * tokens, plus the role ranking. Fixture helpers mint tokens and copy an account into the accounts
 * table before a session is minted for it, so one test can build tokens in several states in the
 * same store. Results are then checked through the store's answers and directly against
 * auth_tokens rows via DbForTest or raw SQL. Several tests authenticate once, change the row, and
 * check that the next answer follows the table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>

#include "base/crypto.h"
#include "store/core_fixture.h"
#include "support/wait.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;

class TokensTest : public CoreStoreTest {
 protected:
  // Counts every row of auth_tokens, revoked and expired ones included; the refusal test uses it
  // to prove that rejected mints leave the table untouched.
  int64_t countRows() { return QueryInt("SELECT COUNT(*) FROM auth_tokens"); }

  // A failed mint is recorded as a test failure and yields the empty string, so later checks on
  // that secret fail instead of dereferencing an error.
  std::string mint(const std::string& name, const std::string& role,
                   const std::string& project = "") {
    auto t = s().CreateToken(name, role, project);
    EXPECT_TRUE(t) << t.error();
    return t ? t->secret : "";
  }

  // A session is minted only from an account's row: the row of a, as it reads.
  void keepAccount(const Account& a) {
    // INSERT OR IGNORE makes repeated calls for the same account harmless, which lets session() be
    // called many times for one account; name_key is filled with the username exactly as given.
    Exec(
        "INSERT OR IGNORE INTO accounts (id, username, display_name, role, project, created, "
        "disabled, name_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {a.id, a.username, a.display_name, a.role, a.project, a.created, a.disabled, a.username});
  }

  // The lifetime is in seconds; zero or negative lifetimes give sessions that are already past
  // their end, which the tests use for the expired cases.
  std::string session(const Account& a, int64_t lifetime) {
    keepAccount(a);
    auto tok = s().CreateSessionToken(a, lifetime);
    EXPECT_TRUE(tok) << tok.error();
    return tok ? tok->secret : "";
  }
};

// Admin account in project web shared by the session tests; created is 1 and it is not disabled.
const Account kAlice{"a11ce0000000000a", "alice", "Alice", "admin", "web", 1, false};

// The id must be 16 lower-case hex digits and the secret a three-letter prefix, an underscore and
// 64 hex digits. The row holds the secret's SHA-256 hex digest rather than the secret. An API
// token has expiry 0, no account and is not revoked.
TEST_F(TokensTest, CreateTokenStoresOnlyTheDigest) {
  auto t = s().CreateToken("ci", "runner", "web");
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(std::regex_match(t->id, std::regex("[0-9a-f]{16}"))) << t->id;
  EXPECT_TRUE(std::regex_match(t->secret, std::regex("[a-z]{3}_[0-9a-f]{64}"))) << t->secret;

  std::string hash, role, project, account;
  int64_t expires = -1, revoked = -1;
  auto st = s().DbForTest().QueryOne(
      "SELECT hash, role, project, expires, account, revoked FROM auth_tokens WHERE id = ?",
      {t->id}, [&](Row& r) -> Status {
        hash = ColText(r, 0);
        role = ColText(r, 1);
        project = ColText(r, 2);
        expires = ColInt(r, 3);
        account = ColText(r, 4);
        revoked = ColInt(r, 5);
        return {};
      });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(hash, crypto::sha256_hex(t->secret));
  EXPECT_EQ(role, "runner");
  EXPECT_EQ(project, "web");
  // Zero expiry is what an API token carries; sessions carry a real end time instead, as the
  // session test shows.
  EXPECT_EQ(expires, 0);
  EXPECT_EQ(account, "");
  EXPECT_EQ(revoked, 0);
}

// A role must be exactly user, runner or admin, so case changes, blanks and the empty role are
// refused with bad_input quoting the role. A session for an account with an unknown role is
// refused too, with the shorter message, and no refused attempt leaves a row.
TEST_F(TokensTest, MintingRefusesUnknownRolesAndStoresNothing) {
  for (const char* role : {"", "Admin", "root", " user"}) {
    auto t = s().CreateToken("x", role, "");
    ASSERT_FALSE(t) << role;
    EXPECT_EQ(t.error(), Error::bad_input("invalid role \"" + std::string(role) +
                                          "\" (want user|runner|admin)"));
  }
  Account boss = kAlice;
  boss.role = "boss";
  auto tok = s().CreateSessionToken(boss, kSessionLifetimeSeconds);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error(), Error::bad_input("invalid role \"boss\""));
  EXPECT_EQ(countRows(), 0);
}

// The expiry is checked against unixNow read before and after the mint, because a second may tick
// in between. Authenticating then yields the account's username, role and project, the account id
// and a 16-character token id.
TEST_F(TokensTest, SessionCarriesTheAccountAsMinted) {
  keepAccount(kAlice);
  const int64_t before = unixNow();
  auto tok = s().CreateSessionToken(kAlice, kSessionLifetimeSeconds);
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_GE(tok->expires, before + kSessionLifetimeSeconds);
  EXPECT_LE(tok->expires, unixNow() + kSessionLifetimeSeconds);

  auto p = s().Authenticate(tok->secret);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "alice");
  EXPECT_EQ(p->role, "admin");
  EXPECT_EQ(p->project, "web");
  EXPECT_EQ(p->expires, tok->expires);
  EXPECT_EQ(p->account, kAlice.id);
  EXPECT_EQ(p->id.size(), 16u);
}

// Builds tokens in every state in one store, then checks each secret through both Authenticate and
// AuthenticateDigest of its hash.
TEST_F(TokensTest, AuthenticateCases) {
  const std::string live = mint("deploy", "runner", "web");
  const std::string revoked = mint("old", "user");
  auto tokens = s().ListTokens();
  ASSERT_TRUE(tokens) << tokens.error();
  // Revokes the token at index 1 of the list, which the table below expects to be the one minted
  // as "old".
  ASSERT_TRUE(s().RevokeToken((*tokens)[1].id));
  // This session is minted already expired and then revoked, so the table can show that revocation
  // is reported ahead of expiry.
  const std::string revoked_expired = session(kAlice, -3600);
  // Only the sessions that exist so far are revoked; the three minted below stay unrevoked.
  ASSERT_TRUE(s().RevokeAccountTokens(kAlice.id));
  // The end second itself already counts as expired, so this session never authenticates.
  const std::string expired = session(kAlice, 0);  // expires this very second
  const std::string long_expired = session(kAlice, -3600);
  const std::string live_session = session(kAlice, 3600);

  // An upper-cased copy of a valid secret, used to show that matching is case-sensitive.
  std::string upper = live;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::string secret;
    std::string want_err;  // empty: authenticates
  };
  // Only the exact secret passes. Another prefix, a missing prefix, changed case, a trailing blank
  // or the stored digest offered as a secret all get the same "invalid token" as an unknown
  // secret.
  const Case cases[] = {
      {"live api token", live, ""},
      {"live session", live_session, ""},
      {"unknown secret", "ldr_" + std::string(64, 'a'), "invalid token"},
      {"empty", "", "invalid token"},
      {"other prefix, same digits", "abc_" + live.substr(4), "invalid token"},
      {"digits without prefix", live.substr(4), "invalid token"},
      {"upper case", upper, "invalid token"},
      {"trailing blank", live + " ", "invalid token"},
      {"the stored digest itself", crypto::sha256_hex(live), "invalid token"},
      {"revoked", revoked, "token revoked"},
      {"expires now", expired, "session expired"},
      {"expired an hour ago", long_expired, "session expired"},
      {"revoked and expired", revoked_expired, "token revoked"},
  };
  for (const auto& c : cases) {
    auto p = s().Authenticate(c.secret);
    // A holder that keeps only the digest gets the same answer.
    auto by_digest = s().AuthenticateDigest(hashSecret(c.secret));
    // The two paths must succeed or fail together, naming the same token id on success and
    // carrying the identical error on failure.
    ASSERT_EQ(by_digest.has_value(), p.has_value()) << c.name;
    if (p) {
      EXPECT_EQ(by_digest->id, p->id) << c.name;
    } else {
      EXPECT_EQ(by_digest.error(), p.error()) << c.name;
    }
    if (c.want_err.empty()) {
      EXPECT_TRUE(p) << c.name << ": " << p.error();
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), Error::unauthorized(c.want_err)) << c.name;
    }
  }

  // A secret where its digest belongs finds nothing.
  EXPECT_EQ(s().AuthenticateDigest(live).error(), Error::unauthorized("invalid token"));

  // An API token's principal carries its own name, role and project, zero expiry and no account.
  auto p = s().Authenticate(live);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "deploy");
  EXPECT_EQ(p->role, "runner");
  EXPECT_EQ(p->project, "web");
  EXPECT_EQ(p->expires, 0);
  EXPECT_EQ(p->account, "");
}

// A token that has authenticated is answered from memory afterwards; every change to its row, by
// the store's operations or by hand, must show in the very next answer all the same.
TEST_F(TokensTest, ChangesShowInTheNextAnswerAfterASuccess) {
  // Creates a real account with role admin in project web; on failure it records the error and
  // returns an empty Account.
  auto account = [&](const std::string& name) {
    auto a = s().CreateAccount(name, "password1", "", "admin", "web");
    EXPECT_TRUE(a) << a.error();
    return a ? *a : Account{};
  };
  // Changes a token row by raw SQL keyed on the secret's digest, bypassing the store's operations.
  // It insists that exactly one row changed, so a WHERE clause that matches nothing cannot pass
  // unnoticed.
  auto byHand = [&](const std::string& sql, const std::string& secret) {
    auto res = s().DbForTest().Exec(sql, {crypto::sha256_hex(secret)});
    ASSERT_TRUE(res) << res.error();
    ASSERT_EQ(res->changes, 1) << sql;
  };

  struct Case {
    std::string name;
    // Mints the token and answers the change to make once it has authenticated.
    std::function<std::pair<std::string, std::function<void()>>()> setup;
    std::string want_err;   // empty: still authenticates
    std::string want_role;  // with no error: the role it then carries
  };
  // Store operations on a token or on its account all end in "token revoked", including a role
  // change or the deletion of the account. A row deleted by hand reads as unknown, a role
  // rewritten by hand is picked up, and an expiry moved into the past reads as expired.
  const Case cases[] = {
      {"revoked by id",
       [&] {
         auto t = s().CreateToken("ci", "runner", "");
         EXPECT_TRUE(t);
         // The id is captured by value because t is gone once setup returns, and the change runs
         // only after that.
         return std::pair{t->secret, std::function<void()>(
                                         [&, id = t->id] { ASSERT_TRUE(s().RevokeToken(id)); })};
       },
       "token revoked", ""},
      {"account's sessions revoked",
       [&] {
         Account a = account("bea");
         // The account is copied into the lambda so its id is still there when the change runs
         // after setup has returned.
         return std::pair{session(a, 3600), std::function<void()>([&, a] {
                            ASSERT_TRUE(s().RevokeAccountTokens(a.id));
                          })};
       },
       "token revoked", ""},
      {"account's role changed",
       [&] {
         Account a = account("cid");
         return std::pair{session(a, 3600), std::function<void()>([&, a] {
                            ASSERT_TRUE(s().SetAccountRole(a.id, "user"));
                          })};
       },
       "token revoked", ""},
      {"account deleted",
       [&] {
         Account a = account("dee");
         return std::pair{session(a, 3600),
                          std::function<void()>([&, a] { ASSERT_TRUE(s().DeleteAccount(a.id)); })};
       },
       "token revoked", ""},
      {"row deleted by hand",
       [&] {
         std::string secret = mint("gone", "user");
         return std::pair{secret, std::function<void()>([&, secret] {
                            byHand("DELETE FROM auth_tokens WHERE hash = ?", secret);
                          })};
       },
       "invalid token", ""},
      {"role rewritten by hand",
       [&] {
         std::string secret = mint("ops", "admin");
         return std::pair{secret, std::function<void()>([&, secret] {
                            byHand("UPDATE auth_tokens SET role = 'user' WHERE hash = ?", secret);
                          })};
       },
       "", "user"},
      {"expiry moved into the past by hand",
       [&] {
         std::string secret = session(kAlice, 3600);
         return std::pair{secret, std::function<void()>([&, secret] {
                            byHand("UPDATE auth_tokens SET expires = 1 WHERE hash = ?", secret);
                          })};
       },
       "session expired", ""},
  };
  for (const auto& c : cases) {
    auto [secret, change] = c.setup();
    // Authenticating twice before the change makes sure the later answer could come from what was
    // remembered rather than from a first lookup.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(s().Authenticate(secret)) << c.name;
    change();
    auto p = s().Authenticate(secret);
    if (c.want_err.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error();
      EXPECT_EQ(p->role, c.want_role) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), Error::unauthorized(c.want_err)) << c.name;
    }
  }
}

// An unknown secret must not be remembered as unknown: once a row with its digest is inserted by
// hand, the very next call finds it.
TEST_F(TokensTest, ASecretUnknownOnceIsFoundOnceItsRowExists) {
  const std::string secret = "ldr_" + std::string(64, 'b');
  EXPECT_EQ(s().Authenticate(secret).error(), Error::unauthorized("invalid token"));
  // Only these columns are set; the rest take their table defaults, and the test requires that
  // such a row authenticates.
  ASSERT_TRUE(s().DbForTest().Exec(
      "INSERT INTO auth_tokens (id, name, hash, role, created) VALUES ('0123456789abcdef', 'late', "
      "?, 'user', 1)",
      {crypto::sha256_hex(secret)}));
  auto p = s().Authenticate(secret);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "late");
}

// Nothing writes when a session runs out: its end is judged at every use.
TEST_F(TokensTest, ASessionRunsOutWhileRemembered) {
  // A two-second session. WaitUntil polls every 100 ms for up to 10 seconds until the same secret
  // is refused as expired, so the test does not depend on an exact sleep.
  const std::string secret = session(kAlice, 2);
  ASSERT_TRUE(s().Authenticate(secret));
  ASSERT_TRUE(ludra::testing::WaitUntil(
      [&] {
        auto p = s().Authenticate(secret);
        return !p && p.error() == Error::unauthorized("session expired");
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100)));
}

TEST_F(TokensTest, ListTokens) {
  auto empty = s().ListTokens();
  ASSERT_TRUE(empty) << empty.error();
  // An empty list encodes as JSON null, not as an empty array.
  EXPECT_EQ(json::encode(*empty), "null");

  auto a = s().CreateToken("first", "admin", "");
  auto b = s().CreateToken("second", "user", "web");
  ASSERT_TRUE(a && b);
  session(kAlice, 3600);
  ASSERT_TRUE(s().RevokeToken(b->id));
  // Older rows come first whatever the insertion order.
  ASSERT_TRUE(s().DbForTest().Exec("UPDATE auth_tokens SET created = 200 WHERE id = ?", {a->id}));
  ASSERT_TRUE(s().DbForTest().Exec("UPDATE auth_tokens SET created = 100 WHERE id = ?", {b->id}));
  // Only the session row has a non-empty account, so this gives it the latest creation time and
  // the expected order becomes b, a, then the session.
  ASSERT_TRUE(s().DbForTest().Exec("UPDATE auth_tokens SET created = 300 WHERE account != ''"));

  auto list = s().ListTokens();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  // A listed token's JSON has exactly these keys in this order; the hash, expiry and account are
  // not among them.
  EXPECT_EQ(json::encode((*list)[0]), "{\"id\":\"" + b->id +
                                          "\",\"name\":\"second\",\"role\":\"user\",\"project\":"
                                          "\"web\",\"created\":100,\"revoked\":true}");
  EXPECT_EQ((*list)[1].name, "first");
  EXPECT_FALSE((*list)[1].revoked);
  // The session is listed under the account's username and with the account's role.
  EXPECT_EQ((*list)[2].name, "alice");
  EXPECT_EQ((*list)[2].role, "admin");
}

// Revoking an unknown id gives the bare not-found error. Revoking an existing token twice is
// accepted, and the token then fails with "token revoked".
TEST_F(TokensTest, RevokeToken) {
  auto missing = s().RevokeToken("0000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNotFound());  // unwrapped

  auto t = s().CreateToken("x", "user", "");
  ASSERT_TRUE(t);
  EXPECT_TRUE(s().RevokeToken(t->id));
  EXPECT_TRUE(s().RevokeToken(t->id)) << "revoking twice succeeds";
  EXPECT_EQ(s().Authenticate(t->secret).error().message, "token revoked");
}

// Only the named account's unrevoked sessions are revoked and counted, two here and then zero on
// the repeat. The other account's session and the API token keep authenticating.
TEST_F(TokensTest, RevokeAccountTokensTouchesOnlyThatAccountsLiveSessions) {
  Account bob = kAlice;
  bob.id = "b0b0000000000000";
  bob.username = "bob";
  const std::string api = mint("api", "admin");
  const std::string s1 = session(kAlice, 3600);
  const std::string s2 = session(kAlice, 3600);
  const std::string other = session(bob, 3600);

  auto n = s().RevokeAccountTokens(kAlice.id);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  n = s().RevokeAccountTokens(kAlice.id);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0) << "already revoked rows are not counted again";
  EXPECT_FALSE(s().Authenticate(s1));
  EXPECT_FALSE(s().Authenticate(s2));
  EXPECT_TRUE(s().Authenticate(other));
  EXPECT_TRUE(s().Authenticate(api));

  // API tokens carry the empty account; an empty identifier must not revoke them.
  n = s().RevokeAccountTokens("");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(s().Authenticate(api));
}

// Counts unrevoked admin tokens, so the result is 2: the admin API token and the expired admin
// session count. The runner and user tokens and the revoked admin token do not.
TEST_F(TokensTest, CountAdminTokens) {
  auto zero = s().CountAdminTokens();
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(*zero, 0);

  mint("root", "admin");
  mint("ci", "runner");
  mint("dev", "user");
  auto gone = s().CreateToken("gone", "admin", "");
  ASSERT_TRUE(gone);
  ASSERT_TRUE(s().RevokeToken(gone->id));
  session(kAlice, -10);  // an expired admin session still counts
  auto n = s().CountAdminTokens();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
}

// An unknown or miscased held role satisfies no real role, while an empty needed role is met by
// any held role, even an unknown one. RoleRank orders user below runner below admin and gives 0
// for an unknown name.
TEST(RolesTest, RoleAtLeast) {
  struct Case {
    std::string held, needed;
    bool want;
  };
  const Case cases[] = {
      {"admin", "runner", true},  {"admin", "admin", true},
      {"runner", "admin", false}, {"runner", "user", true},
      {"user", "runner", false},  {"root", "user", false},
      {"Admin", "user", false},   {"", "user", false},
      {"root", "", true},         {"", "", true},
      {"user", "user", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoleAtLeast(c.held, c.needed), c.want) << c.held << " >= " << c.needed;
  }
  EXPECT_LT(RoleRank("user"), RoleRank("runner"));
  EXPECT_LT(RoleRank("runner"), RoleRank("admin"));
  EXPECT_EQ(RoleRank("superuser"), 0);
}

}  // namespace
}  // namespace ludra::store
