/*
 * Tests the account store reached through s() in the CoreStoreTest fixture. They cover how
 * accounts are made, with normalised usernames and bcrypt hashes, and how bad names, passwords and
 * roles are refused. They also cover login checks, session revocation on a role change or
 * deletion, the reservation of deleted names, and links to sign-on identities by issuer and
 * subject or by verified e-mail address. The create and session helpers build the accounts and
 * session secrets each test starts from. Some tests read columns straight from the database
 * (DbForTest, QueryText, QueryInt) that the store's API does not return, and one opens an older
 * table layout to check that it is upgraded.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/core_fixture.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;

// Adds two helpers that report failures with EXPECT rather than ASSERT, so a broken setup is shown
// at the call but the test goes on.
class AccountsTest : public CoreStoreTest {
 protected:
  // Gives the account the display name "Display <username>" and the project "web". On failure it
  // returns a default Account, so later calls run with an empty id instead of stopping.
  Account create(const std::string& username, const std::string& role = "user",
                 const std::string& password = "password1") {
    auto a = s().CreateAccount(username, password, "Display " + username, role, "web");
    EXPECT_TRUE(a) << a.error();
    return a ? *a : Account{};
  }

  // Returns the secret of a session lasting kSessionLifetimeSeconds, or "" after a non-fatal
  // failure.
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
  // Equal JSON encodings show that every encoded field read back matches what CreateAccount
  // returned.
  EXPECT_EQ(json::encode(**got), json::encode(*a));

  std::string hash;
  ASSERT_TRUE(s().DbForTest().QueryOne("SELECT pass_hash FROM accounts WHERE id = ?", {a->id},
                                       [&](Row& r) -> Status {
                                         hash = ColText(r, 0);
                                         return {};
                                       }));
  // "$2a$10$" is the bcrypt prefix with cost 10. The next check shows that the hash never appears
  // in the encoded account.
  EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
  EXPECT_EQ(json::encode(*a).find("$2a$"), std::string::npos);

  // " ALICE" normalises to the taken name, and the conflict message quotes the normalised form.
  auto dup = s().CreateAccount(" ALICE", "password2", "", "user", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), Error::conflict("username \"alice\" is taken"));
}

TEST_F(AccountsTest, CreateRefusals) {
  struct Case {
    std::string username, password, role;
    std::string want;  // empty: accepted
  };
  // Password length is counted in bytes: four two-byte characters make 8 and pass. 72 bytes is
  // accepted, while 73 bytes and a NUL byte fail inside hashing. Roles must match in case exactly.
  // Usernames holding control, format or separator characters are refused, with the character
  // escaped in the message.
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
      // Names with characters that show as nothing, or as another name.
      {std::string("alice\0evil", 10), "password1", "user",
       "username \"alice\\x00evil\" holds U+0000, a control character"},
      {"bootstrap-admin\u200b", "password1", "user",
       "username \"bootstrap-admin\\u200b\" holds U+200B, a format character"},
      {"two words", "password1", "user",
       "username \"two words\" holds U+0020, a separator character"},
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
  // Only u2, u3, u4 and u9 are accepted, so a count of four shows that no refused case left a row.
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
  // The username is normalised as at creation, but the password must match exactly. A disabled
  // account and an unknown name fail with the same message as a wrong password. A 73-byte password
  // whose first 72 bytes match is refused, so input is never cut to bcrypt's limit.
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
  // A mixed-case login returns an account that encodes the same as the one create made.
  auto a = s().VerifyLogin("Alice", "password1");
  ASSERT_TRUE(a);
  EXPECT_EQ(json::encode(*a), json::encode(alice));

  // Re-enabling the account lets the same password log in again.
  ASSERT_TRUE(s().SetAccountDisabled(off.id, false));
  EXPECT_TRUE(s().VerifyLogin("off", "password1"));
}

// The session minted while the account was admin is revoked once its role drops, so it cannot keep
// the old rights. The API token has no account, so it still authenticates and stays the one admin
// token. A fresh login reads role "user", and its new session carries that role.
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
  // Each call runs while the array is built, so every Status exists before the checks. Not-found
  // messages wrap ErrNotFound's text with the operation and the id.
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
  // None of the refused calls changed the existing account's role.
  auto still = s().GetAccount(a.id);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->role, "user");
}

// Deletion revokes the account's sessions, so the old secret reports "token revoked" rather than
// an unknown token. After that the row is gone, the login fails and a second delete reports not
// found.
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

// A deleted account's name stays its own, as a revoked token's does: no sign-up, SCIM or sign-on
// account, no API token and no worker takes it, in any spelling that folds to it. An
// administrator's account creation gives it again on purpose, and the next deletion keeps it
// again.
TEST_F(AccountsTest, ADeletedAccountsNameStaysReserved) {
  // Making and at once deleting "reusa" leaves only the reservation behind.
  ASSERT_TRUE(s().DeleteAccount(create("reusa").id));
  const std::string refused =
      "username \"reusa\" belonged to a deleted account; only an administrator may give it again";
  // Every origin other than an administrator's is refused with a conflict for each spelling that
  // folds to the name. For the full-width spelling only the code is checked, not the message.
  for (AccountOrigin origin :
       {AccountOrigin::signup, AccountOrigin::scim, AccountOrigin::oidc, AccountOrigin::saml}) {
    SCOPED_TRACE(OriginWord(origin));
    for (std::string_view name : {"reusa", "REUSA", " Reusa ", "\uff52\uff45\uff55\uff53\uff41"}) {
      auto a = s().CreateAccount(name, "password1", "", "user", "", origin,
                                 SignOnIdentity{"https://idp.test", "sub-1"});
      ASSERT_FALSE(a) << name;
      EXPECT_EQ(a.error().code, Errc::conflict) << name;
      if (name != "\uff52\uff45\uff55\uff53\uff41") {
        EXPECT_EQ(a.error().message, refused);
      }
    }
  }
  // Both lookups fold their input, so "Reusa" and "reusa" find the held name.
  EXPECT_TRUE(s().AccountNameHeld("Reusa").value_or(false));
  EXPECT_TRUE(s().NameHeldByPerson("reusa").value_or(false));
  // With their refusal flags set, an API token and a worker cannot take the held name either.
  auto token = s().CreateToken("reusa", "runner", "", /*refuse_account_name=*/true);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, Errc::conflict);
  EXPECT_FALSE(s().RegisterWorker("reusa", {}, "", /*refuse_held_name=*/true));

  // A call without an origin takes the name back and stores it as "reusa". Deleting that account
  // reserves the name again, so self sign-up is refused once more, while the never-used "reusa2"
  // stays free.
  auto again = s().CreateAccount("REUSA", "password2", "", "user", "");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->username, "reusa");
  ASSERT_TRUE(s().DeleteAccount(again->id));
  EXPECT_FALSE(s().CreateAccount("reusa", "password1", "", "user", "", AccountOrigin::signup));
  // Names no account ever had stay free.
  EXPECT_TRUE(s().CreateAccount("reusa2", "password1", "", "user", "", AccountOrigin::signup));
}

// An empty list encodes as JSON null rather than [].
TEST_F(AccountsTest, ListAndLookUp) {
  auto empty = s().ListAccounts();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(json::encode(*empty), "null");

  create("mallory");
  const Account bob = create("Bob");
  create("alice");
  // The list is sorted by username, and "Bob" was stored as "bob". The encoded entry carries no
  // password field.
  auto list = s().ListAccounts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].username, "alice");
  EXPECT_EQ((*list)[1].username, "bob");
  EXPECT_EQ((*list)[2].username, "mallory");
  EXPECT_EQ(json::encode((*list)[1]), json::encode(bob));
  EXPECT_EQ(json::encode(bob).find("pass"), std::string::npos);

  // Lookup by username trims and lower-cases as creation does. An unknown name or id gives an
  // empty optional, not an error.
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
  auto made = s().CreateAccount("kim", "password1", "", "", "", AccountOrigin::oidc, who);
  ASSERT_TRUE(made) << made.error();
  create("sub-2");
  auto nobody = s().CreateAccount("lee", "password1", "", "", "", AccountOrigin::oidc,
                                  {"https://idp.test", ""});
  ASSERT_TRUE(nobody) << nobody.error();

  // The identity given at creation finds exactly the account made with it.
  auto found = s().AccountBySignOn(who);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, made->id);
  // Matching is exact on issuer and subject: case matters, a username such as "sub-2" is not a
  // subject, and an empty subject or issuer matches nothing, even the account made with an empty
  // subject.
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
  auto again = s().CreateAccount("kim2", "password1", "", "", "", AccountOrigin::oidc, who);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Errc::conflict);
  EXPECT_EQ(again.error().message, "this sign-on identity has an account already");
}

// Names that look the same are one name, whoever holds it: an account, an API token or a worker.
TEST_F(AccountsTest, LookAlikeNamesAreTaken) {
  create("alice");
  create("bootstrap-admin");
  // The token takes full-width "bot" and the worker takes "Builder", so accounts, tokens and
  // workers share one space of folded names.
  ASSERT_TRUE(s().CreateToken("\uff42\uff4f\uff54", "runner", ""));  // full-width "bot"
  ASSERT_TRUE(s().RegisterWorker("Builder", {}));
  struct Case {
    std::string username, taken_as;  // taken_as empty: accepted
  };
  // The conflict message quotes the requested name lower-cased, keeping its full-width letters,
  // rather than the holder's spelling. For example, full-width upper-case "ALICE" is quoted as
  // full-width "alice".
  const Case cases[] = {
      {"ALICE", "alice"},
      {"\uff41\uff4c\uff49\uff43\uff45", "\uff41\uff4c\uff49\uff43\uff45"},
      {"\uff21\uff2c\uff29\uff23\uff25", "\uff41\uff4c\uff49\uff43\uff45"},
      {"BOOTSTRAP-ADMIN", "bootstrap-admin"},
      {"bot", "bot"},
      {"\uff42uilder", "\uff42uilder"},
      {"alice2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    auto a = s().CreateAccount(c.username, "password1", "", "user", "");
    if (c.taken_as.empty()) {
      EXPECT_TRUE(a) << a.error();
      continue;
    }
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), Error::conflict("username \"" + c.taken_as + "\" is taken"));
  }
  // AccountNameHeld folds case, full-width letters and trailing spaces.
  for (std::string_view held : {"Alice", "\uff21lice", "bootstrap-admin "}) {
    EXPECT_TRUE(s().AccountNameHeld(held).value_or(false)) << held;
  }
  // Only accounts count as held, so the token's "bot" does not. value_or(true) turns a lookup
  // error into a failed check.
  EXPECT_FALSE(s().AccountNameHeld("bot").value_or(true));
}

// Accounts from before the origin and the key was recorded count as an administrator's and get
// their keys; two whose names fold together are both kept.
TEST_F(AccountsTest, OldAccountsGainOriginAndKeys) {
  // This table layout has no origin or name_key column. Opening it through the store adds both.
  OpenOldFile(R"(
    CREATE TABLE accounts (id TEXT PRIMARY KEY, username TEXT UNIQUE, pass_hash TEXT,
                           display_name TEXT DEFAULT '', role TEXT DEFAULT 'user',
                           project TEXT DEFAULT '', created INTEGER, disabled INTEGER DEFAULT 0);
    INSERT INTO accounts (id, username, created) VALUES ('a1', 'alice', 1);
    INSERT INTO accounts (id, username, created) VALUES ('a2', ')"
              "\uff41\uff4c\uff49\uff43\uff45"
              R"(', 2);
    INSERT INTO accounts (id, username, created) VALUES ('a3', 'bob', 3);
  )");
  // Old rows get the origin "admin", and the full-width name gets the key "alice", so two rows
  // share one key and both are kept.
  EXPECT_EQ(QueryText("SELECT group_concat(id || ':' || origin || ':' || name_key, ' ') FROM "
                      "(SELECT * FROM accounts ORDER BY id)"),
            "a1:admin:alice a2:admin:alice a3:admin:bob");
  // The shared key still blocks a new account that folds to it.
  auto dup = s().CreateAccount("Alice", "password1", "", "user", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, Errc::conflict);
  // Reopening neither drops nor merges the two rows that share a key.
  Reopen();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM accounts WHERE name_key = 'alice'"), 2);
}

// A verified e-mail address enters an account only when the account is its username with A-Z
// lower-cased, was not made by self sign-up and is linked to no other sign-on identity; entering
// links it.
TEST_F(AccountsTest, EnterAccountByEmail) {
  const SignOnIdentity who{"https://idp.test", "sub-1"};
  auto admin_made = create("dana@example.test");
  auto signed_up =
      s().CreateAccount("sam@example.test", "password1", "", "", "", AccountOrigin::signup);
  ASSERT_TRUE(signed_up) << signed_up.error();
  auto scim_made =
      s().CreateAccount("sol@example.test", "password1", "", "", "", AccountOrigin::scim);
  ASSERT_TRUE(scim_made) << scim_made.error();
  auto linked = s().CreateAccount("lee@example.test", "password1", "", "", "", AccountOrigin::oidc,
                                  {"https://idp.test", "sub-lee"});
  ASSERT_TRUE(linked) << linked.error();
  create("kevin@example.test");
  create("iris@example.test");

  struct Case {
    std::string email;
    std::string entered;  // username entered; empty: none
    std::string refusal;  // empty: no refusal
  };
  // Look-alike letters (KELVIN SIGN, dotted capital I, full-width) and unknown addresses give
  // neither an account nor a refusal. Self sign-up accounts and accounts linked to another
  // identity are refused. The spaced, mixed-case address enters the administrator-made account and
  // links it. The SCIM case must come after that entry, because by then the identity already has
  // an account.
  const Case cases[] = {
      {"\u212aevin@example.test", "", ""},  // KELVIN SIGN
      {"\u0130ris@example.test", "", ""},
      {"\uff44ana@example.test", "", ""},
      {"nobody@example.test", "", ""},
      {"sam@example.test", "",
       "account \"sam@example.test\" was made by self sign-up; a sign-on may not enter it"},
      {"lee@example.test", "",
       "account \"lee@example.test\" belongs to another sign-on identity; only it may enter"},
      {" DANA@Example.TEST", "dana@example.test", ""},
      {"sol@example.test", "", "this sign-on identity has an account already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    auto got = s().EnterAccountByEmail(c.email, who);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->has_value() ? (*got)->username : "", c.entered);
  }
  // Entering linked dana's account to the identity, which now finds it by itself.
  auto found = s().AccountBySignOn(who);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, admin_made.id);
  // The SCIM account stays unlinked: the identity had an account already.
  EXPECT_EQ(QueryText("SELECT sso_subject FROM accounts WHERE id = ?", {scim_made->id}), "");
  // Another identity with the same address is refused from now on.
  auto other = s().EnterAccountByEmail("dana@example.test", {"https://idp.test", "sub-2"});
  // The address now belongs to a linked account, so a different subject is refused with a
  // forbidden code.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, Errc::forbidden);
  // A disabled account is answered without a link, for the caller to refuse.
  ASSERT_TRUE(s().SetAccountDisabled(scim_made->id, true));
  // The disabled account is still returned, with its disabled flag set. The empty sso_subject that
  // follows shows that no link was written.
  auto disabled = s().EnterAccountByEmail("sol@example.test", {"https://idp.test", "sub-3"});
  ASSERT_TRUE(disabled && disabled->has_value());
  EXPECT_TRUE((*disabled)->disabled);
  EXPECT_EQ(QueryText("SELECT sso_subject FROM accounts WHERE id = ?", {scim_made->id}), "");
}

}  // namespace
}  // namespace ludra::store
