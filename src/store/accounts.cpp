// Accounts: usernames with bcrypt password hashes, roles and projects. The hash never leaves its
// column except into VerifyLogin's comparison.
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/password.h"
#include "base/text.h"
#include "store/row_pages.h"
#include "store/store.h"

namespace ludra::store {

namespace {

constexpr size_t kMinPasswordBytes = 8;

// The columns scanAccount reads, in its order.
constexpr std::string_view kAccountColumns =
    "id, username, display_name, role, project, created, disabled";

// Names that differ only in case or surrounding blanks are the same account.
std::string NormalizeUsername(std::string_view username) {
  return text::to_lower(text::trim_space(username));
}

Account scanAccount(Row& r) {
  return Account{ColText(r, 0), ColText(r, 1), ColText(r, 2),    ColText(r, 3),
                 ColText(r, 4), ColInt(r, 5),  ColInt(r, 6) != 0};
}

Error InvalidRole(std::string_view role) {
  return Error::bad_input("invalid role " + fmt::quote(role) + " (want user|runner|admin)");
}

// One value for every login failure, so a caller cannot tell which check refused.
Error InvalidLogin() { return Error::unauthorized("invalid username or password"); }

// Wraps ErrNotFound behind "<op> %q" when the update changed no row.
Status ChangedOne(const Result<ExecResult>& res, std::string_view op, std::string_view id) {
  if (!res) return fail(wrap(op, res.error()));
  if (res->changes == 0) return fail(wrap(std::string(op) + " " + fmt::quote(id), ErrNotFound()));
  return {};
}

// Whether sql, given the name key, finds a row.
Result<bool> KeyFound(Db& db, std::string_view sql, const std::string& key) {
  bool found = false;
  auto st = db.Query(sql, {key}, [&](Row&) {
    found = true;
    return Status{};
  });
  if (!st) return fail(st.error());
  return found;
}

// Whether an account answers to the name key.
Result<bool> AccountKeyHeld(Db& db, const std::string& key) {
  return KeyFound(db, "SELECT 1 FROM accounts WHERE name_key = ? LIMIT 1", key);
}

// Whether the name key is a deleted account's.
Result<bool> NameReserved(Db& db, const std::string& key) {
  return KeyFound(db, "SELECT 1 FROM reserved_names WHERE name_key = ?", key);
}

// Whether an account, an API token or a worker already answers to the name key: its holder would
// share the name with the new account and each could act as the other. Session tokens carry
// their account's username, which the accounts' keys keep for one account. Tokens and workers are
// compared in C++ because SQLite knows no Unicode folding.
Result<bool> NameHeld(Db& db, const std::string& key) {
  auto by_account = AccountKeyHeld(db, key);
  if (!by_account || *by_account) return by_account;
  bool held = false;
  auto st = db.Query(
      "SELECT name FROM auth_tokens WHERE account = '' "
      "UNION SELECT name FROM workers UNION SELECT id FROM workers",
      {}, [&](Row& r) -> Status {
        if (text::name_key(ColText(r, 0)) == key) held = true;
        return {};
      });
  if (!st) return fail(st.error());
  return held;
}

}  // namespace

std::string_view OriginWord(AccountOrigin origin) {
  switch (origin) {
    case AccountOrigin::admin:
      return "admin";
    case AccountOrigin::signup:
      return "signup";
    case AccountOrigin::scim:
      return "scim";
    case AccountOrigin::oidc:
      return "oidc";
    case AccountOrigin::saml:
      return "saml";
  }
  return "admin";
}

Status Store::CheckNewAccount(std::string_view username, std::string_view password,
                              std::string_view role) {
  if (NormalizeUsername(username).empty()) return fail(Errc::bad_input, "username is required");
  std::string_view name = text::trim_space(username);
  if (std::string fault = text::name_fault(name); !fault.empty()) {
    return fail(Errc::bad_input, "username " + fmt::quote(name) + " " + fault);
  }
  // A name that reads as an address is that address with A-Z lower-cased, or another person's
  // address would share its key.
  if (text::name_key(name).find('@') != std::string::npos) {
    if (std::string fault = text::address_fault(name); !fault.empty()) {
      return fail(Errc::bad_input, "username " + fmt::quote(name) + " " + fault);
    }
  }
  if (password.size() < kMinPasswordBytes) {
    return fail(Errc::bad_input, "password must be at least 8 characters");
  }
  if (!role.empty() && !ValidRole(role)) return fail(InvalidRole(role));
  return {};
}

Result<Account> Store::CreateAccount(std::string_view username, std::string_view password,
                                     std::string_view display_name, std::string_view role,
                                     std::string_view project, AccountOrigin origin,
                                     const SignOnIdentity& made_by, bool disabled,
                                     std::string_view maker) {
  if (auto st = CheckNewAccount(username, password, role); !st) return fail(st.error());
  Account a;
  a.username = NormalizeUsername(username);
  a.role = role.empty() ? "user" : std::string(role);
  auto hash = password::hash(password);
  if (!hash) return fail(wrap("hash password", hash.error()));

  a.id = genID();
  a.display_name = display_name;
  a.project = project;
  a.created = unixNow();
  const std::string key = text::name_key(a.username);
  Error taken{Errc::conflict, "username " + fmt::quote(a.username) + " is taken"};
  a.disabled = disabled;
  // The look-up and the insert are one transaction, so nobody takes the name between; the
  // maker's right is read in it, after the wait for the hash.
  auto st = WithRight(maker, "admin", [&]() -> Status {
    auto held = NameHeld(*db_, key);
    if (!held) return fail(wrap("create account", held.error()));
    if (*held) return fail(taken);
    // A deleted account's name is given again only by an administrator, who means to.
    if (origin == AccountOrigin::admin) {
      auto freed = db_->Exec("DELETE FROM reserved_names WHERE name_key = ?", {key});
      if (!freed) return fail(wrap("create account", freed.error()));
    } else {
      auto reserved = NameReserved(*db_, key);
      if (!reserved) return fail(wrap("create account", reserved.error()));
      if (*reserved) {
        return fail(Errc::conflict, "username " + fmt::quote(a.username) +
                                        " belonged to a deleted account; only an administrator "
                                        "may give it again");
      }
    }
    auto res = db_->Exec(
        "INSERT INTO accounts (id, username, pass_hash, display_name, role, project, created, "
        "disabled, sso_issuer, sso_subject, origin, name_key) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {a.id, a.username, *hash, a.display_name, a.role, a.project, a.created, disabled,
         made_by.subject.empty() ? std::string() : made_by.issuer, made_by.subject,
         std::string(OriginWord(origin)), key});
    if (!res) {
      // Two first sign-ons of one person racing under different names.
      if (res.error().message.find("sso_subject") != std::string::npos) {
        return fail(Errc::conflict, "this sign-on identity has an account already");
      }
      if (res.error().message.find("UNIQUE") != std::string::npos) return fail(taken);
      return fail(wrap("create account", res.error()));
    }
    return {};
  });
  if (!st) return fail(st.error());
  return a;
}

Result<Account> Store::VerifyLogin(std::string_view username, std::string_view password) {
  Account a;
  std::string hash;
  auto st = db_->QueryOne(
      "SELECT " + std::string(kAccountColumns) + ", pass_hash FROM accounts WHERE username = ?",
      {NormalizeUsername(username)}, [&](Row& r) -> Status {
        a = scanAccount(r);
        hash = ColText(r, 7);
        return {};
      });
  if (!st && !st.error().is_not_found()) return fail(st.error());
  // No such account and a disabled one spend a comparison all the same, so the time of the answer
  // does not tell which names exist. A comparison that finds no place to run is the caller's
  // Errc::unavailable, never a refusal.
  if (!st || a.disabled) {
    if (auto run = password::verify_nothing(password); !run) return fail(run.error());
    return fail(InvalidLogin());
  }
  auto matched = password::verify(hash, password);
  if (!matched) return fail(matched.error());
  if (!*matched) return fail(InvalidLogin());
  return a;
}

Result<int64_t> Store::CountAccounts() {
  int64_t n = 0;
  auto st = db_->QueryOne("SELECT COUNT(*) FROM accounts", {}, [&](Row& r) -> Status {
    n = ColInt(r, 0);
    return {};
  });
  if (!st) return fail(wrap("count accounts", st.error()));
  return n;
}

// What the account's person claimed goes back to the queue with the account's end: no one is left
// who may finish or release it. That is what was claimed under the account's username and under
// the id or name of a worker one of its sessions registered (registered_by holds the party as the
// API records it, "account:" and the id); a worker an API token registered is a runner's and
// keeps its claims.
Status Store::RequeueAccountClaims(std::string_view id) {
  std::vector<std::string> names;
  auto found = db_->QueryOne("SELECT username FROM accounts WHERE id = ?", {id}, [&](Row& r) {
    names.push_back(ColText(r, 0));
    return Status{};
  });
  if (!found) {
    if (found.error().is_not_found()) return {};
    return fail(wrap("requeue account claims", found.error()));
  }
  auto workers = db_->Query("SELECT id, name FROM workers WHERE registered_by = ?",
                            {"account:" + std::string(id)}, [&](Row& r) {
                              names.push_back(ColText(r, 0));
                              names.push_back(ColText(r, 1));
                              return Status{};
                            });
  if (!workers) return fail(wrap("requeue account claims", workers.error()));
  for (const std::string& name : names) {
    if (auto st = RequeueClaimsOf(name); !st) return st;
  }
  return {};
}

Status Store::SetAccountDisabled(std::string_view id, bool disabled) {
  // The flag and the end of the account's sessions commit together: a session minted before
  // the change ends with it, and a mint after it finds the flag.
  return db_->Transaction([&]() -> Status {
    auto st = ChangedOne(db_->Exec("UPDATE accounts SET disabled = ? WHERE id = ?", {disabled, id}),
                         "set account disabled", id);
    if (!st || !disabled) return st;
    auto revoked = RevokeAccountTokens(id);
    if (!revoked) return fail(revoked.error());
    return RequeueAccountClaims(id);
  });
}

Status Store::DeleteAccount(std::string_view id) {
  // The row and its sessions go together, and the name stays reserved: whoever took it next
  // would inherit what was recorded under it.
  return db_->Transaction([&]() -> Status {
    auto revoked = RevokeAccountTokens(id);
    if (!revoked) return fail(revoked.error());
    if (auto requeued = RequeueAccountClaims(id); !requeued) return requeued;
    auto kept = db_->Exec(
        "INSERT OR REPLACE INTO reserved_names (name_key, username, deleted) "
        "SELECT name_key, username, ? FROM accounts WHERE id = ?",
        {unixNow(), id});
    if (!kept) return fail(wrap("delete account", kept.error()));
    return ChangedOne(db_->Exec("DELETE FROM accounts WHERE id = ?", {id}), "delete account", id);
  });
}

Status Store::SetAccountRole(std::string_view id, std::string_view role) {
  if (!ValidRole(role)) return fail(InvalidRole(role));
  return db_->Transaction([&]() -> Status {
    std::string before;
    auto found = db_->QueryOne("SELECT role FROM accounts WHERE id = ?", {id}, [&](Row& r) {
      before = ColText(r, 0);
      return Status{};
    });
    if (!found) {
      if (found.error().is_not_found()) {
        return fail(wrap("set account role " + fmt::quote(id), ErrNotFound()));
      }
      return fail(wrap("set account role", found.error()));
    }
    if (before == role) return {};
    auto st = ChangedOne(db_->Exec("UPDATE accounts SET role = ? WHERE id = ?", {role, id}),
                         "set account role", id);
    if (!st) return st;
    // Sessions carry the role they were minted with; left alive, a demoted admin would stay admin
    // until they expire. An unchanged role leaves them be: nothing they carry went stale.
    auto revoked = RevokeAccountTokens(id);
    if (!revoked) return fail(revoked.error());
    return {};
  });
}

Result<json::List<Account>> Store::ListAccounts() {
  return Gathered<Account>([&](const PageSink<Account>& sink) { return ForEachAccountPage(sink); });
}

Status Store::ForEachAccountPage(const PageSink<Account>& on_page) {
  // Usernames are unique: ordered by username alone, as by username and rowid.
  return ForEachRowPage<Account>(
      *db_, "SELECT " + std::string(kAccountColumns) + ", username, rowid FROM accounts", {}, {},
      RowOrder{"username"}, "list accounts",
      [](Row& r, Account& a) -> Status {
        a = scanAccount(r);
        return {};
      },
      on_page);
}

Result<int64_t> Store::CountAccountsSnapshot() {
  int64_t n = 0;
  auto st = db_->QuerySnapshot("SELECT COUNT(*) FROM accounts", {}, [&](Row& r) -> Status {
    n = ColInt(r, 0);
    return {};
  });
  if (!st) return fail(wrap("count accounts", st.error()));
  return n;
}

Result<std::optional<Account>> Store::GetAccount(std::string_view id) {
  std::optional<Account> a;
  auto st = db_->Query("SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE id = ?",
                       {id}, [&](Row& r) -> Status {
                         a = scanAccount(r);
                         return {};
                       });
  if (!st) return fail(wrap("get account", st.error()));
  return a;
}

Result<std::optional<Account>> Store::AccountByUsername(std::string_view username) {
  std::optional<Account> a;
  auto st =
      db_->Query("SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE username = ?",
                 {NormalizeUsername(username)}, [&](Row& r) -> Status {
                   a = scanAccount(r);
                   return {};
                 });
  if (!st) return fail(wrap("account by username", st.error()));
  return a;
}

Result<bool> Store::NameHeldByPerson(std::string_view name) {
  // Names compare as account names do: look-alike forms are one name.
  const std::string key = text::name_key(name);
  if (key.empty()) return false;
  bool held = false;
  auto by_account = AccountNameHeld(name);
  if (!by_account) return fail(wrap("name held", by_account.error()));
  if (*by_account) return true;
  auto st =
      db_->Query("SELECT name FROM auth_tokens WHERE account = ''", {}, [&](Row& r) -> Status {
        if (text::name_key(ColText(r, 0)) == key) held = true;
        return {};
      });
  if (!st) return fail(wrap("name held", st.error()));
  return held;
}

Result<std::optional<Account>> Store::AccountBySignOn(const SignOnIdentity& who) {
  std::optional<Account> a;
  if (who.subject.empty()) return a;
  auto st = db_->Query("SELECT " + std::string(kAccountColumns) +
                           " FROM accounts WHERE sso_issuer = ? AND sso_subject = ?",
                       {who.issuer, who.subject}, [&](Row& r) -> Status {
                         a = scanAccount(r);
                         return {};
                       });
  if (!st) return fail(wrap("account by sign-on", st.error()));
  return a;
}

Result<bool> Store::AccountNameHeld(std::string_view name) {
  const std::string key = text::name_key(name);
  auto held = AccountKeyHeld(*db_, key);
  if (held && !*held) held = NameReserved(*db_, key);
  if (!held) return fail(wrap("account name held", held.error()));
  return *held;
}

Result<std::optional<Account>> Store::EnterAccountByEmail(std::string_view email,
                                                          const SignOnIdentity& who) {
  std::optional<Account> found;
  if (who.subject.empty()) {
    return fail(Errc::bad_input, "no sign-on identity to link the account to");
  }
  const std::string address = text::ascii_lower(text::trim_space(email));
  if (address.empty()) return found;
  auto st = db_->Transaction([&]() -> Status {
    std::string origin, issuer, subject;
    auto q = db_->Query("SELECT " + std::string(kAccountColumns) +
                            ", origin, sso_issuer, sso_subject FROM accounts WHERE username = ?",
                        {address}, [&](Row& r) -> Status {
                          found = scanAccount(r);
                          origin = ColText(r, 7);
                          issuer = ColText(r, 8);
                          subject = ColText(r, 9);
                          return {};
                        });
    if (!q) return fail(wrap("enter account by e-mail", q.error()));
    if (!found) return {};
    const std::string name = fmt::quote(found->username);
    if (!subject.empty()) {
      if (issuer == who.issuer && subject == who.subject) return {};
      return fail(Errc::forbidden,
                  "account " + name + " belongs to another sign-on identity; only it may enter");
    }
    if (origin == OriginWord(AccountOrigin::signup)) {
      return fail(Errc::forbidden,
                  "account " + name + " was made by self sign-up; a sign-on may not enter it");
    }
    if (found->disabled) return {};
    auto res = db_->Exec("UPDATE accounts SET sso_issuer = ?, sso_subject = ? WHERE id = ?",
                         {who.issuer, who.subject, found->id});
    if (!res) {
      if (res.error().message.find("UNIQUE") != std::string::npos) {
        return fail(Errc::conflict, "this sign-on identity has an account already");
      }
      return fail(wrap("link account", res.error()));
    }
    return {};
  });
  if (!st) return fail(st.error());
  return found;
}

}  // namespace ludra::store
