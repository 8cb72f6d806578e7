// People: password login, sign-up, the session a browser holds, logout, and the administrator's
// account endpoints. Every handler works on the request's store, so accounts belong to one tenant.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "api/audit_row.h"
#include "api/cookies.h"
#include "api/handler.h"
#include "api/login_guard.h"
#include "api/party.h"
#include "api/respond.h"
#include "base/password.h"
#include "net/places.h"
#include "records/auth.h"
#include "records/wire.h"

namespace ludra::api {

namespace {

struct LoginBody {
  std::string username;
  std::string password;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("username", &LoginBody::username),
        json::field("password", &LoginBody::password),
    };
  }
};

// Only these three keys are read: a "role" or "project" in the body cannot lift a sign-up.
struct SignupBody {
  std::string username;
  std::string password;
  std::string display_name;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("username", &SignupBody::username),
        json::field("password", &SignupBody::password),
        json::field("displayName", &SignupBody::display_name),
    };
  }
};

struct DisabledBody {
  bool disabled = false;

  static constexpr auto json_fields() {
    return std::tuple{json::field("disabled", &DisabledBody::disabled)};
  }
};

struct RoleBody {
  std::string role;

  static constexpr auto json_fields() { return std::tuple{json::field("role", &RoleBody::role)}; }
};

// The answers are built by the handlers, so their keys are written in ascending order.
struct LoginAnswer {
  std::string display_name;
  int64_t expires = 0;
  std::string role;
  std::string token;
  std::string username;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("displayName", &LoginAnswer::display_name),
        json::field("expires", &LoginAnswer::expires),
        json::field("role", &LoginAnswer::role),
        json::field("token", &LoginAnswer::token),
        json::field("username", &LoginAnswer::username),
    };
  }
};

struct SignupAnswer {
  int64_t expires = 0;
  std::string role;
  std::string token;
  std::string username;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("expires", &SignupAnswer::expires),
        json::field("role", &SignupAnswer::role),
        json::field("token", &SignupAnswer::token),
        json::field("username", &SignupAnswer::username),
    };
  }
};

struct SessionAnswer {
  int64_t expires = 0;  // 0 for an API token
  std::string project;
  std::string role;
  std::string username;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("expires", &SessionAnswer::expires),
        json::field("project", &SessionAnswer::project),
        json::field("role", &SessionAnswer::role),
        json::field("username", &SessionAnswer::username),
    };
  }
};

// No place for the password's bcrypt run came free in time: worth trying again shortly.
void writeBusy(net::ResponseWriter& w, const Error& e) {
  w.headers().set("Retry-After", "1");
  writeError(w, 503, e.message);
}

// A place for the request's password hash run, keyed by its party, so that one address's crowd of
// logins waits behind everyone else's; null after answering when none came free in time.
std::unique_ptr<net::Place::Held> TakePasswordPlace(const net::Request& r, net::ResponseWriter& w) {
  net::Place::Claim claim = net::PlaceFor(net::PlaceKind::password)->take(HolderOf(r));
  if (claim.held != nullptr) return std::move(claim.held);
  w.headers().set("Retry-After", "1");
  writeError(w, net::RefusalStatus(claim.refusal), std::string(password::kBusyMessage));
  return nullptr;
}

// A right that fell meanwhile is 403; any other failure of these writes is the caller's 400.
int WriteRefusalStatus(const Error& e) { return e.code == Errc::forbidden ? 403 : 400; }

// The same for a change committed with its audit row, where a failure of the store (or of the row)
// is the server's own: 500.
int ChangeRefusalStatus(const Error& e) {
  return e.code == Errc::other ? 500 : WriteRefusalStatus(e);
}

}  // namespace

void login(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  LoginBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  store::Store& s = store(r);
  LoginGuard* guard = cfg.login_guard.get();
  // An account that failed too often waits, whatever password it brings now: a guess that would
  // be right must not get through either.
  if (auto wait = guard ? guard->Wait(s.Path(), body.username) : std::chrono::seconds(0);
      wait.count() > 0) {
    w.headers().set("Retry-After", std::to_string(wait.count()));
    return writeError(w, 429, "too many failed logins; try again later");
  }
  auto place = TakePasswordPlace(r, w);
  if (place == nullptr) return;
  auto account = s.VerifyLogin(body.username, body.password);
  place.reset();
  if (!account) {
    if (account.error().code == Errc::unavailable) return writeBusy(w, account.error());
    if (guard && account.error().code == Errc::unauthorized) {
      // Names no account holds are the first the guard forgets; a failed look-up counts as held.
      auto held = s.AccountByUsername(body.username);
      guard->Failed(s.Path(), body.username, !held || held->has_value());
    }
    // One answer for every refusal, a storage failure included, so nothing tells them apart.
    return writeError(w, 401, "invalid username or password");
  }
  if (guard) guard->Succeeded(s.Path(), body.username);
  auto session = s.CreateSessionToken(*account, records::kSessionLifetimeSeconds);
  if (!session) {
    // Disabled, deleted or given another role while its password was checked: as a refusal.
    if (session.error().code == Errc::forbidden) {
      return writeError(w, 401, "invalid username or password");
    }
    return writeError(w, 500, session.error().message);
  }
  setSessionCookie(cfg, r, w, session->secret, session->expires);
  writeJSON(w, 200,
            LoginAnswer{account->display_name, session->expires, account->role, session->secret,
                        account->username});
}

Status CheckSignupBody(net::Request& r) {
  SignupBody body;
  if (auto rd = readJSON(r, body); !rd) return fail(Errc::bad_input, rd.error().message);
  return store::Store::CheckNewAccount(body.username, body.password, "user");
}

void signup(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  if (!cfg.allow_signup) return writeError(w, 403, "self-signup is disabled");
  SignupBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  store::Store& s = store(r);
  auto place = TakePasswordPlace(r, w);
  if (place == nullptr) return;
  auto account = s.CreateAccount(body.username, body.password, body.display_name, "user", "",
                                 store::AccountOrigin::signup);
  place.reset();
  if (!account) {
    if (account.error().code == Errc::unavailable) return writeBusy(w, account.error());
    return writeError(w, 400, account.error().message);
  }
  auto session = s.CreateSessionToken(*account, records::kSessionLifetimeSeconds);
  if (!session) {
    return writeError(w, session.error().code == Errc::forbidden ? 403 : 500,
                      session.error().message);
  }
  setSessionCookie(cfg, r, w, session->secret, session->expires);
  writeJSON(w, 200,
            SignupAnswer{session->expires, account->role, session->secret, account->username});
}

void logout(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  // Whatever token was presented, session or API token, ends here; an unknown one just clears
  // the cookie. A revocation that did not commit is no logout: the cookie stays, to try again.
  records::Principal p = PrincipalFrom(r);
  if (p.id.empty()) {
    if (std::string token = bearerToken(r); !token.empty()) {
      if (auto found = store(r).Authenticate(token)) p = *found;
    }
  }
  if (!p.id.empty()) {
    Status st = CommitAudited(r, 204, [&] { return store(r).RevokeToken(p.id); });
    if (!st && !st.error().is_not_found()) {
      w.headers().set("Retry-After", "5");
      return writeError(w, 503, "logout not kept: " + WithoutPaths(st.error().message));
    }
  }
  clearSessionCookie(cfg, r, w);
  w.set_status(204);
}

void session(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::Principal p = PrincipalFrom(r);
  if (p.name.empty()) {
    if (std::string token = bearerToken(r); !token.empty()) {
      if (auto found = store(r).Authenticate(token)) p = *found;
    }
  }
  if (p.name.empty()) return writeError(w, 401, "not authenticated");
  writeJSON(w, 200, SessionAnswer{p.expires, p.project, p.role, p.name});
}

void createAccount(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::CreateAccountBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  // The maker's right is read again at the insert, after the wait for the password's hash.
  auto account = store(r).CreateAccount(body.username, body.password, body.display_name, body.role,
                                        body.project, store::AccountOrigin::admin, {}, false,
                                        PrincipalFrom(r).id);
  if (!account) return writeError(w, WriteRefusalStatus(account.error()), account.error().message);
  writeJSON(w, 200, *account);
}

void listAccounts(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  // "[]" rather than null when there are none.
  writeJSONPages<records::Account>(
      r, w, [&](const auto& sink) { return s.ForEachAccountPage(sink); }, PresentList());
}

void setAccountDisabled(const Settings&, net::Request& r, net::ResponseWriter& w) {
  DisabledBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  store::Store& s = store(r);
  // Disabling ends the account's sessions in the same transaction as the flag and its audit row;
  // the administrator's own right is read in it too.
  const std::string id = PathValue(r, "id");
  Status st = CommitAudited(r, 204, [&] {
    return s.WithRight(PrincipalFrom(r).id, "admin",
                       [&] { return s.SetAccountDisabled(id, body.disabled); });
  });
  if (!st) return writeError(w, ChangeRefusalStatus(st.error()), st.error().message);
  w.set_status(204);
}

void setAccountRole(const Settings&, net::Request& r, net::ResponseWriter& w) {
  RoleBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  store::Store& s = store(r);
  const std::string id = PathValue(r, "id");
  Status st = CommitAudited(r, 204, [&] {
    return s.WithRight(PrincipalFrom(r).id, "admin",
                       [&] { return s.SetAccountRole(id, body.role); });
  });
  if (!st) return writeError(w, ChangeRefusalStatus(st.error()), st.error().message);
  w.set_status(204);
}

void deleteAccount(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  const std::string id = PathValue(r, "id");
  Status st = CommitAudited(r, 204, [&] {
    return s.WithRight(PrincipalFrom(r).id, "admin", [&] { return s.DeleteAccount(id); });
  });
  if (!st) {
    if (st.error().is_not_found()) return writeError(w, 404, "account not found");
    return writeError(w, ChangeRefusalStatus(st.error()), st.error().message);
  }
  w.set_status(204);
}

}  // namespace ludra::api
