// OpenID Connect sign-on: the administrator's setting, the trip to the provider and back, and the
// session a browser leaves with. The provider is asked for its endpoints, the code and the
// person's claims; the ID token is not read, so no JWT is checked here. Every sign-on carries a
// PKCE challenge whose verifier stays in the browser's state cookie, so a code is worth nothing
// in another browser.
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/cookies.h"
#include "api/handler.h"
#include "api/model_pool.h"
#include "api/party.h"
#include "api/provider_calls.h"
#include "api/respond.h"
#include "api/sign_on.h"
#include "base/crypto.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "net/framing.h"
#include "net/http_client.h"
#include "records/settings.h"

namespace ludra::api {

namespace {

constexpr std::string_view kStateCookie = "ludra_sso_state";
constexpr int64_t kStateLifetimeSeconds = 10 * 60;
constexpr std::string_view kNotEnabled = "single sign-on is not enabled";
// Between the state and the PKCE verifier in the state cookie; neither ever holds it.
constexpr char kVerifierMark = '.';
// The most any provider answer (discovery, token, userinfo) may hold; a larger one fails the call.
constexpr size_t kMaxProviderAnswer = 1 << 20;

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
  std::string issuer;
  std::string authorization;
  std::string token;
  std::string userinfo;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("issuer", &OidcEndpoints::issuer),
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
  // Kept raw: most providers send a boolean, a few the text "true".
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

  // Only an address the provider says it verified is the person's; one it says nothing about
  // could be anybody's.
  bool EmailVerified() const {
    return email_verified.text == "true" || email_verified.text == "\"true\"";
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

// The issuer without trailing "/": how it is addressed and how accounts record it.
std::string_view IssuerKey(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return issuer;
}

// A provider call: its cancellation and its cap on the answer.
net::ClientRequest ProviderRequest(std::stop_token stop, std::string url) {
  net::ClientRequest req;
  req.url = std::move(url);
  req.stop = std::move(stop);
  req.max_answer_bytes = kMaxProviderAnswer;
  return req;
}

// Base64 with the URL alphabet and no padding, as PKCE writes its values.
std::string Base64Url(std::string_view bytes) {
  std::string out = crypto::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A new PKCE verifier: 32 random bytes, 43 characters.
std::string NewVerifier() {
  auto bytes = crypto::random_bytes(32);
  // As for the state: the source does not fail here, and the value is used as drawn.
  return Base64Url(bytes ? *bytes : randToken() + randToken());
}

std::string ChallengeOf(std::string_view verifier) { return Base64Url(crypto::sha256(verifier)); }

// Whether the provider's endpoint is at the configured issuer's own origin: the server the
// administrator named, wherever it runs.
bool AtIssuer(std::string_view issuer, std::string_view endpoint) {
  std::string origin = url::origin(issuer);
  return !origin.empty() && text::ascii_lower(url::origin(endpoint)) == text::ascii_lower(origin);
}

// The endpoints a discovery document names follow the gateway's address rule: one on this
// machine (loopback, the unspecified address, its own interfaces' addresses) only at the issuer's
// own origin or with loopback endpoints allowed, a link-local one never, so that a provider
// cannot send the client secret or a person's browser to services on the coordinator's machine.
bool MayCall(std::string_view issuer, std::string_view endpoint) {
  return AtIssuer(issuer, endpoint) || UpstreamAddressAllowed(endpoint);
}

// The rule a call to the provider's endpoint is held to when it connects, whatever its name
// resolved to when the document was checked.
std::function<bool(const sockaddr*)> ProviderPeerRule(std::string_view issuer,
                                                      std::string_view endpoint) {
  if (AtIssuer(issuer, endpoint)) return nullptr;
  return UpstreamPeerRule();
}

// A failed provider call, with the detail that may name an internal host or quote the
// provider's answer: for the log, never for the visitor.
void LogProviderFailure(std::string_view what, std::string_view endpoint, const Error& e) {
  log::line("sso: " + std::string(what) + " at " +
            fmt::quote(log::bounded(url::origin(endpoint), 200)) + ": " + log::bounded(e.message));
}

// A discovery document is believed only for the issuer it was fetched for, and only with http or
// https endpoints: the browser is sent to one and the client secret to another.
Result<OidcEndpoints> CheckDiscovery(std::string_view body, std::string_view issuer) {
  OidcEndpoints ep;
  if (auto st = json::decode(body, ep); !st) {
    return fail(wrap("oidc discovery decode", st.error()));
  }
  if (ep.token.empty() || ep.authorization.empty()) {
    return fail(Errc::upstream, "oidc discovery incomplete");
  }
  if (IssuerKey(ep.issuer) != IssuerKey(issuer)) {
    return fail(Errc::upstream, "oidc discovery: issuer " + fmt::quote(ep.issuer) +
                                    " is not the configured " + fmt::quote(issuer));
  }
  const std::pair<std::string_view, const std::string*> endpoints[] = {
      {"authorization_endpoint", &ep.authorization},
      {"token_endpoint", &ep.token},
      {"userinfo_endpoint", &ep.userinfo}};
  for (const auto& [key, value] : endpoints) {
    if (value->empty()) continue;
    if (!url::is_web_address(*value)) {
      return fail(Errc::upstream, "oidc discovery: " + std::string(key) + " " +
                                      fmt::quote(log::bounded(*value, 200)) +
                                      " is not an http or https address");
    }
    if (!MayCall(issuer, *value)) {
      return fail(Errc::upstream, "oidc discovery: " + std::string(key) + " " +
                                      fmt::quote(log::bounded(*value, 200)) +
                                      " is on this machine or its link");
    }
  }
  return ep;
}

// The issuer's discovery document, kept for a few minutes and fetched once at a time however many
// sign-ons ask (provider_calls.h), then checked.
Result<OidcEndpoints> oidcDiscover(std::stop_token stop, std::string_view issuer,
                                   const net::ShareHolder& holder) {
  std::string address = std::string(IssuerKey(issuer)) + "/.well-known/openid-configuration";
  auto body = KeptDocument(address, stop, holder, [&]() -> Result<FetchedDocument> {
    auto resp = ProviderClient().send(ProviderRequest(stop, address));
    if (!resp) return fail(resp.error());
    if (resp->status != 200) {
      return fail(Errc::upstream, "oidc discovery: status " + std::to_string(resp->status));
    }
    return FetchedDocument{std::move(resp->body), KeepFor(resp->headers)};
  });
  if (!body) return fail(body.error());
  return CheckDiscovery(*body, issuer);
}

// What a visitor is answered when discovery fails: the provider is busy (503) or unavailable
// (502); the detail, which may name an internal host, goes to the log.
void AnswerDiscoveryFailure(net::ResponseWriter& w, std::string_view issuer, const Error& e,
                            std::string_view answer) {
  if (e.code == Errc::unavailable) return writeError(w, 503, e.message);
  log::line("sso: discovery at " + fmt::quote(log::bounded(issuer, 200)) + ": " +
            log::bounded(e.message));
  writeError(w, 502, answer);
}

Result<std::string> oidcExchange(std::stop_token stop, const std::string& token_endpoint,
                                 const records::SSOConfig& cfg, const std::string& code,
                                 const std::string& verifier, const net::ShareHolder& holder) {
  url::Values form;
  form.set("grant_type", "authorization_code");
  form.set("code", code);
  form.set("code_verifier", verifier);
  form.set("redirect_uri", cfg.redirect_url);
  form.set("client_id", cfg.client_id);
  form.set("client_secret", cfg.client_secret);
  auto turn = ProviderTurn::Take(token_endpoint, holder);
  if (!turn) return fail(ProviderBusy(kIdentityProvider));
  auto req = ProviderRequest(std::move(stop), token_endpoint);
  req.allow_peer = ProviderPeerRule(cfg.issuer, token_endpoint);
  req.method = "POST";
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  req.body = url::encode_query(form);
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
                                std::string_view issuer, std::string_view access_token,
                                const net::ShareHolder& holder) {
  auto turn = ProviderTurn::Take(userinfo_endpoint, holder);
  if (!turn) return fail(ProviderBusy(kIdentityProvider));
  auto req = ProviderRequest(std::move(stop), userinfo_endpoint);
  req.allow_peer = ProviderPeerRule(issuer, userinfo_endpoint);
  req.headers.set("Authorization", "Bearer " + std::string(access_token));
  req.headers.set("Accept", "application/json");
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

// Names a person picks (preferred_username, and sub at some providers) are not identity. An
// existing account is entered only by the issuer and subject a sign-on made or linked it for, or
// by an e-mail address the provider verified; a picked name only ever makes a new account, and
// never one that looks like an address, which the address's owner would later be refused.
Result<records::Account> accountForClaims(store::Store& s, const records::SSOConfig& cfg,
                                          const OidcClaims& claims) {
  if (!claims.email.empty() && !claims.EmailVerified()) {
    return fail(Errc::forbidden,
                "the identity provider has not verified the e-mail " + fmt::quote(claims.email));
  }
  // Without a subject an account could never be found again by it.
  if (claims.sub.empty()) return fail(Errc::bad_input, "no identity in sso claims");
  SignOnClaims c;
  c.who = {std::string(IssuerKey(cfg.issuer)), claims.sub};
  c.origin = store::AccountOrigin::oidc;
  c.email = claims.email;
  c.name = claims.preferred_username.empty() ? claims.sub : claims.preferred_username;
  c.display_name = claims.name;
  c.role = cfg.default_role;
  c.project = cfg.default_project;
  return provisionSSOAccount(s, c);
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

void ssoLogin(const Settings& settings, net::Request& r, net::ResponseWriter& w) {
  // Sign-in steps end in the browser's session: none of them is shown inside another site's frame.
  net::deny_framing(w.headers());
  auto cfg = EnabledConfig(store(r));
  if (!cfg) return writeError(w, 404, kNotEnabled);
  auto ep = oidcDiscover(r.stop_token(), cfg->issuer, HolderOf(r));
  if (!ep) {
    return AnswerDiscoveryFailure(w, cfg->issuer, ep.error(),
                                  "sso discovery failed: " + std::string(kProviderUnavailable));
  }
  std::string state = randToken();
  std::string verifier = NewVerifier();
  // It holds the verifier: Secure as the session cookie is, when the browser came over TLS.
  setCookie(w, kStateCookie, state + kVerifierMark + verifier,
            std::time(nullptr) + kStateLifetimeSeconds, SameSite::lax, ReachedOverTLS(settings, r));
  url::Values q;
  q.set("code_challenge", ChallengeOf(verifier));
  q.set("code_challenge_method", "S256");
  q.set("response_type", "code");
  q.set("client_id", cfg->client_id);
  q.set("redirect_uri", cfg->redirect_url);
  q.set("scope", "openid email profile");
  q.set("state", state);
  w.headers().set("Location", WithQuery(ep->authorization, url::encode_query(q)));
  w.set_status(302);
}

void ssoCallback(const Settings& settings, net::Request& r, net::ResponseWriter& w) {
  net::deny_framing(w.headers());
  store::Store& s = store(r);
  auto cfg = EnabledConfig(s);
  if (!cfg) return writeError(w, 404, kNotEnabled);
  std::string state = r.query("state");
  auto cookie = r.cookie(kStateCookie);
  std::string_view kept = cookie ? std::string_view(*cookie) : std::string_view();
  auto mark = kept.find(kVerifierMark);
  std::string_view verifier = mark == std::string_view::npos ? "" : kept.substr(mark + 1);
  kept = kept.substr(0, mark);
  if (kept.empty() || verifier.empty() || !PlausibleParam(verifier) ||
      state.size() > kMaxSignOnParam || kept != state) {
    return writeError(w, 400, "invalid sso state");
  }
  std::string code = r.query("code");
  if (code.empty()) return writeError(w, 400, "missing code");
  if (!PlausibleParam(code)) return writeError(w, 400, "invalid code");
  auto ep = oidcDiscover(r.stop_token(), cfg->issuer, HolderOf(r));
  if (!ep) return AnswerDiscoveryFailure(w, cfg->issuer, ep.error(), "sso discovery failed");
  auto access =
      oidcExchange(r.stop_token(), ep->token, *cfg, code, std::string(verifier), HolderOf(r));
  if (!access) {
    LogProviderFailure("token exchange", ep->token, access.error());
    return writeError(w, 502, "sso token exchange failed");
  }
  auto claims = oidcUserInfo(r.stop_token(), ep->userinfo, cfg->issuer, *access, HolderOf(r));
  if (!claims) {
    LogProviderFailure("userinfo", ep->userinfo, claims.error());
    return writeError(w, 502, "sso userinfo failed");
  }
  auto account = accountForClaims(s, *cfg, *claims);
  if (!account) {
    return writeError(w, 403, "sso account provisioning failed: " + account.error().message);
  }
  // Minted only if the account is, at the insert, as provisioning found it.
  auto session = s.CreateSessionToken(*account, records::kSessionLifetimeSeconds);
  if (!session) {
    if (session.error().code == Errc::forbidden) {
      return writeError(w, 403, "sso account provisioning failed: " + session.error().message);
    }
    return writeError(w, 500, session.error().message);
  }
  setSessionCookie(settings, r, w, session->secret, session->expires);
  deleteCookie(w, kStateCookie, SameSite::lax, ReachedOverTLS(settings, r));
  w.headers().set("Location", "/app");
  w.set_status(302);
}

}  // namespace ludra::api
