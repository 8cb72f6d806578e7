#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "base/url.h"
#include "fakes/fake_http.h"

namespace ludra::api {
namespace {

using fakes::FakeHttp;
using fakes::ScriptedResponse;
using testing::MakeRequest;
using testing::Serve;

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
  void SetUp() override {
    ApiTest::SetUp();
    Provider();
    Configure("user");
  }

  // The provider's good answers.
  void Provider() {
    Discovery("/authorize");
    idp_.on("POST", "/token", Json(200, R"({"access_token":"at-1","token_type":"Bearer"})"));
    Claims(R"({"sub":"s-1","email":"Ann@Example.org","name":"Ann"})");
  }

  void Discovery(const std::string& authorize_path, bool with_userinfo = true) {
    std::string doc = R"({"issuer":")" + idp_.url() + R"(","authorization_endpoint":")" +
                      idp_.url(authorize_path) + R"(","token_endpoint":")" + idp_.url("/token") +
                      "\"";
    if (with_userinfo) doc += R"(,"userinfo_endpoint":")" + idp_.url("/userinfo") + "\"";
    idp_.on("GET", "/.well-known/openid-configuration", Json(200, doc + "}"));
  }
  void Claims(const std::string& body) { idp_.on("GET", "/userinfo", Json(200, body)); }

  void Configure(const std::string& role, const std::string& issuer_suffix = "") {
    records::SSOConfig c;
    c.issuer = idp_.url() + issuer_suffix;
    c.client_id = "ludra";
    c.client_secret = "s3cret";
    c.redirect_url = "http://coord.test/sso/callback";
    c.default_role = role;
    c.default_project = "proj";
    c.enabled = true;
    ASSERT_TRUE(st().SetSSOConfig(c));
  }

  // A callback as the browser makes it after the provider sent it back.
  testing::RecordingWriter Callback(const std::string& query, const std::string& cookie) {
    auto r = MakeRequest("GET", "/sso/callback?" + query);
    if (!cookie.empty()) r.headers().add("Cookie", cookie);
    return Serve(handler(), r);
  }
  testing::RecordingWriter GoodCallback() {
    return Callback("state=abc&code=the-code", "ludra_sso_state=abc");
  }

  size_t Accounts() {
    auto list = st().ListAccounts();
    return list ? list->size() : 0;
  }

  FakeHttp idp_;
};

TEST_F(OidcTest, LoginRedirectsWithSortedQueryAndSetsStateCookie) {
  struct Case {
    std::string authorize_path, want_prefix;
  };
  const Case cases[] = {
      {"/authorize", "/authorize?client_id=ludra&redirect_uri="},
      // An endpoint that already carries a query gets the parameters after "&".
      {"/authorize?tenant=t1", "/authorize?tenant=t1&client_id=ludra&redirect_uri="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorize_path);
    Discovery(c.authorize_path);
    auto w = Serve(handler(), MakeRequest("GET", "/sso/login"));
    ASSERT_EQ(w.status(), 302) << w.body();
    std::string loc = w.header("Location");
    EXPECT_EQ(loc.rfind(idp_.url(c.want_prefix), 0), 0u) << loc;
    auto cookies = w.header_fields().values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    std::string state = cookies[0].substr(std::string("ludra_sso_state=").size(), 32);
    EXPECT_EQ(cookies[0].rfind("ludra_sso_state=", 0), 0u);
    EXPECT_NE(cookies[0].find("; Path=/; Expires="), std::string::npos);
    EXPECT_NE(cookies[0].find("; HttpOnly; SameSite=Lax"), std::string::npos);
    EXPECT_NE(loc.find("&redirect_uri=http%3A%2F%2Fcoord.test%2Fsso%2Fcallback&response_type=code"
                       "&scope=openid+email+profile&state=" +
                       state),
              std::string::npos)
        << loc;
  }
}

TEST_F(OidcTest, IssuerTrailingSlashesFetchTheSameDiscoveryAddress) {
  Configure("user", "///");
  auto w = Serve(handler(), MakeRequest("GET", "/sso/login"));
  EXPECT_EQ(w.status(), 302) << w.body();
  EXPECT_EQ(idp_.last().target, "/.well-known/openid-configuration");
}

TEST_F(OidcTest, LoginFailures) {
  idp_.on("GET", "/.well-known/openid-configuration", Json(500, "{}"));
  auto w = Serve(handler(), MakeRequest("GET", "/sso/login"));
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "sso discovery failed: oidc discovery: status 500\n");

  idp_.on("GET", "/.well-known/openid-configuration",
          Json(200, R"({"authorization_endpoint":"x"})"));
  w = Serve(handler(), MakeRequest("GET", "/sso/login"));
  EXPECT_EQ(w.body(), "sso discovery failed: oidc discovery incomplete\n");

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
  EXPECT_EQ(w.header("Location"), "/app");
  auto cookies = w.header_fields().values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].rfind("ludra_session=", 0), 0u);
  EXPECT_EQ(cookies[1], "ludra_sso_state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // The session is a real one for the new account.
  std::string secret = cookies[0].substr(14, cookies[0].find(';') - 14);
  auto p = st().Authenticate(secret);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->name, "ann@example.org");
  auto a = st().AccountByUsername("ann@example.org");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->display_name, "Ann");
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
      EXPECT_FALSE(req.has_header("Authorization"));
    }
    if (req.path == "/userinfo") {
      EXPECT_EQ(req.header("Authorization"), "Bearer at-1");
    }
  }
}

TEST_F(OidcTest, CallbackRefusesBadBrowserInputWithoutCallingTheProvider) {
  const std::string huge(5000, 'a');
  struct Case {
    std::string label, query, cookie, body;
  };
  const Case cases[] = {
      {"state differs", "state=abd&code=c", "ludra_sso_state=abc", "invalid sso state\n"},
      {"no cookie", "state=abc&code=c", "", "invalid sso state\n"},
      {"empty cookie and state", "state=&code=c", "ludra_sso_state=", "invalid sso state\n"},
      {"oversized state", "state=" + huge + "&code=c", "ludra_sso_state=" + huge,
       "invalid sso state\n"},
      {"provider error, no code", "state=abc&error=access_denied", "ludra_sso_state=abc",
       "missing code\n"},
      {"oversized code", "state=abc&code=" + huge, "ludra_sso_state=abc", "invalid code\n"},
      {"control bytes in code", "state=abc&code=a%0Ab", "ludra_sso_state=abc", "invalid code\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = Callback(c.query, c.cookie);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), c.body);
  }
  EXPECT_EQ(idp_.count(), 0u);
  EXPECT_EQ(Accounts(), 0u);
}

TEST_F(OidcTest, ProviderFailuresAnswer502WithoutDetail) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"token refused (wrong secret)",
       [&] { idp_.on("POST", "/token", Json(401, R"({"error":"invalid_client"})")); },
       "sso token exchange failed\n"},
      {"no access token", [&] { idp_.on("POST", "/token", Json(200, "{}")); },
       "sso token exchange failed\n"},
      {"userinfo refused", [&] { idp_.on("GET", "/userinfo", Json(401, "{}")); },
       "sso userinfo failed\n"},
      {"no userinfo endpoint", [&] { Discovery("/authorize", false); }, "sso userinfo failed\n"},
      {"discovery down",
       [&] { idp_.on("GET", "/.well-known/openid-configuration", Json(503, "")); },
       "sso discovery failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Provider();
    c.arrange();
    auto w = GoodCallback();
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_FALSE(w.header_fields().has("Set-Cookie"));
    EXPECT_EQ(Accounts(), 0u);
  }
}

TEST_F(OidcTest, ClaimsChooseTheAccount) {
  struct Case {
    std::string label, claims, want_user;
  };
  const Case cases[] = {
      {"email in capitals", R"({"sub":"s","email":"BOB@X.ORG"})", "bob@x.org"},
      {"no email", R"({"sub":"s","email":"","preferred_username":"carol"})", "carol"},
      {"only sub", R"({"sub":"Sub-9"})", "sub-9"},
      {"unverified email is not used",
       R"({"sub":"s","email":"admin@corp","email_verified":false,"preferred_username":"dave"})",
       "dave"},
      {"unverified as text", R"({"sub":"eve","email":"root@corp","email_verified":"false"})",
       "eve"},
      {"verified email", R"({"sub":"s","email":"fay@x","email_verified":true})", "fay@x"},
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
  EXPECT_FALSE(*st().AccountByUsername("admin@corp"));
  EXPECT_FALSE(*st().AccountByUsername("root@corp"));
}

TEST_F(OidcTest, ExistingAccountsKeepTheirRoleAndRefusalsAre403) {
  auto admin = st().CreateAccount("ann@example.org", "password1", "Annie", "admin", "");
  ASSERT_TRUE(admin);
  Configure("no-such-role");
  auto w = GoodCallback();
  EXPECT_EQ(w.status(), 302) << w.body();
  auto a = st().AccountByUsername("ann@example.org");
  EXPECT_EQ((*a)->role, "admin");
  EXPECT_EQ((*a)->display_name, "Annie");

  struct Case {
    std::string label, claims, body;
  };
  ASSERT_TRUE(st().SetAccountDisabled(admin->id, true));
  const Case cases[] = {
      {"disabled", R"({"email":"ann@example.org"})",
       "sso account provisioning failed: account is disabled\n"},
      {"new account under a bad role", R"({"email":"new@x"})",
       "sso account provisioning failed: invalid role \"no-such-role\" (want "
       "user|runner|admin)\n"},
      {"no identity", R"({"name":"Nobody"})",
       "sso account provisioning failed: no identity in sso claims\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Claims(c.claims);
    w = GoodCallback();
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), c.body);
  }
  EXPECT_EQ(Accounts(), 1u);
}

TEST_F(OidcTest, ConfigRoutesNeverShowTheSecret) {
  auto w = Serve(handler(), MakeRequest("GET", "/sso/config"));
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.json()["configured"], true);
  EXPECT_EQ(w.json()["hasSecret"], true);
  EXPECT_EQ(w.body().find("s3cret"), std::string::npos);

  w = Serve(handler(), MakeRequest("POST", "/sso/config",
                                   R"({"issuer":"https://idp","clientId":"c","enabled":false})"));
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"enabled\":false,\"issuer\":\"https://idp\"}\n");
  w = Serve(handler(), MakeRequest("GET", "/sso/config"));
  EXPECT_EQ(w.body(),
            "{\"clientId\":\"c\",\"configured\":true,\"defaultProject\":\"\",\"defaultRole\":"
            "\"user\",\"enabled\":false,\"hasSecret\":true,\"issuer\":\"https://idp\","
            "\"redirectUrl\":\"\"}\n");

  w = Serve(handler(), MakeRequest("POST", "/sso/config", "{"));
  EXPECT_EQ(w.status(), 400);
}

}  // namespace
}  // namespace ludra::api
