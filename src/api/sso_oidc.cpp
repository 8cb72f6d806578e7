// OpenID Connect sign-on: the administrator's setting, the trip to the provider and back, and the
// session a browser leaves with. The provider is asked for its endpoints, the code and the
// person's claims; the ID token is not read, so no JWT is checked here.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/cookies.h"
#include "api/handler.h"
#include "api/respond.h"
#include "api/sign_on.h"
#include "base/json.h"
#include "base/url.h"
#include "net/http_client.h"
#include "records/settings.h"

namespace ludra::api {

namespace {

constexpr std::string_view kStateCookie = "ludra_sso_state";
constexpr int64_t kStateLifetimeSeconds = 10 * 60;
constexpr std::string_view kNotEnabled = "single sign-on is not enabled";

// Handler-built answers: keys in ascending order.
struct SSOAnswer {
  std::string client_id;
  bool configured = false;
  std::string default_project;
  std::string default_role;
  bool enabled = false;
  bool has_secret = false;
  std::string issuer;
  std::string redirect_url;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("clientId", &SSOAnswer::client_id),
        json::field("configured", &SSOAnswer::configured),
        json::field("defaultProject", &SSOAnswer::default_project),
        json::field("defaultRole", &SSOAnswer::default_role),
        json::field("enabled", &SSOAnswer::enabled),
        json::field("hasSecret", &SSOAnswer::has_secret),
        json::field("issuer", &SSOAnswer::issuer),
        json::field("redirectUrl", &SSOAnswer::redirect_url),
    };
  }
};

struct SetSSOAnswer {
  bool enabled = false;
  std::string issuer;

  static constexpr auto json_fields() {
    return std::tuple{json::field("enabled", &SetSSOAnswer::enabled),
                      json::field("issuer", &SetSSOAnswer::issuer)};
  }
};

struct OidcEndpoints {
  std::string authorization;
  std::string token;
  std::string userinfo;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("authorization_endpoint", &OidcEndpoints::authorization),
        json::field("token_endpoint", &OidcEndpoints::token),
        json::field("userinfo_endpoint", &OidcEndpoints::userinfo),
    };
  }
};

struct TokenAnswer {
  std::string access_token;

  static constexpr auto json_fields() {
    return std::tuple{json::field("access_token", &TokenAnswer::access_token)};
  }
};

struct OidcClaims {
  std::string sub;
  std::string email;
  std::string name;
  std::string preferred_username;
  // Kept raw: most providers send a boolean, a few the text "false".
  json::Raw email_verified;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("sub", &OidcClaims::sub),
        json::field("email", &OidcClaims::email),
        json::field("name", &OidcClaims::name),
        json::field("preferred_username", &OidcClaims::preferred_username),
        json::field("email_verified", &OidcClaims::email_verified),
    };
  }

  // An address the provider says it has not verified could be anybody's.
  bool EmailUsable() const {
    return email_verified.text != "false" && email_verified.text != "\"false\"";
  }
};

// One client for every provider call, with the 15 s time-out of calls to identity providers.
const net::HttpClient& ProviderClient() {
  static const net::HttpClient client(std::chrono::seconds(15));
  return client;
}

// The setting when sign-on may be used; nullopt when it is unreadable, absent or switched off.
std::optional<records::SSOConfig> EnabledConfig(store::Store& s) {
  auto cfg = s.GetSSOConfig();
  if (!cfg || !*cfg || !(*cfg)->enabled) return std::nullopt;
  return **cfg;
}

Result<OidcEndpoints> oidcDiscover(std::stop_token stop, std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  net::ClientRequest req;
  req.url = std::string(issuer) + "/.well-known/openid-configuration";
  req.stop = std::move(stop);
  auto resp = ProviderClient().send(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(Errc::upstream, "oidc discovery: status " + std::to_string(resp->status));
  }
  OidcEndpoints ep;
  if (auto st = json::decode(resp->body, ep); !st) {
    return fail(wrap("oidc discovery decode", st.error()));
  }
  if (ep.token.empty() || ep.authorization.empty()) {
    return fail(Errc::upstream, "oidc discovery incomplete");
  }
  return ep;
}

Result<std::string> oidcExchange(std::stop_token stop, const std::string& token_endpoint,
                                 const records::SSOConfig& cfg, const std::string& code) {
  url::Values form;
  form.set("grant_type", "authorization_code");
  form.set("code", code);
  form.set("redirect_uri", cfg.redirect_url);
  form.set("client_id", cfg.client_id);
  form.set("client_secret", cfg.client_secret);
  net::ClientRequest req;
  req.method = "POST";
  req.url = token_endpoint;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  req.body = url::encode_query(form);
  req.stop = std::move(stop);
  auto resp = ProviderClient().send(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(Errc::upstream,
                "oidc token exchange: status " + std::to_string(resp->status) + ": " + resp->body);
  }
  TokenAnswer answer;
  if (auto st = json::decode(resp->body, answer); !st) {
    return fail(wrap("oidc token decode", st.error()));
  }
  if (answer.access_token.empty()) {
    return fail(Errc::upstream, "oidc token exchange: no access_token");
  }
  return answer.access_token;
}

Result<OidcClaims> oidcUserInfo(std::stop_token stop, const std::string& userinfo_endpoint,
                                std::string_view access_token) {
  net::ClientRequest req;
  req.url = userinfo_endpoint;
  req.headers.set("Authorization", "Bearer " + std::string(access_token));
  req.headers.set("Accept", "application/json");
  req.stop = std::move(stop);
  auto resp = ProviderClient().send(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(Errc::upstream, "oidc userinfo: status " + std::to_string(resp->status));
  }
  OidcClaims claims;
  if (auto st = json::decode(resp->body, claims); !st) {
    return fail(wrap("oidc userinfo decode", st.error()));
  }
  return claims;
}

Result<records::Account> accountForClaims(store::Store& s, const records::SSOConfig& cfg,
                                          const OidcClaims& claims) {
  std::string username = claims.EmailUsable() ? claims.email : std::string();
  if (username.empty()) username = claims.preferred_username;
  if (username.empty()) username = claims.sub;
  if (username.empty()) return fail(Errc::bad_input, "no identity in sso claims");
  return provisionSSOAccount(s, username, claims.name, cfg.default_role, cfg.default_project);
}

// The authorization endpoint with the query added after what it may already carry.
std::string WithQuery(std::string_view endpoint, std::string_view query) {
  std::string out(endpoint);
  auto q = endpoint.find('?');
  if (q == std::string_view::npos) {
    out += '?';
  } else if (endpoint.back() != '?' && endpoint.back() != '&') {
    out += '&';
  }
  out += query;
  return out;
}

// A value a provider hands back through the browser: bounded, and visible ASCII only.
bool PlausibleParam(std::string_view v) {
  if (v.size() > kMaxSignOnParam) return false;
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

void getSSO(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto cfg = store(r).GetSSOConfig();
  if (!cfg) return writeError(w, 500, cfg.error().message);
  SSOAnswer a;
  if (*cfg) {
    const records::SSOConfig& c = **cfg;
    a = SSOAnswer{c.client_id,    true,          c.default_project,
                  c.default_role, c.enabled,     !c.client_secret.empty(),
                  c.issuer,       c.redirect_url};
  }
  writeJSON(w, 200, a);
}

void setSSO(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::SSOConfig body;
  if (auto st = readJSON(r, body); !st) return writeError(w, 400, st.error().message);
  SetSSOAnswer answer{body.enabled, body.issuer};
  if (auto st = store(r).SetSSOConfig(std::move(body)); !st) {
    return writeError(w, 400, st.error().message);
  }
  writeJSON(w, 200, answer);
}

void ssoLogin(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto cfg = EnabledConfig(store(r));
  if (!cfg) return writeError(w, 404, kNotEnabled);
  auto ep = oidcDiscover(r.stop_token(), cfg->issuer);
  if (!ep) return writeError(w, 502, "sso discovery failed: " + ep.error().message);
  std::string state = randToken();
  setCookie(w, kStateCookie, state, std::time(nullptr) + kStateLifetimeSeconds);
  url::Values q;
  q.set("response_type", "code");
  q.set("client_id", cfg->client_id);
  q.set("redirect_uri", cfg->redirect_url);
  q.set("scope", "openid email profile");
  q.set("state", state);
  w.headers().set("Location", WithQuery(ep->authorization, url::encode_query(q)));
  w.set_status(302);
}

void ssoCallback(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  auto cfg = EnabledConfig(s);
  if (!cfg) return writeError(w, 404, kNotEnabled);
  std::string state = r.query("state");
  auto cookie = r.cookie(kStateCookie);
  if (!cookie || cookie->empty() || state.size() > kMaxSignOnParam || *cookie != state) {
    return writeError(w, 400, "invalid sso state");
  }
  std::string code = r.query("code");
  if (code.empty()) return writeError(w, 400, "missing code");
  if (!PlausibleParam(code)) return writeError(w, 400, "invalid code");
  auto ep = oidcDiscover(r.stop_token(), cfg->issuer);
  if (!ep) return writeError(w, 502, "sso discovery failed");
  auto access = oidcExchange(r.stop_token(), ep->token, *cfg, code);
  if (!access) return writeError(w, 502, "sso token exchange failed");
  auto claims = oidcUserInfo(r.stop_token(), ep->userinfo, *access);
  if (!claims) return writeError(w, 502, "sso userinfo failed");
  auto account = accountForClaims(s, *cfg, *claims);
  if (!account) {
    return writeError(w, 403, "sso account provisioning failed: " + account.error().message);
  }
  auto session = s.CreateSessionToken(*account, records::kSessionLifetimeSeconds);
  if (!session) return writeError(w, 500, session.error().message);
  setSessionCookie(w, session->secret, session->expires);
  deleteCookie(w, kStateCookie);
  w.headers().set("Location", "/app");
  w.set_status(302);
}

}  // namespace ludra::api
