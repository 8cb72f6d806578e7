// The authentication layer: where a request's token comes from, which role each method and path
// needs, and the check of the one against the other.
#include "records/auth.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "api/party.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/text.h"

namespace ludra::api {

namespace {

constexpr std::string_view kAuthMemoKey = "api.auth";

constexpr std::string_view kOpen = "";
constexpr std::string_view kUser = "user";
constexpr std::string_view kRunner = "runner";
constexpr std::string_view kAdmin = "admin";

// How a rule's texts are compared with the path: equal, leading part, trailing part, or both a
// leading (a) and a trailing (b) part.
enum class How { exact, prefix, suffix, prefix_suffix };

struct RoleRule {
  std::string_view method;  // "" for every method
  How how;
  std::string_view a;
  std::string_view b;
  std::string_view role;
};

// The first rule that matches gives the role; a path no rule names needs "user".
constexpr RoleRule kRoleRules[] = {
    {"", How::exact, "/healthz", "", kOpen},
    {"", How::exact, "/app", "", kOpen},
    {"", How::exact, "/manifest.webmanifest", "", kOpen},
    {"", How::exact, "/sw.js", "", kOpen},
    {"", How::exact, "/apple-touch-icon.png", "", kOpen},
    {"", How::prefix, "/icon", "", kOpen},
    {"", How::exact, "/login", "", kOpen},
    {"", How::exact, "/signup", "", kOpen},
    {"", How::exact, "/logout", "", kOpen},
    {"", How::exact, "/session", "", kOpen},
    {"", How::exact, "/my", "", kOpen},
    {"", How::exact, "/sso/login", "", kOpen},
    {"", How::exact, "/sso/callback", "", kOpen},
    {"", How::exact, "/saml/login", "", kOpen},
    {"", How::exact, "/saml/acs", "", kOpen},
    {"", How::exact, "/saml/metadata", "", kOpen},
    {"", How::prefix, "/update/", "", kOpen},
    {"", How::exact, "/install-work.sh", "", kOpen},
    {"", How::exact, "/install.sh", "", kOpen},
    {"", How::prefix, "/accounts", "", kAdmin},
    // A joining runner reads the profile it is about to run with: endpoints and keys it holds.
    {"GET", How::exact, "/enroll", "", kRunner},
    {"", How::exact, "/enroll", "", kAdmin},
    {"", How::prefix, "/tokens", "", kAdmin},
    {"", How::exact, "/frontier", "", kAdmin},
    {"", How::prefix, "/integrations", "", kAdmin},
    {"", How::exact, "/sso/config", "", kAdmin},
    {"", How::exact, "/saml/config", "", kAdmin},
    {"", How::prefix, "/scim/", "", kAdmin},
    {"", How::prefix, "/budget", "", kAdmin},
    {"", How::prefix, "/policy", "", kAdmin},
    {"", How::prefix, "/land-policy", "", kAdmin},
    {"DELETE", How::prefix, "/workers/", "", kAdmin},
    {"DELETE", How::prefix, "/endpoints/", "", kAdmin},
    {"POST", How::suffix, "/land", "", kAdmin},
    {"POST", How::prefix_suffix, "/reports/", "/status", kAdmin},
    {"GET", How::exact, "/cost", "", kAdmin},
    {"GET", How::prefix, "/audit", "", kAdmin},
    {"GET", How::exact, "/diag", "", kAdmin},
    {"POST", How::exact, "/diag", "", kRunner},
    {"POST", How::exact, "/models/capability", "", kRunner},
    {"POST", How::exact, "/workers/register", "", kRunner},
    {"", How::prefix_suffix, "/workers/", "/heartbeat", kRunner},
    {"", How::prefix_suffix, "/workers/", "/metadata", kRunner},
    {"POST", How::exact, "/endpoints", "", kRunner},
    {"POST", How::prefix_suffix, "/endpoints/", "/available", kRunner},
    {"GET", How::exact, "/next", "", kRunner},
    // "/complete" falls to "user": a person completes what they claimed, and the handler checks
    // whose claim it is.
    {"POST", How::prefix_suffix, "/tasks/", "/fail", kRunner},
    {"POST", How::prefix_suffix, "/tasks/", "/review", kRunner},
    {"POST", How::exact, "/ledger", "", kRunner},
    {"", How::prefix, "/runner/", "", kRunner},
};

bool Matches(const RoleRule& rule, std::string_view method, std::string_view path) {
  if (!rule.method.empty() && rule.method != method) return false;
  switch (rule.how) {
    case How::exact:
      return path == rule.a;
    case How::prefix:
      return path.starts_with(rule.a);
    case How::suffix:
      return path.ends_with(rule.a);
    case How::prefix_suffix:
      return path.starts_with(rule.a) && path.ends_with(rule.b);
  }
  return false;
}

// One token check per request and store, shared by the rate and authentication layers.
struct AuthMemo {
  StoreRef store;
  std::string token;
  Result<records::Principal> result;
};

}  // namespace

std::string bearerToken(const net::Request& r) {
  constexpr std::string_view kScheme = "Bearer ";
  std::string header = r.headers().get("Authorization");
  if (std::string_view(header).starts_with(kScheme)) {
    return std::string(text::trim_space(std::string_view(header).substr(kScheme.size())));
  }
  if (auto cookie = r.cookie(kSessionCookie)) return std::string(text::trim_space(*cookie));
  return {};
}

bool TokenFromCookie(const net::Request& r) {
  if (std::string_view(r.headers().get("Authorization")).starts_with("Bearer ")) return false;
  auto cookie = r.cookie(kSessionCookie);
  return cookie && !text::trim_space(*cookie).empty();
}

std::string requiredRole(std::string_view method, std::string_view path) {
  if (method == "HEAD") method = "GET";
  for (const RoleRule& rule : kRoleRules) {
    if (Matches(rule, method, path)) return std::string(rule.role);
  }
  return std::string(kUser);
}

Result<records::Principal> Server::authenticate(net::Request& r, const StoreRef& s,
                                                const std::string& token) {
  if (const auto* memo = r.ctx_value<AuthMemo>(kAuthMemoKey)) {
    if (memo->store == s && memo->token == token) return memo->result;
  }
  AuthMemo memo{s, token, s->Authenticate(token)};
  Result<records::Principal> result = memo.result;
  // The frame counts this credential's later requests under the party it turned out to be.
  if (result) {
    Parties().Learn(token, *result, "");
  } else if (result.error().code == Errc::unauthorized) {
    Parties().Forget(token);
  }
  r.ctx()[std::string(kAuthMemoKey)] = std::move(memo);
  return result;
}

HandlerFn Server::authMiddleware(HandlerFn next) {
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    if (!settings_.auth) {
      next(r, w);
      return;
    }
    std::string need = requiredRole(r.method(), DecodedPath(r));
    std::string token = bearerToken(r);
    std::optional<records::Principal> principal;
    if (!token.empty()) {
      auto p = authenticate(r, StoreRefFrom(r), token);
      if (p) {
        principal = std::move(*p);
      } else if (!need.empty()) {
        writeError(w, 401, "unauthorized: " + p.error().message);
        return;
      }
    }
    if (!need.empty()) {
      if (!principal) {
        writeError(w, 401, "unauthorized: bearer token required");
        return;
      }
      if (!records::RoleAtLeast(principal->role, need)) {
        writeError(w, 403, "forbidden: requires role " + need);
        return;
      }
    }
    if (principal) KeepPrincipal(r, std::move(*principal));
    next(r, w);
  };
}

}  // namespace ludra::api
