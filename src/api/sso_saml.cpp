// The SAML 2.0 service provider: the administrator's setting, the coordinator's metadata, the
// redirect-binding request to the identity provider and the assertion consumer service. The XML
// signatures are verified by lasso; before lasso sees a response, its shape is checked here (see
// saml::CheckShape), and after, its addressee, request, audience and times.
#include <libxml/parser.h>
// lasso after libxml2.
#include <lasso/lasso.h>
#include <lasso/saml-2.0/saml2_helper.h>
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_name_id_policy.h>
#include <lasso/xml/saml-2.0/samlp2_response.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/cookies.h"
#include "api/handler.h"
#include "api/respond.h"
#include "api/saml.h"
#include "api/saml_provider.h"
#include "api/sign_on.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/url.h"
#include "net/framing.h"
#include "records/settings.h"

namespace ludra::api {

namespace {

constexpr std::string_view kRequestCookie = "ludra_saml_req";
constexpr int64_t kRequestLifetimeSeconds = 10 * 60;
constexpr std::string_view kNotEnabled = "saml sign-on is not enabled";
constexpr std::string_view kPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
constexpr int64_t kIssueSkewSeconds = 90;
constexpr int64_t kExpirySkewSeconds = 180;
constexpr std::string_view kTransientRefused =
    "saml: the identity provider sent a transient NameID, which changes at every sign-on; set "
    "the NameID format of this service provider at the identity provider to persistent "
    "(urn:oasis:names:tc:SAML:2.0:nameid-format:persistent)";

// Handler-built answers: keys in ascending order.
struct SAMLAnswer {
  std::string acs_url;
  bool allow_idp_initiated = false;
  bool configured = false;
  std::string default_project;
  std::string default_role;
  bool enabled = false;
  bool has_idp_metadata_xml = false;
  bool has_keypair = false;
  std::string idp_metadata_url;
  std::string sp_entity_id;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("acsUrl", &SAMLAnswer::acs_url),
        json::field("allowIdpInitiated", &SAMLAnswer::allow_idp_initiated),
        json::field("configured", &SAMLAnswer::configured),
        json::field("defaultProject", &SAMLAnswer::default_project),
        json::field("defaultRole", &SAMLAnswer::default_role),
        json::field("enabled", &SAMLAnswer::enabled),
        json::field("hasIdpMetadataXml", &SAMLAnswer::has_idp_metadata_xml),
        json::field("hasKeypair", &SAMLAnswer::has_keypair),
        json::field("idpMetadataUrl", &SAMLAnswer::idp_metadata_url),
        json::field("spEntityId", &SAMLAnswer::sp_entity_id),
    };
  }
};

struct SetSAMLAnswer {
  bool enabled = false;
  std::string sp_entity_id;

  static constexpr auto json_fields() {
    return std::tuple{json::field("enabled", &SetSAMLAnswer::enabled),
                      json::field("spEntityId", &SetSAMLAnswer::sp_entity_id)};
  }
};

struct LoginFree {
  void operator()(LassoLogin* l) const { lasso_login_destroy(l); }
};
std::string Str(const char* s) { return s ? s : ""; }

// The setting when sign-on may be used.
std::optional<records::SAMLConfig> EnabledConfig(store::Store& s) {
  auto cfg = s.GetSAMLConfig();
  if (!cfg || !*cfg || !(*cfg)->enabled) return std::nullopt;
  return **cfg;
}

// The request cookie must ride the identity provider's cross-site POST back: over https it is
// sent with SameSite=None (which needs Secure); over plain http it stays Lax, and Secure as the
// session cookie is, when the browser reached the coordinator over TLS.
struct RequestCookie {
  SameSite same_site;
  bool secure;
};
RequestCookie RequestCookieOf(const Settings& settings, const net::Request& r,
                              const std::string& acs_url) {
  if (acs_url.starts_with("https://")) return {SameSite::none_secure, true};
  return {SameSite::lax, ReachedOverTLS(settings, r)};
}

// Why a validated response is still refused, or "" when it is accepted.
std::string Judge(const saml::Shape& shape, LassoLogin* login, const saml::Provider& sp,
                  const std::vector<std::string>& accepted) {
  LassoProfile* profile = LASSO_PROFILE(login);
  // A response signature that does not verify refuses the whole response, whatever signs the
  // assertion.
  if (shape.response_signed && lasso_profile_get_signature_status(profile) != 0) {
    return "response signature";
  }
  if (!LASSO_IS_SAMLP2_RESPONSE(profile->response)) return "no response";
  auto* response = LASSO_SAMLP2_RESPONSE(profile->response);
  if (g_list_length(response->Assertion) != 1) return "assertion count";
  auto* assertion = LASSO_SAML2_ASSERTION(response->Assertion->data);
  // The assertion lasso verified is the one whose data is read.
  if (shape.assertion_id.empty() || Str(assertion->ID) != shape.assertion_id) {
    return "assertion id";
  }
  if (!shape.destination.empty() && shape.destination != sp.acs_url) return "destination";
  if (shape.recipient != sp.acs_url) return "recipient";
  bool answered = false;
  for (const std::string& id : accepted) {
    if (shape.in_response_to == id && shape.subject_in_response_to == id) answered = true;
  }
  if (!answered) return "in response to";
  if (lasso_saml2_assertion_validate_conditions(assertion, sp.entity_id.c_str()) !=
      LASSO_SAML2_ASSERTION_VALID) {
    return "conditions";
  }
  // A bearer assertion without an audience could be replayed at any service provider of the same
  // identity provider: it must name this one, in every restriction it carries.
  if (shape.audience_restrictions.empty()) return "no audience";
  for (const std::vector<std::string>& audiences : shape.audience_restrictions) {
    if (std::find(audiences.begin(), audiences.end(), sp.entity_id) == audiences.end()) {
      return "audience";
    }
  }
  int64_t now = std::time(nullptr);
  int64_t issued = saml::ParseInstant(shape.issue_instant);
  if (issued < 0 || issued > now + kIssueSkewSeconds || issued < now - kIssueSkewSeconds) {
    return "issue instant";
  }
  int64_t until = saml::ParseInstant(shape.subject_not_on_or_after);
  if (until < 0 || now >= until + kExpirySkewSeconds) return "subject expired";
  // The assertion's own window, when it gives one.
  if (!shape.not_before.empty()) {
    int64_t from = saml::ParseInstant(shape.not_before);
    if (from < 0 || now + kIssueSkewSeconds < from) return "not yet valid";
  }
  if (!shape.not_on_or_after.empty()) {
    int64_t end = saml::ParseInstant(shape.not_on_or_after);
    if (end < 0 || now >= end + kExpirySkewSeconds) return "conditions expired";
  }
  return "";
}

// Until when an accepted assertion's ID must be remembered: as long as any time check above could
// still pass for it.
int64_t KeepUntil(const saml::Shape& shape) {
  int64_t issued = saml::ParseInstant(shape.issue_instant) + kIssueSkewSeconds;
  int64_t until = saml::ParseInstant(shape.subject_not_on_or_after) + kExpirySkewSeconds;
  return std::max(issued, until);
}

}  // namespace

void getSAML(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto cfg = store(r).GetSAMLConfig();
  if (!cfg) return writeError(w, 500, cfg.error().message);
  SAMLAnswer a;
  if (*cfg) {
    const records::SAMLConfig& c = **cfg;
    a.acs_url = c.acs_url;
    a.allow_idp_initiated = c.allow_idp_initiated;
    a.configured = true;
    a.default_project = c.default_project;
    a.default_role = c.default_role;
    a.enabled = c.enabled;
    a.has_idp_metadata_xml = !c.idp_metadata_xml.empty();
    a.has_keypair = !c.sp_key.empty();
    a.idp_metadata_url = c.idp_metadata_url;
    a.sp_entity_id = c.sp_entity_id;
  }
  writeJSON(w, 200, a);
}

void setSAML(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::SAMLConfig body;
  if (auto st = readJSON(r, body); !st) return writeError(w, 400, st.error().message);
  store::Store& s = store(r);
  auto stored = s.GetSAMLConfig();
  bool has_key = stored && *stored && !(*stored)->sp_key.empty();
  if (body.sp_key.empty() && !has_key) {
    auto pair = saml::GenerateSPKeypair();
    if (!pair) return writeError(w, 500, "generate SP keypair: " + pair.error().message);
    body.sp_cert = std::move(pair->cert_pem);
    body.sp_key = std::move(pair->key_pem);
  }
  SetSAMLAnswer answer{body.enabled, body.sp_entity_id};
  if (auto st = s.SetSAMLConfig(std::move(body)); !st) {
    return writeError(w, 400, st.error().message);
  }
  writeJSON(w, 200, answer);
}

namespace {

void writeBusy(net::ResponseWriter& w) {
  w.headers().set("Retry-After", "1");
  writeError(w, 503, "saml: busy with other sign-ons; try again shortly");
}

// The provider of the request's store and cfg, in a place (held by place) of SAML's bounded ones;
// answers the failure itself (status_of_failure for a provider that cannot be built) and gives
// nullopt.
std::optional<saml::ProviderLease> LeaseFor(net::Request& r, net::ResponseWriter& w,
                                            const records::SAMLConfig& cfg, saml::PlacePtr& place,
                                            int status_of_failure, std::string_view prefix) {
  auto idp_xml = saml::IdpMetadataOf(r.stop_token(), cfg);
  if (idp_xml) {
    place = saml::TakePlace(r);
    if (!place) {
      writeBusy(w);
      return std::nullopt;
    }
  }
  auto lease = idp_xml ? saml::LeaseProvider(store(r).Path(), cfg, std::move(*idp_xml))
                       : Result<saml::ProviderLease>(fail(idp_xml.error()));
  if (!lease) {
    writeError(w, lease.error().code == Errc::unavailable ? 503 : status_of_failure,
               std::string(prefix) + lease.error().message);
    return std::nullopt;
  }
  return std::move(*lease);
}

}  // namespace

void samlMetadata(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto cfg = store(r).GetSAMLConfig();
  if (!cfg || !*cfg) return writeError(w, 404, "saml is not configured");
  saml::PlacePtr place;
  if ((*cfg)->enabled) {
    auto sp = LeaseFor(r, w, **cfg, place, 500, "");
    if (!sp) return;
    w.headers().set("Content-Type", "application/samlmetadata+xml");
    w.set_status(200);
    (void)w.write(sp->provider().metadata);
    return;
  }
  place = saml::TakePlace(r);
  if (!place) return writeBusy(w);
  auto metadata = saml::OwnMetadata(**cfg);
  if (!metadata) return writeError(w, 500, metadata.error().message);
  w.headers().set("Content-Type", "application/samlmetadata+xml");
  w.set_status(200);
  (void)w.write(*metadata);
}

void samlLogin(const Settings& settings, net::Request& r, net::ResponseWriter& w) {
  // Sign-in steps end in the browser's session: none of them is shown inside another site's frame.
  net::deny_framing(w.headers());
  auto cfg = EnabledConfig(store(r));
  if (!cfg) return writeError(w, 404, kNotEnabled);
  saml::PlacePtr place;
  auto lease = LeaseFor(r, w, *cfg, place, 502, "saml: ");
  if (!lease) return;
  const saml::Provider* sp = &lease->provider();
  if (sp->idp.redirect_sso.empty()) {
    return writeError(w, 502, "saml: IdP has no HTTP-Redirect SSO endpoint");
  }
  std::unique_ptr<LassoLogin, LoginFree> login(lasso_login_new(lease->server()));
  int rc = login ? lasso_login_init_authn_request(login.get(), sp->idp.entity_id.data(),
                                                  LASSO_HTTP_METHOD_REDIRECT)
                 : -1;
  if (rc != 0) {
    return writeError(w, 500, "saml: build authn request: " + Str(lasso_strerror(rc)));
  }
  auto* request = LASSO_SAMLP2_AUTHN_REQUEST(LASSO_PROFILE(login.get())->request);
  g_free(request->ProtocolBinding);
  request->ProtocolBinding = g_strdup(std::string(kPostBinding).c_str());
  // The name identifier links the account, so it must be the same at every sign-on: persistent,
  // made by the identity provider on the person's first visit. The library's default would be a
  // transient one, new each time.
  if (request->NameIDPolicy == nullptr) {
    request->NameIDPolicy = LASSO_SAMLP2_NAME_ID_POLICY(lasso_samlp2_name_id_policy_new());
  }
  g_free(request->NameIDPolicy->Format);
  request->NameIDPolicy->Format = g_strdup(std::string(saml::kPersistentNameID).c_str());
  request->NameIDPolicy->AllowCreate = TRUE;
  rc = lasso_login_build_authn_request_msg(login.get());
  if (rc != 0) return writeError(w, 500, "saml: redirect: " + Str(lasso_strerror(rc)));
  std::string id = Str(LASSO_SAMLP2_REQUEST_ABSTRACT(request)->ID);
  std::string location = Str(LASSO_PROFILE(login.get())->msg_url);
  RequestCookie kind = RequestCookieOf(settings, r, cfg->acs_url);
  setCookie(w, kRequestCookie, id, std::time(nullptr) + kRequestLifetimeSeconds, kind.same_site,
            kind.secure);
  w.headers().set("Location", location);
  w.set_status(302);
}

void samlACS(const Settings& settings, net::Request& r, net::ResponseWriter& w) {
  net::deny_framing(w.headers());
  store::Store& s = store(r);
  auto cfg = EnabledConfig(s);
  if (!cfg) return writeError(w, 404, kNotEnabled);
  saml::PlacePtr place;
  auto lease = LeaseFor(r, w, *cfg, place, 502, "saml: ");
  if (!lease) return;
  const saml::Provider* sp = &lease->provider();

  auto body = r.body();
  if (!body) return writeError(w, 400, "saml: bad form");
  url::Values form = url::parse_query(*body);
  std::string encoded = form.get("SAMLResponse");
  if (encoded.size() > saml::kMaxSAMLResponse)
    return writeError(w, 400, "saml: SAMLResponse too large");
  if (form.get("RelayState").size() > saml::kMaxRelayState) {
    return writeError(w, 400, "saml: RelayState too long");
  }
  auto xml = crypto::base64_decode(encoded);
  if (encoded.empty() || !xml) return writeError(w, 400, "saml: malformed SAMLResponse");
  // Parsed once, whatever its encoding, before anything reads its content or lasso sees it.
  auto doc = saml::ParseXml(*xml);
  if (!doc && doc.error().code == Errc::forbidden) {
    return writeError(w, 400, "saml: SAMLResponse declares a DTD");
  }
  if (!doc) return writeError(w, 400, "saml: malformed SAMLResponse");
  // The visitor learns only that the response was refused; the log says why, in the library's
  // words, and never quotes the response.
  auto refuse = [&](std::string_view why) {
    log::line("saml: response refused: " + std::string(why));
    writeError(w, 403, "saml: invalid assertion");
  };
  auto shape = saml::CheckShape(**doc);
  if (!shape) {
    doc->reset();
    return refuse(shape.error().message);
  }
  // An unsigned Response may leave out its Issuer (Web SSO profile); lasso finds the identity
  // provider only by it. The configured provider is named in when the assertion names it as its
  // issuer and is signed: lasso then verifies that signature with the provider's key.
  if (!shape->response_has_issuer) {
    if (shape->response_signed || !shape->assertion_signed ||
        shape->assertion_issuer != sp->idp.entity_id) {
      doc->reset();
      return refuse("no response issuer, and the assertion is not signed by the identity provider");
    }
    auto named = saml::WithResponseIssuer(**doc, sp->idp.entity_id);
    if (!named) {
      doc->reset();
      return refuse(named.error().message);
    }
    encoded = crypto::base64_encode(*named);
  }
  doc->reset();

  std::vector<std::string> accepted;
  if (auto cookie = r.cookie(kRequestCookie); cookie && !cookie->empty()) {
    accepted.push_back(*cookie);
  }
  if (cfg->allow_idp_initiated) accepted.emplace_back();

  std::unique_ptr<LassoLogin, LoginFree> login(lasso_login_new(lease->server()));
  if (!login) return refuse("lasso: no login object");
  int rc = lasso_login_process_authn_response_msg(login.get(), encoded.data());
  // An unsigned response whose assertion is signed is reported as a missing message signature.
  bool unsigned_response_ok = rc == LASSO_DS_ERROR_SIGNATURE_NOT_FOUND && !shape->response_signed;
  if (rc != 0 && !unsigned_response_ok) {
    return refuse("lasso " + std::to_string(rc) + ": " + Str(lasso_strerror(rc)));
  }
  if (std::string why = Judge(*shape, login.get(), *sp, accepted); !why.empty()) {
    return refuse(why);
  }
  // A valid response can be copied: its assertion signs in once.
  auto first = s.UseSAMLAssertion(shape->assertion_id, KeepUntil(*shape), std::time(nullptr));
  if (!first) return writeError(w, 500, first.error().message);
  if (!*first) return writeError(w, 403, "saml: assertion already used");

  // A transient name identifier is new at every sign-on: as a link it would hold for one visit, and
  // make a new account (or a refusal) at the next.
  if (shape->assertion.name_id_format == saml::kTransientNameID) {
    return writeError(w, 403, std::string(kTransientRefused));
  }
  // The name identifier is the person's identity at this identity provider, and names an account
  // only when no address is asserted; the asserted address is one the provider stands for.
  SignOnClaims claims;
  claims.email = saml::samlEmailAttribute(shape->assertion);
  claims.name = shape->assertion.name_id;
  if (claims.email.empty() && claims.name.empty()) {
    return writeError(w, 403, "saml: no email/nameid in assertion");
  }
  claims.who = {sp->idp.entity_id, shape->assertion.name_id};
  claims.origin = store::AccountOrigin::saml;
  claims.display_name = saml::samlDisplayName(shape->assertion);
  claims.role = cfg->default_role;
  claims.project = cfg->default_project;
  auto account = provisionSSOAccount(s, claims);
  if (!account) {
    return writeError(w, 403, "saml: account provisioning failed: " + account.error().message);
  }
  // Minted only if the account is, at the insert, as provisioning found it.
  auto session = s.CreateSessionToken(*account, records::kSessionLifetimeSeconds);
  if (!session) {
    if (session.error().code == Errc::forbidden) {
      return writeError(w, 403, "saml: account provisioning failed: " + session.error().message);
    }
    return writeError(w, 500, session.error().message);
  }
  setSessionCookie(settings, r, w, session->secret, session->expires);
  RequestCookie kind = RequestCookieOf(settings, r, cfg->acs_url);
  deleteCookie(w, kRequestCookie, kind.same_site, kind.secure);
  w.headers().set("Location", "/app");
  w.set_status(302);
}

}  // namespace ludra::api
