// OpenID Connect sign-on against a real OpenID provider (npm oidc-provider, requiring PKCE) and the
// real coordinator: a cookie-keeping client plays the browser through the provider's login and
// consent forms and back to the coordinator's callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/url.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::sso {
namespace {

const std::string kScriptDir = LUDRA_SSO_DIR;

// A browser without JavaScript: keeps cookies by name per host (attributes are ignored, which is
// enough for two loopback servers) and follows nothing by itself.
class Browser {
 public:
  net::ClientResponse Get(const std::string& url) { return Send("GET", url, ""); }
  net::ClientResponse PostForm(const std::string& url, const url::Values& form) {
    return Send("POST", url, url::encode_query(form));
  }
  std::string Cookie(const std::string& host, const std::string& name) { return jar_[host][name]; }
  void SetCookie(const std::string& host, const std::string& name, const std::string& value) {
    jar_[host][name] = value;
  }

 private:
  static std::string HostOf(const std::string& url) {
    auto start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
  }

  net::ClientResponse Send(const std::string& method, const std::string& url,
                           const std::string& body) {
    net::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (method == "POST") req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    std::string host = HostOf(url);
    std::string cookies;
    for (const auto& [name, value] : jar_[host]) {
      if (value.empty()) continue;
      if (!cookies.empty()) cookies += "; ";
      cookies += name + "=" + value;
    }
    if (!cookies.empty()) req.headers.set("Cookie", cookies);
    auto resp = client_.send(req);
    EXPECT_TRUE(resp) << method << " " << url << ": " << (resp ? "" : resp.error().message);
    if (!resp) return {};
    for (const std::string& line : resp->headers.values("Set-Cookie")) {
      auto eq = line.find('=');
      auto end = line.find(';');
      std::string name = line.substr(0, eq);
      std::string value = line.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
      bool gone = line.find("Max-Age=0") != std::string::npos ||
                  line.find("expires=Thu, 01 Jan 1970") != std::string::npos;
      jar_[host][name] = gone ? "" : value;
    }
    return *resp;
  }

  net::HttpClient client_{std::chrono::seconds(10)};
  std::map<std::string, std::map<std::string, std::string>> jar_;
};

// The absolute address of a Location or form action that may be relative to base.
std::string Resolve(const std::string& base, const std::string& ref) {
  if (ref.rfind("http", 0) == 0) return ref;
  return base + ref;
}

class OidcSsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    // Sign-up is on, as where someone could sign an address up before its owner signs on.
    coord_ = e2e::CoordinatorProcess::Start(
        LUDRA_COORDINATOR_BIN, {"-db", dir_.path() + "/ludra.db", "-auth", "-allow-signup"},
        dir_.path() + "/coordinator.log");
    ASSERT_NE(coord_, nullptr);
    std::smatch m;
    std::string log = coord_->Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(secret=([a-z]{3}_[0-9a-f]{64}))")));
    admin_ = m[1].str();

    ChooseClaims("{}");
    const std::string idp_log = dir_.path() + "/idp.log";
    idp_port_ = e2e::StartOnFreePort(
        [&](int port) {
          idp_url_ = "http://127.0.0.1:" + std::to_string(port);
          EXPECT_TRUE(idp_.Start({"/usr/bin/env", "node", kScriptDir + "/oidc_provider.mjs",
                                  std::to_string(port), Callback(), ClaimsFile()},
                                 {.log = idp_log}));
        },
        [&] {
          net::ClientRequest req;
          req.url = idp_url_ + "/.well-known/openid-configuration";
          auto resp = client_.send(req);
          return resp && resp->status == 200;
        },
        [&] { return idp_.Wait(std::chrono::milliseconds(0)).has_value(); },
        [&] { return e2e::ReadWholeFile(idp_log).find("EADDRINUSE") != std::string::npos; });
    ASSERT_NE(idp_port_, 0) << e2e::ReadWholeFile(idp_log);
    Configure("ludra-client-secret");
  }

  std::string Callback() const { return coord_->base_url() + "/sso/callback"; }
  std::string ClaimsFile() const { return dir_.path() + "/claims.json"; }
  std::string Host() const { return coord_->base_url().substr(7); }

  // The claims the provider hands out for the logins named in json, a JSON object by login; other
  // logins get a verified address of their own.
  void ChooseClaims(const std::string& json) {
    std::ofstream out(ClaimsFile(), std::ios::trunc);
    out << json;
    ASSERT_TRUE(out.good());
  }

  void Configure(const std::string& secret) {
    std::string body = R"({"issuer":")" + idp_url_ + R"(/","clientId":"ludra","clientSecret":")" +
                       secret + R"(","redirectUrl":")" + Callback() +
                       R"(","defaultRole":"user","enabled":true})";
    auto resp = coord_->Call(client_, "POST", "/sso/config", admin_, body);
    ASSERT_EQ(resp.status, 200) << resp.body;
  }

  // Signs in as login at the provider, starting at the coordinator's "/sso/login", and answers
  // the address the provider finally sends the browser to (the coordinator's callback).
  std::string SignInAtProvider(Browser& b, const std::string& login) {
    auto resp = b.Get(coord_->base_url() + "/sso/login");
    EXPECT_EQ(resp.status, 302) << resp.body;
    std::string next = resp.headers.get("Location");
    for (int hop = 0; hop < 12 && next.rfind(Callback(), 0) != 0; ++hop) {
      resp = b.Get(next);
      if (resp.status == 302 || resp.status == 303) {
        next = Resolve(idp_url_, resp.headers.get("Location"));
        continue;
      }
      EXPECT_EQ(resp.status, 200) << next << "\n" << resp.body;
      if (resp.status != 200) return "";
      // A form page: the login form or the consent form.
      std::smatch action;
      if (!std::regex_search(resp.body, action, std::regex(R"(action="([^"]+)\")"))) return "";
      url::Values form;
      if (resp.body.find(R"(name="prompt" value="login")") != std::string::npos) {
        form.set("prompt", "login");
        form.set("login", login);
        form.set("password", "any");
      } else {
        form.set("prompt", "consent");
      }
      resp = b.PostForm(Resolve(idp_url_, action[1].str()), form);
      EXPECT_TRUE(resp.status == 302 || resp.status == 303) << resp.status << resp.body;
      next = Resolve(idp_url_, resp.headers.get("Location"));
    }
    EXPECT_EQ(next.rfind(Callback(), 0), 0u) << next;
    return next;
  }

  std::string Session(const std::string& cookie) {
    net::ClientRequest req;
    req.url = coord_->base_url() + "/session";
    req.headers.set("Cookie", "ludra_session=" + cookie);
    auto resp = client_.send(req);
    return resp && resp->status == 200 ? resp->body : std::string();
  }

  size_t AccountCount() {
    auto resp = coord_->Call(client_, "GET", "/accounts", admin_);
    return std::count(resp.body.begin(), resp.body.end(), '{');
  }

  testing::TempDir dir_;
  net::HttpClient client_{std::chrono::seconds(10)};
  std::unique_ptr<e2e::CoordinatorProcess> coord_;
  testing::ChildProcess idp_;
  int idp_port_ = 0;
  std::string idp_url_;
  std::string admin_;
};

TEST_F(OidcSsoTest, SignOnEndsInASessionAndAnAccount) {
  Browser b;
  std::string back = SignInAtProvider(b, "pat");
  ASSERT_FALSE(back.empty());
  std::string kept = b.Cookie(Host(), "ludra_sso_state");
  auto resp = b.Get(back);
  ASSERT_EQ(resp.status, 302) << resp.body;
  EXPECT_EQ(resp.headers.get("Location"), "/app");
  std::string host = Host();
  std::string session = b.Cookie(host, "ludra_session");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(b.Cookie(host, "ludra_sso_state"), "");
  EXPECT_NE(Session(session).find(R"("username":"pat@example.org")"), std::string::npos);

  // The same person again reuses the account.
  Browser again;
  resp = again.Get(SignInAtProvider(again, "pat"));
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(AccountCount(), 1u);

  // A replayed code is refused by the provider: no second session from it.
  b.SetCookie(host, "ludra_sso_state", kept);
  resp = b.Get(back);
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(resp.body, "sso token exchange failed\n");
}

// A provider where people pick their own names and need not verify their addresses: neither an
// unverified address with the same chosen name, nor a subject that is the admin's name, enters the
// local admin account.
TEST_F(OidcSsoTest, ChosenClaimsNeverEnterTheLocalAdmin) {
  auto made = coord_->Call(client_, "POST", "/accounts", admin_,
                           R"({"username":"root@example.test","password":"local-admin-pw",)"
                           R"("role":"admin"})");
  ASSERT_EQ(made.status, 200) << made.body;
  ChooseClaims(R"({
    "mallory": {"email": "root@example.test", "email_verified": false,
                "preferred_username": "root@example.test", "name": "Root"},
    "root@example.test": {}
  })");
  struct Case {
    std::string login, body;
  };
  const Case cases[] = {
      {"mallory",
       "sso account provisioning failed: the identity provider has not verified the e-mail "
       "\"root@example.test\"\n"},
      {"root@example.test",
       "sso account provisioning failed: \"root@example.test\" is not an e-mail address the "
       "identity provider verified, so it may not name an account\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    Browser b;
    std::string back = SignInAtProvider(b, c.login);
    ASSERT_FALSE(back.empty());
    auto resp = b.Get(back);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, c.body);
    std::string session = b.Cookie(Host(), "ludra_session");
    EXPECT_EQ(session, "");
    if (!session.empty()) {
      // What the fault gave: an admin session as the local admin.
      net::ClientRequest req;
      req.url = coord_->base_url() + "/tokens";
      req.headers.set("Cookie", "ludra_session=" + session);
      auto tokens = client_.send(req);
      EXPECT_NE(tokens ? tokens->status : 0, 200) << Session(session);
    }
  }
  EXPECT_EQ(AccountCount(), 1u);

  // A subject with no address gets an account of its own, and enters it again.
  ChooseClaims(R"({"someone": {}})");
  for (int round = 0; round < 2; ++round) {
    Browser b;
    auto resp = b.Get(SignInAtProvider(b, "someone"));
    EXPECT_EQ(resp.status, 302) << resp.body;
    EXPECT_NE(Session(b.Cookie(Host(), "ludra_session")).find(R"("username":"someone")"),
              std::string::npos);
  }
  EXPECT_EQ(AccountCount(), 2u);
}

// How a refused look-alike address's message ends.
constexpr char kPlainOnly[] =
    "; an address names an account only as it is written, with A-Z in either case\n";

// What a sign-on ends in: the callback's status, its body when refused, and the username of the
// session it gave ("" for none).
struct SignOnResult {
  int status = 0;
  std::string body, username;
};

// An address belongs to whoever the provider verified it for, and only the issuer and subject
// stay theirs: an account someone signed up under the address first, a name a person picked that
// looks like an address, or an address in look-alike letters never enters another's account.
TEST_F(OidcSsoTest, NobodyClaimsAnAccountBeforeItsOwner) {
  // Before Dana's first sign-on, someone signs dana@ up with a password of their own.
  auto signed_up = coord_->Call(client_, "POST", "/signup", "",
                                R"({"username":"dana@example.test","password":"attacker-pw"})");
  ASSERT_EQ(signed_up.status, 200) << signed_up.body;
  for (const char* name : {"finn@example.test", "kevin@example.test", "iris@example.test"}) {
    auto made =
        coord_->Call(client_, "POST", "/accounts", admin_,
                     std::string(R"({"username":")") + name + R"(","password":"admin-set-pw"})");
    ASSERT_EQ(made.status, 200) << made.body;
  }
  ChooseClaims(R"({
    "dana": {"email": "dana@example.test", "email_verified": true, "name": "Dana"},
    "mallory": {"preferred_username": "erin@example.test"},
    "erin@example.test": {},
    "erin": {"email": "Erin@Example.test", "email_verified": true},
    "erin-again": {"email": "erin@example.test", "email_verified": true},
    "finn": {"email": "finn@example.test", "email_verified": true},
    "kelvin": {"email": "\u212aevin@example.test", "email_verified": true},
    "iris": {"email": "\u0130ris@example.test", "email_verified": true}
  })");
  const std::string refused = "sso account provisioning failed: ";
  struct Case {
    std::string login;
    SignOnResult want;
  };
  const Case cases[] = {
      {"dana",
       {403,
        refused +
            "account \"dana@example.test\" was made by self sign-up; a sign-on may not enter it\n",
        ""}},
      {"mallory",
       {403,
        refused +
            "\"erin@example.test\" is not an e-mail address the identity provider verified, so it "
            "may not name an account\n",
        ""}},
      {"erin@example.test",
       {403,
        refused +
            "\"erin@example.test\" is not an e-mail address the identity provider verified, so it "
            "may not name an account\n",
        ""}},
      // Erin's own first sign-on makes her account; her subject enters it again.
      {"erin", {302, "", "erin@example.test"}},
      {"erin", {302, "", "erin@example.test"}},
      {"erin-again",
       {403,
        refused + "account \"erin@example.test\" belongs to another sign-on identity; only it may "
                  "enter\n",
        ""}},
      // An account an administrator made is entered by its verified address, and linked.
      {"finn", {302, "", "finn@example.test"}},
      {"kelvin",
       {403,
        refused + "e-mail address \"\u212aevin@example.test\" holds U+212A, which reads as \"k\"" +
            kPlainOnly,
        ""}},
      {"iris",
       {403,
        refused + "e-mail address \"\u0130ris@example.test\" holds U+0130, which reads as \"i\"" +
            kPlainOnly,
        ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    Browser b;
    std::string back = SignInAtProvider(b, c.login);
    ASSERT_FALSE(back.empty());
    auto resp = b.Get(back);
    EXPECT_EQ(resp.status, c.want.status) << resp.body;
    if (c.want.status != 302) {
      EXPECT_EQ(resp.body, c.want.body);
    }
    std::string session = b.Cookie(Host(), "ludra_session");
    if (c.want.username.empty()) {
      EXPECT_EQ(session, "");
    } else {
      std::string who = Session(session);
      EXPECT_NE(who.find(R"("username":")" + c.want.username + "\""), std::string::npos) << who;
    }
  }
  // dana (signed up), finn, kevin, iris, erin: nothing else was made.
  EXPECT_EQ(AccountCount(), 5u);
  // The attacker's password still opens only the account they made, which stays a plain user's.
  auto login = coord_->Call(client_, "POST", "/login", "",
                            R"({"username":"dana@example.test","password":"attacker-pw"})");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find(R"("role":"user")"), std::string::npos) << login.body;
}

// An address in look-alike letters, verified by the provider, takes no name before its owner
// arrives: KELVIN SIGN, a dotted capital I in the local part or in the domain, and a full-width
// "@" each read as another address under Unicode lower-casing or NFKC. Nothing is made, and the
// owners' own sign-ons afterwards make their accounts as ever.
TEST_F(OidcSsoTest, LookAlikeAddressesMakeNothingAndLeaveTheOwnersSignOn) {
  ChooseClaims(R"({
    "kelvin": {"email": "\u212aurtp1@example.test", "email_verified": true},
    "dotted-local": {"email": "\u0130ris2@example.test", "email_verified": true},
    "dotted-domain": {"email": "kim@\u0130nfo.test", "email_verified": true},
    "wide-at": {"email": "lee\uff20example.test", "email_verified": true},
    "kurt": {"email": "kurtp1@example.test", "email_verified": true},
    "iris": {"email": "Iris2@example.test", "email_verified": true},
    "kim": {"email": "kim@info.test", "email_verified": true},
    "lee": {"email": "lee@example.test", "email_verified": true}
  })");
  const std::string refused = "sso account provisioning failed: e-mail address ";
  struct Case {
    std::string login, why;
  };
  const Case cases[] = {
      {"kelvin", "holds U+212A, which reads as \"k\""},
      {"dotted-local", "holds U+0130, which reads as \"i\""},
      {"dotted-domain", "holds U+0130, which reads as \"i\""},
      {"wide-at", "holds U+FF20, which reads as \"@\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    Browser b;
    std::string back = SignInAtProvider(b, c.login);
    ASSERT_FALSE(back.empty());
    auto resp = b.Get(back);
    EXPECT_EQ(resp.status, 403) << resp.body;
    EXPECT_EQ(resp.body.rfind(refused, 0), 0u) << resp.body;
    EXPECT_NE(resp.body.find(c.why), std::string::npos) << resp.body;
    EXPECT_EQ(b.Cookie(Host(), "ludra_session"), "");
  }
  EXPECT_EQ(AccountCount(), 0u);

  struct Owner {
    std::string login, username;
  };
  for (const Owner& o : {Owner{"kurt", "kurtp1@example.test"}, Owner{"iris", "iris2@example.test"},
                         Owner{"kim", "kim@info.test"}, Owner{"lee", "lee@example.test"}}) {
    SCOPED_TRACE(o.login);
    Browser b;
    auto resp = b.Get(SignInAtProvider(b, o.login));
    EXPECT_EQ(resp.status, 302) << resp.body;
    std::string who = Session(b.Cookie(Host(), "ludra_session"));
    EXPECT_NE(who.find(R"("username":")" + o.username + "\""), std::string::npos) << who;
  }
  EXPECT_EQ(AccountCount(), 4u);
}

// A code the provider issued to one browser, brought to the callback in another browser that
// started a sign-on of its own: the verifier there is not the one the code was asked with.
TEST_F(OidcSsoTest, ACodeIsWorthNothingInAnotherBrowser) {
  Browser victim;
  std::string back = SignInAtProvider(victim, "vic");
  ASSERT_FALSE(back.empty());
  std::string code = url::parse_query(back.substr(back.find('?') + 1)).get("code");
  ASSERT_FALSE(code.empty());

  Browser attacker;
  auto resp = attacker.Get(coord_->base_url() + "/sso/login");
  ASSERT_EQ(resp.status, 302) << resp.body;
  std::string to_provider = resp.headers.get("Location");
  std::string state = url::parse_query(to_provider.substr(to_provider.find('?') + 1)).get("state");
  url::Values q;
  q.set("code", code);
  q.set("state", state);
  resp = attacker.Get(Callback() + "?" + url::encode_query(q));
  EXPECT_EQ(resp.status, 502) << resp.body;
  EXPECT_EQ(resp.body, "sso token exchange failed\n");
  EXPECT_EQ(attacker.Cookie(Host(), "ludra_session"), "");
  EXPECT_EQ(AccountCount(), 0u);
}

TEST_F(OidcSsoTest, WrongStateAndWrongSecretAreRefused) {
  Browser b;
  std::string back = SignInAtProvider(b, "sam");
  ASSERT_FALSE(back.empty());
  std::string host = Host();

  // Another browser's state.
  std::string saved = b.Cookie(host, "ludra_sso_state");
  b.SetCookie(host, "ludra_sso_state", "0123456789abcdef0123456789abcdef");
  auto resp = b.Get(back);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "invalid sso state\n");

  // The right state, but the coordinator holds a wrong client secret.
  Configure("not-the-secret");
  b.SetCookie(host, "ludra_sso_state", saved);
  resp = b.Get(back);
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(resp.body, "sso token exchange failed\n");
  EXPECT_EQ(b.Cookie(host, "ludra_session"), "");
  EXPECT_EQ(AccountCount(), 0u);
  // Nothing of the exchange reaches the coordinator's log.
  EXPECT_EQ(coord_->Log().find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace ludra::sso
