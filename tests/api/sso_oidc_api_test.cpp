/*
 * Runs the single sign-on routes against a scripted fake identity provider (idp_), whose
 * discovery, token and userinfo answers each test replaces. OidcTest::SetUp installs good answers
 * and an enabled configuration. Login is /sso/login, which redirects to the provider and sets the
 * state cookie. The callback is /sso/callback, which checks the state and verifier, exchanges the
 * code, reads claims and signs a person in. The tests check the browser's redirect and cookies,
 * the store's accounts, the requests the fake received and the log lines. A test that changes the
 * discovery document must call ForgetKeptDocumentsForTest afterwards, or the coordinator keeps
 * answering from the document it read before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/model_pool.h"
#include "api/provider_calls.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "fakes/fake_http.h"
#include "support/log_lines.h"

namespace ludra::api {
namespace {

using fakes::FakeHttp;
using fakes::ScriptedResponse;
using testing::MakeRequest;
using testing::Serve;

// The PKCE verifier the tests' state cookie carries.
const std::string kVerifier = "dBjftJeZ4CVP-mJ92TTDJ6FEtAeEAsSidh-1OoDaOD0";

// The S256 challenge of a verifier, written out independently of the coordinator's code.
std::string Challenge(const std::string& verifier) {
  // Standard base64 is turned into base64url without padding: '+' becomes '-', '/' becomes '_' and
  // '=' is dropped. A 32-byte SHA-256 digest gives 44 characters with one '=', so the challenge is
  // 43.
  std::string b64 = crypto::base64_encode(crypto::sha256(verifier));
  std::string out;
  for (char c : b64) {
    if (c != '=') out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

// A scripted answer of the given status and body, labelled as JSON.
ScriptedResponse Json(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// A provider on a fake server: discovery, token and userinfo, each scripted by the test.
class OidcTest : public testing::ApiTest {
 protected:
  // The order matters: the fake must answer before Configure stores a configuration whose issuer
  // is the fake's address.
  void SetUp() override {
    ApiTest::SetUp();
    Provider();
    Configure("user");
  }

  // The provider's good answers.
  void Provider() {
    // The token answer is the same one the other helpers and tests expect, so "Bearer at-1" is
    // what userinfo should then receive.
    Discovery("/authorize");
    idp_.on("POST", "/token", Json(200, R"({"access_token":"at-1","token_type":"Bearer"})"));
    Claims(R"({"sub":"s-1","email":"Ann@Example.org","email_verified":true,"name":"Ann"})");
  }

  // When with_userinfo is false the document has no userinfo_endpoint key at all; the callback
  // must then fail at userinfo.
  void Discovery(const std::string& authorize_path, bool with_userinfo = true) {
    std::string doc = R"({"issuer":")" + idp_.url() + R"(","authorization_endpoint":")" +
                      idp_.url(authorize_path) + R"(","token_endpoint":")" + idp_.url("/token") +
                      "\"";
    if (with_userinfo) doc += R"(,"userinfo_endpoint":")" + idp_.url("/userinfo") + "\"";
    // Registering the discovery path again replaces the fake's earlier answer for it.
    idp_.on("GET", "/.well-known/openid-configuration", Json(200, doc + "}"));
    // The coordinator keeps a discovery document for minutes; a test's new one must be read.
    ForgetKeptDocumentsForTest();
  }
  void Claims(const std::string& body) { idp_.on("GET", "/userinfo", Json(200, body)); }

  // The issuer_suffix lets a test write the same provider's issuer with trailing slashes.
  void Configure(const std::string& role, const std::string& issuer_suffix = "") {
    records::SSOConfig c;
    c.issuer = idp_.url() + issuer_suffix;
    c.client_id = "ludra";
    c.client_secret = "s3cret";
    c.redirect_url = "http://coord.test/sso/callback";
    c.default_role = role;
    c.default_project = "proj";
    c.enabled = true;
    // SetSSOConfig replaces the whole stored configuration, so every field a test relies on is set
    // here.
    ASSERT_TRUE(st().SetSSOConfig(c));
  }

  // A callback as the browser makes it after the provider sent it back.
  testing::RecordingWriter Callback(const std::string& query, const std::string& cookie) {
    // The query is taken as given, so a test can send empty, oversized or escaped values.
    auto r = MakeRequest("GET", "/sso/callback?" + query);
    // An empty cookie argument sends no Cookie header at all, which differs from a cookie sent
    // with an empty value.
    if (!cookie.empty()) r.headers().add("Cookie", cookie);
    return Serve(handler(), r);
  }
  testing::RecordingWriter GoodCallback() {
    // The cookie value is the state, a '.', then the PKCE verifier. The state "abc" matches the
    // query, so only the provider's answers decide the outcome.
    return Callback("state=abc&code=the-code", "ludra_sso_state=abc." + kVerifier);
  }

  // A failed listing counts as zero accounts here, so tests expecting zero also pass if the
  // listing fails.
  size_t Accounts() {
    auto list = st().ListAccounts();
    return list ? list->size() : 0;
  }

  // The fake provider every test scripts; its recorded requests and count() show what the
  // coordinator asked of it.
  FakeHttp idp_;
};

TEST_F(OidcTest, LoginRedirectsWithSortedQueryAndSetsStateCookie) {
  struct Case {
    std::string authorize_path, want_prefix;
  };
  // The expected prefixes show the parameters in sorted order, starting with client_id and
  // code_challenge.
  const Case cases[] = {
      {"/authorize", "/authorize?client_id=ludra&code_challenge="},
      // An endpoint that already carries a query gets the parameters after "&".
      {"/authorize?tenant=t1", "/authorize?tenant=t1&client_id=ludra&code_challenge="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorize_path);
    Discovery(c.authorize_path);
    auto w = Serve(handler(), MakeRequest("GET", "/sso/login"));
    ASSERT_EQ(w.status(), 302) << w.body();
    std::string loc = w.header("Location");
    // rfind with position 0 only matches at the start, so this is a prefix test on the Location.
    EXPECT_EQ(loc.rfind(idp_.url(c.want_prefix), 0), 0u) << loc;
    auto cookies = w.header_fields().values("Set-Cookie");
    // Login sets exactly one cookie, the state cookie; no session exists yet.
    ASSERT_EQ(cookies.size(), 1u);
    // The cookie keeps the state and the PKCE verifier whose challenge went to the provider.
    std::string state = cookies[0].substr(std::string("ludra_sso_state=").size(), 32);
    EXPECT_EQ(cookies[0].rfind("ludra_sso_state=", 0), 0u);
    // The verifier starts at 16 + 33 = 49, one past the '.' at offset 48, and runs up to the first
    // ';'.
    std::string verifier = cookies[0].substr(16 + 33, cookies[0].find(';') - 16 - 33);
    EXPECT_EQ(cookies[0][16 + 32], '.');
    // 43 characters is a 32-byte value in base64url without padding, the same length as kVerifier.
    EXPECT_EQ(verifier.size(), 43u) << cookies[0];
    // The challenge the provider received must be the one computed independently from the cookie's
    // verifier, with method S256.
    EXPECT_NE(loc.find("client_id=ludra&code_challenge=" + Challenge(verifier) +
                       "&code_challenge_method=S256&redirect_uri="),
              std::string::npos)
        << loc;
    EXPECT_NE(cookies[0].find("; Path=/; Expires="), std::string::npos);
    EXPECT_NE(cookies[0].find("; HttpOnly; SameSite=Lax"), std::string::npos);
    // The remaining parameters continue in sorted order: the escaped redirect_uri, response_type,
    // the '+'-joined scope, and the state matching the cookie.
    EXPECT_NE(loc.find("&redirect_uri=http%3A%2F%2Fcoord.test%2Fsso%2Fcallback&response_type=code"
                       "&scope=openid+email+profile&state=" +
                       state),
              std::string::npos)
        << loc;
  }
}

// The state cookie holds the PKCE verifier: it is Secure whenever the session cookie would be,
// when it is set and when it is deleted.
TEST_F(OidcTest, StateCookieIsSecureAsTheSessionCookieIs) {
  struct Case {
    std::string remote, forwarded_proto;
    bool https_only, secure;
  };
  // Secure follows https-only, or an https X-Forwarded-Proto from a loopback peer. The same header
  // from any other address is ignored.
  const Case cases[] = {
      {"203.0.113.9", "", false, false},
      {"127.0.0.1", "https", false, true},     // a TLS proxy on this machine
      {"203.0.113.9", "https", false, false},  // a peer elsewhere writes what it likes
      {"203.0.113.9", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + " [" + c.forwarded_proto + "] https-only " +
                 std::to_string(c.https_only));
    server().SetHttpsOnly(c.https_only);
    // Cleared after SetHttpsOnly, so no handler kept from an earlier case carries the previous
    // setting.
    handler_ = nullptr;
    auto send = [&](net::Request r) {
      // Only the address matters here; the port is arbitrary.
      r.set_remote(c.remote, 40000);
      if (!c.forwarded_proto.empty()) r.headers().add("X-Forwarded-Proto", c.forwarded_proto);
      return Serve(handler(), r);
    };
    const std::string tail =
        c.secure ? "; HttpOnly; SameSite=Lax; Secure" : "; HttpOnly; SameSite=Lax";
    auto login = send(MakeRequest("GET", "/sso/login"));
    ASSERT_EQ(login.status(), 302) << login.body();
    auto set = login.header_fields().values("Set-Cookie");
    ASSERT_EQ(set.size(), 1u);
    // The tail is checked at the end of the cookie, so Secure must come last, after SameSite.
    EXPECT_TRUE(set[0].ends_with(tail)) << set[0];

    net::Request back = MakeRequest("GET", "/sso/callback?state=abc&code=the-code");
    back.headers().add("Cookie", "ludra_sso_state=abc." + kVerifier);
    auto done = send(std::move(back));
    ASSERT_EQ(done.status(), 302) << done.body();
    auto cookies = done.header_fields().values("Set-Cookie");
    // A successful callback sets two cookies in order: the session, then the deletion of the state
    // cookie.
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_TRUE(cookies[0].ends_with(tail)) << cookies[0];
    // The deletion repeats the Path and the same HttpOnly, SameSite and Secure attributes as the
    // cookie it removes.
    EXPECT_EQ(cookies[1], "ludra_sso_state=; Path=/; Max-Age=0" + tail);
  }
}

TEST_F(OidcTest, IssuerTrailingSlashesFetchTheSameDiscoveryAddress) {
  // The issuer ends in three slashes; the discovery path must still be requested without them.
  Configure("user", "///");
  auto w = Serve(handler(), MakeRequest("GET", "/sso/login"));
  EXPECT_EQ(w.status(), 302) << w.body();
  EXPECT_EQ(idp_.last().target, "/.well-known/openid-configuration");
}

TEST_F(OidcTest, LoginFailures) {
  // The visitor is told the provider is unavailable; the log says why.
  ludra::testing::LogLines logs;
  // A server error at discovery, then, below, a document with no token endpoint. Both give the
  // visitor the same text, and only the log tells them apart.
  idp_.on("GET", "/.well-known/openid-configuration", Json(500, "{}"));
  ForgetKeptDocumentsForTest();
  auto w = Serve(handler(), MakeRequest("GET", "/sso/login"));
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "sso discovery failed: the identity provider is unavailable\n");

  idp_.on("GET", "/.well-known/openid-configuration",
          Json(200, R"({"authorization_endpoint":"x"})"));
  ForgetKeptDocumentsForTest();
  w = Serve(handler(), MakeRequest("GET", "/sso/login"));
  EXPECT_EQ(w.body(), "sso discovery failed: the identity provider is unavailable\n");
  auto lines = logs.lines();
  // Exactly two lines: one for each failed login, in order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("oidc discovery: status 500"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("oidc discovery incomplete"), std::string::npos) << lines[1];

  // A configuration with only an issuer, not enabled, turns both routes into 404s. Even the
  // callback answers 404 before any state check.
  records::SSOConfig off;
  off.issuer = idp_.url();
  ASSERT_TRUE(st().SetSSOConfig(off));
  for (const char* path : {"/sso/login", "/sso/callback?state=a&code=b"}) {
    w = Serve(handler(), MakeRequest("GET", path));
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "single sign-on is not enabled\n");
  }
}

TEST_F(OidcTest, CallbackSignsInAndCreatesTheAccount) {
  auto w = GoodCallback();
  ASSERT_EQ(w.status(), 302) << w.body();
  // After a successful sign-in the browser is sent to /app.
  EXPECT_EQ(w.header("Location"), "/app");
  auto cookies = w.header_fields().values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].rfind("ludra_session=", 0), 0u);
  EXPECT_EQ(cookies[1], "ludra_sso_state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // The session is a real one for the new account.
  std::string secret = cookies[0].substr(14, cookies[0].find(';') - 14);
  auto p = st().Authenticate(secret);
  ASSERT_TRUE(p) << p.error().message;
  // The new account's name is the verified e-mail in lower case.
  EXPECT_EQ(p->name, "ann@example.org");
  auto a = st().AccountByUsername("ann@example.org");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->display_name, "Ann");
  // Role and project come from the configuration's defaults set in Configure, and the display name
  // from the name claim.
  EXPECT_EQ((*a)->role, "user");
  EXPECT_EQ((*a)->project, "proj");

  // The code went to the token endpoint in the body, the access token to userinfo.
  for (const auto& req : idp_.requests()) {
    if (req.path == "/token") {
      auto form = url::parse_query(req.body);
      EXPECT_EQ(form.get("grant_type"), "authorization_code");
      EXPECT_EQ(form.get("code"), "the-code");
      EXPECT_EQ(form.get("client_secret"), "s3cret");
      EXPECT_EQ(form.get("redirect_uri"), "http://coord.test/sso/callback");
      EXPECT_EQ(form.get("code_verifier"), kVerifier);
      EXPECT_FALSE(req.has_header("Authorization"));
    }
    if (req.path == "/userinfo") {
      EXPECT_EQ(req.header("Authorization"), "Bearer at-1");
    }
  }
}

TEST_F(OidcTest, CallbackRefusesBadBrowserInputWithoutCallingTheProvider) {
  // 5000 characters, past what the callback accepts for a state, verifier or code.
  const std::string huge(5000, 'a');
  struct Case {
    std::string label, query, cookie, body;
  };
  const std::string kept = "ludra_sso_state=abc." + kVerifier;
  // All are refused before any request to the provider. The query state must equal the cookie part
  // before the '.', and the verifier must be present and bounded. A missing code is reported apart
  // from a malformed one.
  const Case cases[] = {
      {"state differs", "state=abd&code=c", kept, "invalid sso state\n"},
      {"no cookie", "state=abc&code=c", "", "invalid sso state\n"},
      {"empty cookie and state", "state=&code=c", "ludra_sso_state=", "invalid sso state\n"},
      {"empty state", "state=&code=c", "ludra_sso_state=." + kVerifier, "invalid sso state\n"},
      {"no verifier", "state=abc&code=c", "ludra_sso_state=abc", "invalid sso state\n"},
      {"empty verifier", "state=abc&code=c", "ludra_sso_state=abc.", "invalid sso state\n"},
      {"oversized verifier", "state=abc&code=c", "ludra_sso_state=abc." + huge,
       "invalid sso state\n"},
      {"state with the verifier", "state=abc." + kVerifier + "&code=c", kept,
       "invalid sso state\n"},
      {"oversized state", "state=" + huge + "&code=c", "ludra_sso_state=" + huge + ".v",
       "invalid sso state\n"},
      {"provider error, no code", "state=abc&error=access_denied", kept, "missing code\n"},
      {"oversized code", "state=abc&code=" + huge, kept, "invalid code\n"},
      {"control bytes in code", "state=abc&code=a%0Ab", kept, "invalid code\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = Callback(c.query, c.cookie);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), c.body);
  }
  // Zero requests to the fake, not even discovery, so every check here happens before the provider
  // is contacted.
  EXPECT_EQ(idp_.count(), 0u);
  EXPECT_EQ(Accounts(), 0u);
}

TEST_F(OidcTest, ProviderFailuresAnswer502WithoutDetail) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string body;
    std::string logged;  // a part of the one log line
  };
  // The visitor sees only which step failed; the log names the issuer and the provider's status
  // and body. With no userinfo endpoint the logged address is empty.
  const std::vector<Case> cases = {
      {"token refused (wrong secret)",
       [&] { idp_.on("POST", "/token", Json(401, R"({"error":"invalid_client"})")); },
       "sso token exchange failed\n",
       "sso: token exchange at \"" + idp_.url() +
           "\": oidc token exchange: status 401: {\"error\":\"invalid_client\"}"},
      {"no access token", [&] { idp_.on("POST", "/token", Json(200, "{}")); },
       "sso token exchange failed\n",
       "sso: token exchange at \"" + idp_.url() + "\": oidc token exchange: no access_token"},
      {"userinfo refused", [&] { idp_.on("GET", "/userinfo", Json(401, "{}")); },
       "sso userinfo failed\n",
       "sso: userinfo at \"" + idp_.url() + "\": oidc userinfo: status 401"},
      {"no userinfo endpoint", [&] { Discovery("/authorize", false); }, "sso userinfo failed\n",
       "sso: userinfo at \"\": "},
      {"discovery down",
       [&] { idp_.on("GET", "/.well-known/openid-configuration", Json(503, "")); },
       "sso discovery failed\n", "oidc discovery: status 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Good answers are restored before each case, so only the answer that arrange overrides is
    // bad.
    Provider();
    c.arrange();
    // Called after arrange because two cases change the discovery document.
    ForgetKeptDocumentsForTest();
    // Made per case, so lines holds only what this callback logged.
    ludra::testing::LogLines logs;
    auto w = GoodCallback();
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(w.body(), c.body);
    // No Set-Cookie at all on failure: neither a session nor a deletion of the state cookie.
    EXPECT_FALSE(w.header_fields().has("Set-Cookie"));
    EXPECT_EQ(Accounts(), 0u);
    // The visitor is told nothing more; the log says what the provider did.
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

// A discovery document may not send the client secret, the access token or a person's browser
// to another service on the coordinator's own machine, nor to a link-local one: its endpoints
// follow the gateway's address rule unless they are at the issuer's own origin or the operator
// allowed loopback endpoints. Each refusal is logged with its detail, never shown.
TEST_F(OidcTest, EndpointsOnThisMachineAreRefusedUnlessAtTheIssuer) {
  // A second fake on another loopback address, standing for some other service on this machine.
  FakeHttp other("127.0.0.2");
  other.on("POST", "/token", Json(200, R"({"access_token":"at-1","token_type":"Bearer"})"));
  // Any request the coordinator made to it would be answered and counted, so count() below shows
  // whether a refused endpoint was called.
  other.otherwise([](const fakes::RecordedRequest&) { return Json(200, "{}"); });
  struct Case {
    std::string key, endpoint;
    bool allowed;  // loopback endpoints allowed by the operator
    std::string logged;
  };
  // Three endpoints on another loopback address are refused without the operator's allowance. A
  // link-local token endpoint is refused even with loopback allowed. So is an IPv4-mapped IPv6
  // loopback address.
  const std::vector<Case> cases = {
      {"token_endpoint", other.url("/token"), false, "token_endpoint"},
      {"userinfo_endpoint", other.url("/userinfo"), false, "userinfo_endpoint"},
      {"authorization_endpoint", other.url("/authorize"), false, "authorization_endpoint"},
      {"token_endpoint", "http://169.254.169.254/token", true, "token_endpoint"},
      {"token_endpoint", "http://[::ffff:127.0.0.2]:1/token", false, "token_endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.endpoint);
    json::Value doc = json::Value::object();
    doc["issuer"] = idp_.url();
    doc["authorization_endpoint"] = idp_.url("/authorize");
    doc["token_endpoint"] = idp_.url("/token");
    doc["userinfo_endpoint"] = idp_.url("/userinfo");
    // Overrides one endpoint; the other keys stay at the issuer's origin.
    doc[c.key] = c.endpoint;
    idp_.on("GET", "/.well-known/openid-configuration", Json(200, doc.dump()));
    ForgetKeptDocumentsForTest();
    AllowLoopbackEndpoints(c.allowed);
    ludra::testing::LogLines logs;
    auto login = Serve(handler(), MakeRequest("GET", "/sso/login"));
    EXPECT_EQ(login.status(), 502);
    // The login and the callback each fetch discovery and each log one refusal, hence the two
    // lines checked below.
    auto w = GoodCallback();
    // Reset at once, so a failing expectation never leaves the allowance on for later cases.
    AllowLoopbackEndpoints(false);
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(w.body(), "sso discovery failed\n");
    // The answer never shows the refused address.
    EXPECT_EQ(w.body().find("127.0.0"), std::string::npos);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("oidc discovery: " + c.logged + " \""), std::string::npos) << line;
      EXPECT_NE(line.find("is on this machine or its link"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(other.count(), 0u);
  // Even the issuer's own token endpoint was never called, because the whole document was refused.
  for (const auto& req : idp_.requests()) EXPECT_NE(req.path, "/token");
  EXPECT_EQ(Accounts(), 0u);

  // Allowed by the operator, a provider's endpoint on this machine is called.
  json::Value doc = json::Value::object();
  doc["issuer"] = idp_.url();
  doc["authorization_endpoint"] = idp_.url("/authorize");
  doc["token_endpoint"] = other.url("/token");
  doc["userinfo_endpoint"] = idp_.url("/userinfo");
  idp_.on("GET", "/.well-known/openid-configuration", Json(200, doc.dump()));
  ForgetKeptDocumentsForTest();
  // Only the token endpoint is off the issuer's origin, so this allowance is what lets the sign-in
  // through.
  AllowLoopbackEndpoints(true);
  auto w = GoodCallback();
  AllowLoopbackEndpoints(false);
  EXPECT_EQ(w.status(), 302) << w.body();
  EXPECT_EQ(other.count(), 1u);
}

TEST_F(OidcTest, ClaimsChooseTheAccount) {
  struct Case {
    std::string label, claims, want_user;
  };
  // A verified e-mail is lower-cased, and a "true" string counts as verified. An empty e-mail
  // falls back to preferred_username, and a bare subject is lower-cased. Each case has a different
  // subject, so four accounts are made.
  const Case cases[] = {
      {"verified email in capitals", R"({"sub":"s1","email":"BOB@X.ORG","email_verified":true})",
       "bob@x.org"},
      {"verified as text", R"({"sub":"s2","email":"fay@x","email_verified":"true"})", "fay@x"},
      {"no email", R"({"sub":"s3","email":"","preferred_username":"carol"})", "carol"},
      {"only sub", R"({"sub":"Sub-9"})", "sub-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Claims(c.claims);
    auto w = GoodCallback();
    EXPECT_EQ(w.status(), 302) << w.body();
    auto a = st().AccountByUsername(c.want_user);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->has_value());
  }
  EXPECT_EQ(Accounts(), 4u);
}

// The subject a sign-on made an account for enters it again, whatever name it now brings; the
// same subject of another issuer is someone else.
TEST_F(OidcTest, TheSubjectAnAccountWasMadeForEntersIt) {
  // The first sign-in makes the account "kim" for subject k-1; the second brings another name for
  // the same subject.
  Claims(R"({"sub":"k-1","preferred_username":"kim"})");
  ASSERT_EQ(GoodCallback().status(), 302);
  Claims(R"({"sub":"k-1","preferred_username":"kimberly"})");
  auto w = GoodCallback();
  ASSERT_EQ(w.status(), 302) << w.body();
  std::string cookie = w.header_fields().values("Set-Cookie")[0];
  auto p = st().Authenticate(cookie.substr(14, cookie.find(';') - 14));
  ASSERT_TRUE(p) << p.error().message;
  // The session is for the account first made, not one named "kimberly".
  EXPECT_EQ(p->name, "kim");
  EXPECT_EQ(Accounts(), 1u);

  // The issuer written with a trailing "/" is the same provider.
  Configure("user", "/");
  EXPECT_EQ(GoodCallback().status(), 302);
  EXPECT_EQ(Accounts(), 1u);

  fakes::FakeHttp other;
  other.on("GET", "/.well-known/openid-configuration",
           Json(200, R"({"issuer":")" + other.url() + R"(","authorization_endpoint":")" +
                         other.url("/authorize") + R"(","token_endpoint":")" + other.url("/token") +
                         R"(","userinfo_endpoint":")" + other.url("/userinfo") + "\"}"));
  other.on("POST", "/token", Json(200, R"({"access_token":"at-2"})"));
  other.on("GET", "/userinfo", Json(200, R"({"sub":"k-1","preferred_username":"kim"})"));
  // A copy of the stored configuration, so only the issuer changes.
  records::SSOConfig c = *st().GetSSOConfig().value();
  c.issuer = other.url();
  ASSERT_TRUE(st().SetSSOConfig(c));
  w = GoodCallback();
  // The same subject from another issuer is refused with 403, not given the existing account nor a
  // new one.
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(Accounts(), 1u);
}

// A name a person can pick, or an address the provider has not verified, never enters an account
// made another way: by password, by SCIM or by a sign-on of another subject.
TEST_F(OidcTest, ChosenNamesNeverEnterAnotherAccount) {
  // An account made by password whose name is an address; the cases below try to reach it.
  ASSERT_TRUE(st().CreateAccount("root@example.test", "password1", "Root", "admin", ""));
  Claims(R"({"sub":"other-subject","preferred_username":"taken"})");
  // Makes the account "taken" for another subject, the target of the last case.
  ASSERT_EQ(GoodCallback().status(), 302);
  const std::string unverified =
      "sso account provisioning failed: the identity provider has not verified the e-mail "
      "\"root@example.test\"\n";
  ASSERT_TRUE(st().CreateAccount("local", "password1", "Local", "admin", ""));
  // A picked name that looks like an address would lock the address's owner out later.
  auto not_an_address = [](const std::string& name) {
    return "sso account provisioning failed: \"" + name +
           "\" is not an e-mail address the identity provider verified, so it may not name an "
           "account\n";
  };
  struct Case {
    std::string label, claims, body;
  };
  // Each case names an account or an address without a verified e-mail and gets a 403. An absent
  // or false email_verified counts as unverified. An address-like subject or picked name is
  // refused even for a new address. A picked name matching another account is refused, and its
  // message shows the name lower-cased.
  const Case cases[] = {
      {"unverified email and the name",
       R"({"sub":"m-1","email":"root@example.test","email_verified":false,)"
       R"("preferred_username":"root@example.test"})",
       unverified},
      {"unverified as text",
       R"({"sub":"m-1","email":"root@example.test","email_verified":"false"})", unverified},
      {"email the provider says nothing of", R"({"sub":"m-1","email":"root@example.test"})",
       unverified},
      {"unverified email of a new name",
       R"({"sub":"m-1","email":"new@example.test","email_verified":false})",
       "sso account provisioning failed: the identity provider has not verified the e-mail "
       "\"new@example.test\"\n"},
      {"sub names it", R"({"sub":"root@example.test"})", not_an_address("root@example.test")},
      {"sub in capitals", R"({"sub":"ROOT@example.test","name":"Root"})",
       not_an_address("ROOT@example.test")},
      {"preferred_username names it",
       R"({"sub":"m-1","email":"","preferred_username":"root@example.test"})",
       not_an_address("root@example.test")},
      {"preferred_username names a new address",
       R"({"sub":"m-1","preferred_username":"someone@example.test"})",
       not_an_address("someone@example.test")},
      {"name of a password account", R"({"sub":"m-1","preferred_username":"Local"})",
       "sso account provisioning failed: account \"local\" was not made by this sign-on; only an "
       "e-mail address the identity provider verified may enter it\n"},
      {"name of another subject's account", R"({"sub":"m-1","preferred_username":"taken"})",
       "sso account provisioning failed: account \"taken\" was not made by this sign-on; only an "
       "e-mail address the identity provider verified may enter it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Claims(c.claims);
    auto w = GoodCallback();
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_FALSE(w.header_fields().has("Set-Cookie"));
  }
  // Three: root, taken and local; no refusal made an account.
  EXPECT_EQ(Accounts(), 3u);

  // The provider vouching for the address does enter it.
  Claims(R"({"sub":"m-1","email":"root@example.test","email_verified":true})");
  EXPECT_EQ(GoodCallback().status(), 302);
  // Still three: the verified address signs into root's existing account instead of making one.
  EXPECT_EQ(Accounts(), 3u);
}

TEST_F(OidcTest, ExistingAccountsKeepTheirRoleAndRefusalsAre403) {
  auto admin = st().CreateAccount("ann@example.org", "password1", "Annie", "admin", "");
  ASSERT_TRUE(admin);
  // A role that does not exist, to show that signing into an existing account does not apply the
  // default role.
  Configure("no-such-role");
  auto w = GoodCallback();
  EXPECT_EQ(w.status(), 302) << w.body();
  auto a = st().AccountByUsername("ann@example.org");
  // The role and display name stay as the account was made, despite the claims' name "Ann".
  EXPECT_EQ((*a)->role, "admin");
  EXPECT_EQ((*a)->display_name, "Annie");

  struct Case {
    std::string label, claims, body;
  };
  // Disabled after its sign-in above, for the first case.
  ASSERT_TRUE(st().SetAccountDisabled(admin->id, true));
  // A disabled account is refused even with a verified e-mail. Claims without a subject carry no
  // identity, whatever else they hold. A new account under the bad default role is refused with
  // the valid roles listed.
  const Case cases[] = {
      {"disabled", R"({"sub":"s-1","email":"ann@example.org","email_verified":true})",
       "sso account provisioning failed: account is disabled\n"},
      {"verified email without a subject", R"({"email":"gus@x","email_verified":true})",
       "sso account provisioning failed: no identity in sso claims\n"},
      {"new account under a bad role", R"({"sub":"n","email":"new@x","email_verified":true})",
       "sso account provisioning failed: invalid role \"no-such-role\" (want "
       "user|runner|admin)\n"},
      {"no identity", R"({"name":"Nobody"})",
       "sso account provisioning failed: no identity in sso claims\n"},
      {"a name but no subject", R"({"preferred_username":"nobody"})",
       "sso account provisioning failed: no identity in sso claims\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Claims(c.claims);
    w = GoodCallback();
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), c.body);
  }
  // Only the admin account remains; no refusal made one.
  EXPECT_EQ(Accounts(), 1u);
}

// A streamed answer of padding inside valid JSON: whole, it would be read and decoded. Counts what
// it managed to send.
ScriptedResponse Padded(std::string head, size_t pad, std::string tail,
                        std::shared_ptr<std::atomic<size_t>> sent) {
  // Each write returning false means the reader stopped taking the answer; the stream then ends
  // and sent keeps only what was written.
  ScriptedResponse r;
  r.content_type = "application/json";
  r.stream = [=](const fakes::StreamWrite& write) {
    if (!write(head)) return;
    *sent += head.size();
    // The padding goes out in 64 KiB pieces, the last one shortened to what is left.
    const std::string piece(64 * 1024, 'x');
    for (size_t left = pad; left > 0;) {
      size_t n = std::min(left, piece.size());
      if (!write(std::string_view(piece).substr(0, n))) return;
      *sent += n;
      left -= n;
    }
    // The tail closes the padding string and the object, so a reader that took everything would
    // see valid JSON.
    if (write(tail)) *sent += tail.size();
  };
  return r;
}

// Provider answers past 1 MiB fail the call without being read on; one of exactly 1 MiB is read.
TEST_F(OidcTest, ProviderAnswersAreReadUpToOneMebibyte) {
  // 1 MiB, the largest answer that is read, against 64 MiB of padding that must never be asked for
  // in full.
  constexpr size_t kCap = 1 << 20;
  constexpr size_t kHuge = 64u << 20;
  // Discovery's pad field comes after the three endpoints, so the document is only unusable
  // because of its size.
  const std::string discovery_head =
      R"({"authorization_endpoint":")" + idp_.url("/authorize") + R"(","token_endpoint":")" +
      idp_.url("/token") + R"(","userinfo_endpoint":")" + idp_.url("/userinfo") + R"(","pad":")";
  const std::string token_head = R"({"access_token":"at-1","pad":")";
  const std::string claims_head = R"({"sub":"s-1","email":"big@x","email_verified":true,"pad":")";
  struct Case {
    std::string label, method, path, head;
    bool login;
    std::string body;
  };
  // Each provider call is oversized in turn, discovery once at login and once at the callback, and
  // each gives that step's 502.
  const Case cases[] = {
      {"discovery at login", "GET", "/.well-known/openid-configuration", discovery_head, true,
       "sso discovery failed: the identity provider is unavailable\n"},
      {"discovery at callback", "GET", "/.well-known/openid-configuration", discovery_head, false,
       "sso discovery failed\n"},
      {"token", "POST", "/token", token_head, false, "sso token exchange failed\n"},
      {"userinfo", "GET", "/userinfo", claims_head, false, "sso userinfo failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Provider();
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    // Replaces the good answer that Provider() just installed, for this one path only.
    idp_.on(c.method, c.path, Padded(c.head, kHuge, "\"}", sent));
    ForgetKeptDocumentsForTest();
    auto w = c.login ? Serve(handler(), MakeRequest("GET", "/sso/login")) : GoodCallback();
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(Accounts(), 0u);
    // Whatever the sockets buffered, the rest of the answer was never asked for.
    EXPECT_LT(sent->load(), kHuge / 2);
  }

  Provider();
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  // The padding is 1 MiB minus the head and the 2-byte tail, so the whole answer is exactly 1 MiB,
  // and all of it must be sent and accepted.
  idp_.on("GET", "/userinfo", Padded(claims_head, kCap - claims_head.size() - 2, "\"}", sent));
  auto w = GoodCallback();
  EXPECT_EQ(w.status(), 302) << w.body();
  EXPECT_EQ(sent->load(), kCap);
}

TEST_F(OidcTest, ConfigRoutesNeverShowTheSecret) {
  auto w = Serve(handler(), MakeRequest("GET", "/sso/config"));
  ASSERT_EQ(w.status(), 200);
  // GET reports that a secret exists through hasSecret and never the secret itself.
  EXPECT_EQ(w.json()["configured"], true);
  EXPECT_EQ(w.json()["hasSecret"], true);
  EXPECT_EQ(w.body().find("s3cret"), std::string::npos);

  // The POST carries no clientSecret field.
  w = Serve(handler(), MakeRequest("POST", "/sso/config",
                                   R"({"issuer":"https://idp","clientId":"c","enabled":false})"));
  ASSERT_EQ(w.status(), 200);
  // The answer echoes only enabled and issuer.
  EXPECT_EQ(w.body(), "{\"enabled\":false,\"issuer\":\"https://idp\"}\n");
  w = Serve(handler(), MakeRequest("GET", "/sso/config"));
  // hasSecret stays true, so the secret was kept. defaultProject and redirectUrl come back empty,
  // so the POST replaced fields it did not send. Keys are in sorted order.
  EXPECT_EQ(w.body(),
            "{\"clientId\":\"c\",\"configured\":true,\"defaultProject\":\"\",\"defaultRole\":"
            "\"user\",\"enabled\":false,\"hasSecret\":true,\"issuer\":\"https://idp\","
            "\"redirectUrl\":\"\"}\n");

  // A body that is not valid JSON is refused with 400.
  w = Serve(handler(), MakeRequest("POST", "/sso/config", "{"));
  EXPECT_EQ(w.status(), 400);
}

}  // namespace
}  // namespace ludra::api
