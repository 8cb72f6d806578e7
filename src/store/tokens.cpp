// Bearer tokens: API tokens and login session tokens, stored as the SHA-256 of the secret only.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/fmt.h"
#include "base/text.h"
#include "store/row_pages.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// One prefix for API and session tokens alike: nothing in a secret tells which kind it is.
constexpr std::string_view kTokenPrefix = "ldr_";
constexpr size_t kSecretBytes = 32;

// At most this many token rows are remembered; past it the memory starts over.
constexpr size_t kMaxKnownTokens = 4096;

// A token row that changes or goes bumps the generation. A new row needs no signal: a digest
// that was not found is never remembered.
constexpr std::string_view kTokenWatchSql =
    "CREATE TEMP TRIGGER IF NOT EXISTS token_watch_set AFTER UPDATE ON main.auth_tokens "
    "BEGIN SELECT tokens_changed(); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS token_watch_gone AFTER DELETE ON main.auth_tokens "
    "BEGIN SELECT tokens_changed(); END;\n";

Result<std::string> newSecret() {
  auto bytes = crypto::random_bytes(kSecretBytes);
  if (!bytes) return fail(wrap("generate secret", bytes.error()));
  return std::string(kTokenPrefix) + crypto::hex(*bytes);
}

}  // namespace

// The prefix is part of what is digested: a secret differing only there is another token.
std::string hashSecret(std::string_view secret) { return crypto::sha256_hex(secret); }

Status Store::WithRight(std::string_view token_id, std::string_view role,
                        const std::function<Status()>& body) {
  return db_->Transaction([&]() -> Status {
    if (token_id.empty()) return body();
    struct Maker {
      bool revoked = false;
      int64_t expires = 0;
      std::string role, account;
      std::optional<std::string> account_role;  // nullopt when the account is gone or disabled
    };
    std::optional<Maker> m;
    auto st = db_->Query(
        "SELECT t.revoked, t.expires, t.role, t.account, a.role FROM auth_tokens t "
        "LEFT JOIN accounts a ON a.id = t.account AND t.account != '' AND a.disabled = 0 "
        "WHERE t.id = ?",
        {token_id}, [&](Row& r) -> Status {
          m = Maker{ColInt(r, 0) != 0, ColInt(r, 1), ColText(r, 2), ColText(r, 3), std::nullopt};
          if (!r.getColumn(4).isNull()) m->account_role = ColText(r, 4);
          return {};
        });
    if (!st) return fail(wrap("check right", st.error()));
    Error gone{Errc::forbidden, "forbidden: the credential was revoked or its account changed"};
    if (!m || m->revoked || (m->expires != 0 && unixNow() >= m->expires)) return fail(gone);
    // A session speaks for its account as the account is now, never above the role it was
    // minted with; the account's changes revoke its sessions in their own transaction.
    std::string_view held = m->role;
    if (!m->account.empty()) {
      if (!m->account_role) return fail(gone);
      if (records::RoleRank(*m->account_role) < records::RoleRank(held)) held = *m->account_role;
    }
    if (!records::RoleAtLeast(held, role)) {
      return fail(Errc::forbidden, "forbidden: the credential's role is " + fmt::quote(held) +
                                       " now, not " + fmt::quote(role));
    }
    return body();
  });
}

Result<Store::NewToken> Store::CreateToken(std::string_view name, std::string_view role,
                                           std::string_view project, bool refuse_account_name,
                                           std::string_view minted_by) {
  if (!ValidRole(role)) {
    return fail(Errc::bad_input, "invalid role " + fmt::quote(role) + " (want user|runner|admin)");
  }
  if (std::string fault = text::name_fault(name, /*inner_blanks=*/true); !fault.empty()) {
    return fail(Errc::bad_input, "token name " + fmt::quote(name) + " " + fault);
  }
  auto secret = newSecret();
  if (!secret) return fail(secret.error());
  NewToken t{genID(), std::move(*secret)};
  if (before_mint_for_test_) before_mint_for_test_();
  // The look-up and the insert are one transaction, so no account takes the name between; the
  // maker's right is read in it too, so a token never outranks what its maker holds at the insert.
  auto st = WithRight(minted_by, role, [&]() -> Status {
    if (refuse_account_name) {
      auto held = AccountNameHeld(name);
      if (!held) return fail(wrap("create token", held.error()));
      if (*held) {
        return fail(Errc::conflict, "name " + fmt::quote(name) + " is held by an account");
      }
    }
    auto res = db_->Exec(
        "INSERT INTO auth_tokens (id, name, hash, role, project, created, revoked) "
        "VALUES (?, ?, ?, ?, ?, ?, 0)",
        {t.id, name, hashSecret(t.secret), role, project, unixNow()});
    if (!res) return fail(wrap("create token", res.error()));
    return {};
  });
  if (!st) return fail(st.error());
  return t;
}

Result<Store::NewSession> Store::CreateSessionToken(const Account& account, int64_t lifetime) {
  if (!ValidRole(account.role)) {
    return fail(Errc::bad_input, "invalid role " + fmt::quote(account.role));
  }
  auto secret = newSecret();
  if (!secret) return fail(secret.error());
  const int64_t now = unixNow();
  NewSession s{std::move(*secret), now + lifetime};
  if (before_mint_for_test_) before_mint_for_test_();
  // The account as it is at the insert decides, in the insert's own statement: a sign-in that
  // read the row before a wait (a place for the password's hash, an identity provider's answer)
  // mints nothing for an account disabled, deleted or moved to another role or project
  // meanwhile. A change made after this insert revokes the session in the change's transaction.
  auto res = db_->Exec(
      "INSERT INTO auth_tokens (id, name, hash, role, project, created, revoked, expires, account) "
      "SELECT ?, username, ?, role, project, ?, 0, ?, id FROM accounts "
      "WHERE id = ? AND disabled = 0 AND role IS ? AND project IS ?",
      {genID(), hashSecret(s.secret), now, s.expires, account.id, account.role, account.project});
  if (!res) return fail(wrap("create session token", res.error()));
  if (res->changes == 0) {
    return fail(Errc::forbidden, "account is disabled, deleted or changed since it was read");
  }
  return s;
}

Status Store::WatchTokens() {
  return db_->CountWrites("tokens_changed", token_gen_, kTokenWatchSql);
}

Result<Principal> Store::Authenticate(std::string_view secret) {
  return AuthenticateDigest(hashSecret(secret));
}

Result<Principal> Store::AuthenticateDigest(std::string_view digest_text) {
  const std::string digest(digest_text);
  // Read before the row: a change the read misses has bumped it past this value.
  const uint64_t generation = token_gen_.load();
  std::optional<KnownToken> known;
  {
    std::lock_guard lock(known_tokens_mu_);
    if (known_tokens_gen_ == generation) {
      if (auto it = known_tokens_.find(digest); it != known_tokens_.end()) known = it->second;
    }
  }
  if (!known) {
    KnownToken row;
    auto st = db_->QueryOne(
        "SELECT id, name, role, project, revoked, expires, account FROM auth_tokens WHERE hash = ?",
        {digest}, [&](Row& r) -> Status {
          row.principal.id = ColText(r, 0);
          row.principal.name = ColText(r, 1);
          row.principal.role = ColText(r, 2);
          row.principal.project = ColText(r, 3);
          row.revoked = ColInt(r, 4) != 0;
          row.principal.expires = ColInt(r, 5);
          row.principal.account = ColText(r, 6);
          return {};
        });
    if (!st) {
      if (st.error().is_not_found()) return fail(Errc::unauthorized, "invalid token");
      return fail(st.error());
    }
    std::lock_guard lock(known_tokens_mu_);
    if (generation > known_tokens_gen_) {
      known_tokens_.clear();
      known_tokens_gen_ = generation;
    }
    if (generation == known_tokens_gen_) {
      if (known_tokens_.size() >= kMaxKnownTokens) known_tokens_.clear();
      known_tokens_.insert_or_assign(digest, row);
    }
    known = std::move(row);
  }
  // Revocation is reported before expiry.
  if (known->revoked) return fail(Errc::unauthorized, "token revoked");
  const Principal& p = known->principal;
  if (p.expires != 0 && unixNow() >= p.expires) return fail(Errc::unauthorized, "session expired");
  return p;
}

Result<json::List<TokenInfo>> Store::ListTokens() {
  json::List<TokenInfo> out;  // stays absent when there are no tokens
  auto st = db_->Query(
      "SELECT id, name, role, project, created, revoked FROM auth_tokens "
      "ORDER BY created ASC, rowid ASC",
      {}, [&](Row& r) -> Status {
        out.push_back(TokenInfo{ColText(r, 0), ColText(r, 1), ColText(r, 2), ColText(r, 3),
                                ColInt(r, 4), ColInt(r, 5) != 0});
        return {};
      });
  if (!st) return fail(wrap("list tokens", st.error()));
  return out;
}

Status Store::RevokeToken(std::string_view id) {
  auto res = db_->Exec("UPDATE auth_tokens SET revoked = 1 WHERE id = ?", {id});
  if (!res) return fail(wrap("revoke token", res.error()));
  if (res->changes == 0) return fail(ErrNotFound());
  return {};
}

Result<int64_t> Store::RevokeAccountTokens(std::string_view account_id) {
  // API tokens carry the empty account: an empty identifier must not reach them.
  if (account_id.empty()) return 0;
  auto res = db_->Exec("UPDATE auth_tokens SET revoked = 1 WHERE account = ? AND revoked = 0",
                       {account_id});
  if (!res) return fail(wrap("revoke account tokens", res.error()));
  return res->changes;
}

Result<int64_t> Store::CountAdminTokens() {
  int64_t n = 0;
  auto st = db_->QueryOne("SELECT COUNT(*) FROM auth_tokens WHERE role = 'admin' AND revoked = 0",
                          {}, [&](Row& r) -> Status {
                            n = ColInt(r, 0);
                            return {};
                          });
  if (!st) return fail(st.error());
  return n;
}

// ListTokens' order, read a page at a time on snapshot connections (row_pages.h).
Status Store::ForEachTokenPage(const PageSink<TokenInfo>& on_page) {
  return ForEachRowPage<TokenInfo>(
      *db_, "SELECT id, name, role, project, created, revoked, created, rowid FROM auth_tokens", {},
      {}, RowOrder{"created"}, "list tokens",
      [](Row& r, TokenInfo& t) -> Status {
        t = TokenInfo{ColText(r, 0), ColText(r, 1), ColText(r, 2),
                      ColText(r, 3), ColInt(r, 4),  ColInt(r, 5) != 0};
        return {};
      },
      on_page);
}

}  // namespace ludra::store
