// SAML sign-on against a real identity provider (npm samlify) and the real coordinator: the
// coordinator's authentication request goes to samlify, whose signed responses, good and bent,
// are posted back to the assertion consumer service as a browser would.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/proc.h"
#include "base/url.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace ludra::sso {
namespace {

const std::string kScriptDir = LUDRA_SSO_DIR;

class SamlSsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    node_ = proc::look_path("node").value_or("");
    ASSERT_FALSE(node_.empty()) << "Node.js is not installed; scripts/install-deps adds it";
    key_ = dir_.path() + "/idp.key";
    cert_ = dir_.path() + "/idp.crt";
    auto made = Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     key_, "-out", cert_, "-days", "2", "-subj", "/CN=test idp"});
    ASSERT_TRUE(made.has_value());

    // Sign-up is on, as where someone could sign an address up before its owner signs on.
    coord_ = e2e::CoordinatorProcess::Start(
        LUDRA_COORDINATOR_BIN, {"-db", dir_.path() + "/ludra.db", "-auth", "-allow-signup"},
        dir_.path() + "/coordinator.log");
    ASSERT_NE(coord_, nullptr);
    std::smatch m;
    std::string log = coord_->Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(secret=([a-z]{3}_[0-9a-f]{64}))")));
    admin_ = m[1].str();

    auto idp_md = Run({node_, kScriptDir + "/saml_idp.mjs", "metadata", key_, cert_});
    ASSERT_TRUE(idp_md.has_value());
    idp_metadata_ = *idp_md;
    Configure(false);
    auto md = Call("GET", "/saml/metadata");
    ASSERT_EQ(md.status, 200) << md.body;
    sp_metadata_ = dir_.path() + "/sp.xml";
    std::ofstream(sp_metadata_) << md.body;
  }

  std::optional<std::string> Run(std::vector<std::string> argv) {
    proc::Options opts;
    opts.timeout = std::chrono::seconds(60);
    opts.merge_stderr = false;
    auto run = proc::run(argv, opts);
    EXPECT_TRUE(run && run->success()) << argv[0] << " " << argv[1] << ": "
                                       << (run ? run->errors + run->output : run.error().message);
    if (!run || !run->success()) return std::nullopt;
    return run->output;
  }

  net::ClientResponse Call(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return coord_->Call(client_, method, path, admin_, body);
  }

  void Configure(bool allow_idp_initiated) {
    nlohmann::json body = {
        {"spEntityId", coord_->base_url() + "/saml/metadata"},
        {"acsUrl", coord_->base_url() + "/saml/acs"},
        {"idpMetadataXml", idp_metadata_},
        {"allowIdpInitiated", allow_idp_initiated},
        {"enabled", true},
    };
    auto resp = Call("POST", "/saml/config", body.dump());
    ASSERT_EQ(resp.status, 200) << resp.body;
  }

  // Starts sign-on: the redirect address and the request cookie's value.
  std::pair<std::string, std::string> Login() {
    net::ClientRequest req;
    req.url = coord_->base_url() + "/saml/login";
    auto resp = client_.send(req);
    EXPECT_TRUE(resp && resp->status == 302) << (resp ? resp->body : resp.error().message);
    if (!resp) return {};
    std::string cookie = resp->headers.get("Set-Cookie");
    std::string value = cookie.substr(15, cookie.find(';') - 15);  // after "ludra_saml_req="
    return {resp->headers.get("Location"), value};
  }

  // A response for the e-mail attribute email ("" for none) and the name identifier name_id (the
  // identity provider's own for the person in the format asked for, when not given); attributes,
  // a JSON list of [name, value] pairs, stand in place of the e-mail attribute when given.
  std::string Respond(const std::string& request_url, const std::string& email,
                      const std::string& variant, const std::optional<std::string>& name_id = {},
                      const std::optional<nlohmann::json>& attributes = {}) {
    std::vector<std::string> argv = {node_,       kScriptDir + "/saml_idp.mjs",
                                     "respond",   key_,
                                     cert_,       sp_metadata_,
                                     request_url, email,
                                     variant};
    if (name_id || attributes) argv.push_back(name_id.value_or(""));
    if (attributes) argv.push_back(attributes->dump());
    auto out = Run(argv);
    // The script prints the base64 text alone; a library may add blank lines around it.
    std::string text = out.value_or("");
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\r'; });
    return text;
  }

  net::ClientResponse Post(const std::string& saml_response, const std::string& cookie,
                           const std::string& relay_state = "") {
    url::Values form;
    form.set("SAMLResponse", saml_response);
    if (!relay_state.empty()) form.set("RelayState", relay_state);
    net::ClientRequest req;
    req.method = "POST";
    req.url = coord_->base_url() + "/saml/acs";
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.headers.set("Cookie", "ludra_saml_req=" + cookie);
    req.body = url::encode_query(form);
    auto resp = client_.send(req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message);
    return resp ? *resp : net::ClientResponse{};
  }

  size_t Accounts() {
    auto resp = Call("GET", "/accounts");
    return std::count(resp.body.begin(), resp.body.end(), '{');
  }

  // The username of the session a sign-on's answer set, "" when it set none.
  std::string SessionUser(const net::ClientResponse& signed_on) {
    auto set = signed_on.headers.values("Set-Cookie");
    if (set.empty() || set[0].rfind("ludra_session=", 0) != 0) return "";
    net::ClientRequest req;
    req.url = coord_->base_url() + "/session";
    req.headers.set("Cookie", set[0].substr(0, set[0].find(';')));
    auto session = client_.send(req);
    if (!session || session->status != 200) return "";
    return nlohmann::json::parse(session->body).value("username", "");
  }

  testing::TempDir dir_;
  net::HttpClient client_{std::chrono::seconds(10)};
  std::unique_ptr<e2e::CoordinatorProcess> coord_;
  std::string node_, key_, cert_, admin_, idp_metadata_, sp_metadata_;
};

TEST_F(SamlSsoTest, GoodSignOnEndsInASessionAndTheRequestIsSigned) {
  auto [location, cookie] = Login();
  ASSERT_EQ(location.rfind("http://idp.test/sso?SAMLRequest=", 0), 0u) << location;
  EXPECT_NE(location.find("&Signature="), std::string::npos);
  std::string response = Respond(location, "Sam.Person@Example.org", "good");
  ASSERT_FALSE(response.empty());

  // The fixture's signatures hold for an independent verifier.
  auto xml = crypto::base64_decode(response).value_or("");
  std::string file = dir_.path() + "/good.xml";
  std::ofstream(file) << xml;
  auto verified = Run({"/usr/bin/xmlsec1", "--verify", "--pubkey-cert-pem", cert_, "--id-attr:ID",
                       "urn:oasis:names:tc:SAML:2.0:protocol:Response", "--id-attr:ID",
                       "urn:oasis:names:tc:SAML:2.0:assertion:Assertion", file});
  EXPECT_TRUE(verified.has_value());

  auto resp = Post(response, cookie, "anything");
  ASSERT_EQ(resp.status, 302) << resp.body;
  EXPECT_EQ(resp.headers.get("Location"), "/app");
  auto cookies = resp.headers.values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].rfind("ludra_session=", 0), 0u);
  EXPECT_EQ(cookies[1], "ludra_saml_req=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The e-mail attribute names the account.
  auto accounts = nlohmann::json::parse(Call("GET", "/accounts").body);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["username"], "sam.person@example.org");
  EXPECT_EQ(accounts[0]["displayName"], "Saml Person");
}

// The request asks for a persistent name identifier the identity provider may make; answered in
// that format, the same person signs on again and again into one account, with an e-mail
// attribute or without one. An identity provider that sends a transient identifier (new at every
// sign-on) is refused, with the setting to change, and links nothing.
TEST_F(SamlSsoTest, TheSamePersonSignsOnAgainIntoOneAccount) {
  auto [location, cookie] = Login();
  auto asked =
      Run({node_, kScriptDir + "/saml_idp.mjs", "request", key_, cert_, sp_metadata_, location});
  ASSERT_TRUE(asked.has_value());
  auto policy = nlohmann::json::parse(*asked);
  EXPECT_EQ(policy["format"], "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent") << *asked;
  EXPECT_EQ(policy["allowCreate"], "true") << *asked;

  struct Person {
    std::string email;
    std::optional<nlohmann::json> attributes;
    std::string username;
  };
  const Person people[] = {
      {"pat@example.org", std::nullopt, "pat@example.org"},
      // No address asserted: the persistent identifier names the account.
      {"kim@example.org", nlohmann::json::array(), ""},
  };
  for (const Person& p : people) {
    SCOPED_TRACE(p.email);
    std::string first_user;
    for (int i = 0; i < 2; ++i) {
      auto [where, req] = Login();
      auto resp = Post(Respond(where, p.email, "good", std::nullopt, p.attributes), req);
      ASSERT_EQ(resp.status, 302) << resp.body;
      std::string user = SessionUser(resp);
      ASSERT_FALSE(user.empty());
      if (!p.username.empty()) {
        EXPECT_EQ(user, p.username);
      }
      if (i == 0) first_user = user;
      EXPECT_EQ(user, first_user);
    }
  }
  EXPECT_EQ(Accounts(), 2u);

  for (const char* email : {"pat@example.org", "new@example.org"}) {
    SCOPED_TRACE(email);
    auto [where, req] = Login();
    auto resp = Post(Respond(where, email, "transient"), req);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body,
              "saml: the identity provider sent a transient NameID, which changes at every "
              "sign-on; set the NameID format of this service provider at the identity provider "
              "to persistent (urn:oasis:names:tc:SAML:2.0:nameid-format:persistent)\n");
    EXPECT_TRUE(resp.headers.values("Set-Cookie").empty());
  }
  EXPECT_EQ(Accounts(), 2u);
  // The refused identifiers linked nothing: pat's own sign-on still enters pat's account.
  auto [where, req] = Login();
  auto again = Post(Respond(where, "pat@example.org", "good"), req);
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(SessionUser(again), "pat@example.org");
}

// The address is read only from attributes named exactly for it, and only when it is one: an
// attribute that merely holds "email" in its name enters no account, and a value that is no
// address names none.
TEST_F(SamlSsoTest, OnlyAttributesNamedForTheAddressGiveIt) {
  auto made =
      Call("POST", "/accounts", R"({"username":"victim@example.org","password":"admin-pw-1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  using nlohmann::json;
  struct Case {
    std::string label;
    json attributes;
    std::string name_id, username;
  };
  const Case cases[] = {
      {"another attribute holding email",
       json::array({json::array({"secondaryEmail", "victim@example.org"}),
                    json::array({"email", "attacker@example.org"})}),
       "attacker-1", "attacker@example.org"},
      {"a flag and a value that is no address",
       json::array({json::array({"email_verified", "false"}), json::array({"email", "false"})}),
       "flagged-1", "flagged-1"},
      {"the standard mail attribute",
       json::array({json::array({"urn:oid:0.9.2342.19200300.100.1.3", "Mo@Example.org"})}), "mo-1",
       "mo@example.org"},
      {"the claims form",
       json::array(
           {json::array({"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress",
                         "claims@example.org"})}),
       "claims-1", "claims@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [location, cookie] = Login();
    auto resp = Post(Respond(location, "", "good", c.name_id, c.attributes), cookie);
    ASSERT_EQ(resp.status, 302) << resp.body;
    EXPECT_EQ(SessionUser(resp), c.username);
  }
  // The administrator's account was entered by no one, and no account is named "false".
  auto accounts = nlohmann::json::parse(Call("GET", "/accounts").body);
  std::vector<std::string> names;
  for (const auto& a : accounts) names.push_back(a["username"]);
  EXPECT_EQ(names, (std::vector<std::string>{"attacker@example.org", "claims@example.org",
                                             "flagged-1", "mo@example.org", "victim@example.org"}));
  auto [location, cookie] = Login();
  auto owner = Post(Respond(location, "victim@example.org", "good", "victim-1"), cookie);
  ASSERT_EQ(owner.status, 302) << owner.body;
  EXPECT_EQ(SessionUser(owner), "victim@example.org");
}

TEST_F(SamlSsoTest, BentResponsesAreRefused) {
  struct Case {
    std::string variant;
    bool allow_idp_initiated;
    bool with_cookie;
    int status;
  };
  const Case cases[] = {
      {"tampered", false, true, 403},
      {"assertion-only-tampered", false, true, 403},
      {"expired", false, true, 403},
      {"audience", false, true, 403},
      {"no-audience", false, true, 403},
      {"wrapped", false, true, 403},
      {"response-bad-sig", false, true, 403},
      // Issued 100 s ago, with the unsigned Response's IssueInstant made new.
      {"assertion-only-stale", false, true, 403},
      {"unsolicited", false, false, 403},
      {"good", false, false, 403},  // answers a request this browser never made
      {"unsolicited", true, false, 302},
      {"assertion-only", false, true, 302},  // an unsigned Response around a signed assertion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant + (c.allow_idp_initiated ? " (idp-initiated allowed)" : ""));
    Configure(c.allow_idp_initiated);
    auto [location, cookie] = Login();
    std::string response = Respond(location, "victim@example.org", c.variant);
    ASSERT_FALSE(response.empty());
    auto resp = Post(response, c.with_cookie ? cookie : "");
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 403) {
      EXPECT_EQ(resp.body, "saml: invalid assertion\n");
      EXPECT_EQ(Accounts(), 0u);
    }
  }
  // No assertion, response or name reaches the coordinator's log.
  std::string log = coord_->Log();
  for (const char* secret : {"victim", "Assertion", "SAMLResponse", "PHNhbWxw"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// An unsigned Response may leave out its Issuer: it signs in when its assertion is signed by the
// configured identity provider and names it, and is refused when the assertion is unsigned or
// signed by another key. A refusal's log line gives the reason (lasso's code and text where lasso
// refused), never the response.
TEST_F(SamlSsoTest, AResponseWithoutIssuerSignsInOnlyWithTheProvidersSignedAssertion) {
  std::string other_key = dir_.path() + "/other.key", other_cert = dir_.path() + "/other.crt";
  ASSERT_TRUE(Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                   other_key, "-out", other_cert, "-days", "2", "-subj", "/CN=test idp"}));
  struct Case {
    std::string label, variant;
    bool foreign;
    int status;
  };
  const Case cases[] = {
      {"unsigned", "no-issuer-unsigned", false, 403},
      {"signed by another key", "no-issuer", true, 403},
      {"signed by the provider", "no-issuer", false, 302},
  };
  Configure(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [location, cookie] = Login();
    // The foreign response is made with the other key pair in the identity provider's place.
    auto trade = [&] {
      std::swap(key_, other_key);
      std::swap(cert_, other_cert);
    };
    if (c.foreign) trade();
    std::string response = Respond(location, "victim@example.org", c.variant);
    if (c.foreign) trade();
    ASSERT_FALSE(response.empty());
    auto resp = Post(response, cookie);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 403) {
      EXPECT_EQ(resp.body, "saml: invalid assertion\n");
      EXPECT_EQ(Accounts(), 0u);
    } else {
      EXPECT_EQ(SessionUser(resp), "victim@example.org");
    }
  }
  std::string log = coord_->Log();
  EXPECT_NE(log.find("saml: response refused: "), std::string::npos) << log;
  EXPECT_NE(log.find("saml: response refused: lasso "), std::string::npos) << log;
  EXPECT_EQ(log.find("victim"), std::string::npos);
}

// An account is the identity provider's entity ID and name identifier recorded when sign-on made or
// entered it. An asserted address enters another account only as a verified address would; a name
// identifier that is not the link never enters one.
TEST_F(SamlSsoTest, AccountsAreFoundByTheirLinkNotByName) {
  for (const char* name : {"alice", "ann@example.org"}) {
    auto made = Call("POST", "/accounts",
                     std::string(R"({"username":")") + name + R"(","password":"admin-set-pw"})");
    ASSERT_EQ(made.status, 200) << made.body;
  }
  auto signed_up = coord_->Call(client_, "POST", "/signup", "",
                                R"({"username":"sue@example.org","password":"attacker-pw"})");
  ASSERT_EQ(signed_up.status, 200) << signed_up.body;

  const std::string refused = "saml: account provisioning failed: ";
  const std::string not_made =
      " was not made by this sign-on; only an e-mail address the identity "
      "provider verified may enter it\n";
  const std::string not_address =
      " is not an e-mail address the identity provider verified, so it may not name an account\n";
  struct Case {
    std::string email, name_id;
    int status;
    std::string body;      // of a refusal
    std::string username;  // of the session a sign-on gives
  };
  const Case cases[] = {
      {"alice", "alice", 403, refused + "account \"alice\"" + not_made, ""},
      {"", "ALICE", 403, refused + "account \"alice\"" + not_made, ""},
      {"sue@example.org", "sue", 403,
       refused +
           "account \"sue@example.org\" was made by self sign-up; a sign-on may not enter it\n",
       ""},
      // The administrator's account is entered by the asserted address, and linked.
      {"ann@example.org", "ann-7", 302, "", "ann@example.org"},
      {"moved@example.org", "ann-7", 302, "", "ann@example.org"},
      {"Ann@Example.org", "mallory", 403,
       refused + "account \"ann@example.org\" belongs to another sign-on identity; only it may "
                 "enter\n",
       ""},
      // A name identifier that reads as an address is no address the provider stands for: as
      // with OpenID Connect, it names no account, new or old.
      {"", "ann@example.org", 403, refused + "\"ann@example.org\"" + not_address, ""},
      {"", "New.Person@Example.org", 403, refused + "\"New.Person@Example.org\"" + not_address, ""},
      // A name identifier alone makes an account of its own, and enters it again.
      {"", "New.Person", 302, "", "new.person"},
      {"", "New.Person", 302, "", "new.person"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.name_id);
    auto [location, cookie] = Login();
    std::string response = Respond(location, c.email, "good", c.name_id);
    ASSERT_FALSE(response.empty());
    auto resp = Post(response, cookie);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status != 302) {
      EXPECT_EQ(resp.body, c.body);
      EXPECT_TRUE(resp.headers.values("Set-Cookie").empty());
      continue;
    }
    std::string set = resp.headers.values("Set-Cookie").at(0);
    ASSERT_EQ(set.rfind("ludra_session=", 0), 0u) << set;
    net::ClientRequest req;
    req.url = coord_->base_url() + "/session";
    req.headers.set("Cookie", set.substr(0, set.find(';')));
    auto session = client_.send(req);
    ASSERT_TRUE(session && session->status == 200);
    EXPECT_EQ(nlohmann::json::parse(session->body)["username"], c.username);
  }
  EXPECT_EQ(Accounts(), 4u);  // alice, ann, sue, new.person
}

// An address in look-alike letters (KELVIN SIGN, a dotted capital I in the local part or the
// domain, a full-width "@"), asserted as the e-mail attribute or as a bare name identifier, makes
// and enters nothing; the owner of the address it reads as signs on afterwards as ever.
TEST_F(SamlSsoTest, LookAlikeAddressesMakeNothingAndLeaveTheOwnersSignOn) {
  const std::string refused = "saml: account provisioning failed: ";
  struct Case {
    std::string email, name_id, why;
  };
  const Case cases[] = {
      {"\u212aurtp1@example.org", "kelvin-1", "holds U+212A, which reads as \"k\""},
      {"\u0130ris@example.org", "dotted-1", "holds U+0130, which reads as \"i\""},
      {"kim@\u0130nfo.example", "dotted-2", "holds U+0130, which reads as \"i\""},
      {"lee\uff20example.org", "wide-1", "holds U+FF20, which reads as \"@\""},
      {"", "\u212aurtp1@example.org", "is not an e-mail address the identity provider verified"},
      {"", "lee\uff20example.org", "is not an e-mail address the identity provider verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.name_id);
    auto [location, cookie] = Login();
    auto resp = Post(Respond(location, c.email, "good", c.name_id), cookie);
    EXPECT_EQ(resp.status, 403) << resp.body;
    EXPECT_EQ(resp.body.rfind(refused, 0), 0u) << resp.body;
    EXPECT_NE(resp.body.find(c.why), std::string::npos) << resp.body;
    EXPECT_TRUE(resp.headers.values("Set-Cookie").empty());
  }
  EXPECT_EQ(Accounts(), 0u);

  struct Owner {
    std::string email, name_id;
  };
  for (const Owner& o : {Owner{"Kurtp1@example.org", "kurt"}, Owner{"iris@example.org", "iris"},
                         Owner{"kim@info.example", "kim"}, Owner{"lee@example.org", "lee"}}) {
    SCOPED_TRACE(o.email);
    auto [location, cookie] = Login();
    auto resp = Post(Respond(location, o.email, "good", o.name_id), cookie);
    EXPECT_EQ(resp.status, 302) << resp.body;
  }
  auto accounts = nlohmann::json::parse(Call("GET", "/accounts").body);
  std::vector<std::string> names;
  for (const auto& a : accounts) names.push_back(a["username"]);
  EXPECT_EQ(names, (std::vector<std::string>{"iris@example.org", "kim@info.example",
                                             "kurtp1@example.org", "lee@example.org"}));
}

TEST_F(SamlSsoTest, MalformedPostsAre400AndCreateNothing) {
  auto [location, cookie] = Login();
  std::string good = Respond(location, "pat@example.org", "good");
  std::string doctype = crypto::base64_encode(
      "<!DOCTYPE r [<!ENTITY x \"y\">]><samlp:Response "
      "xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\">&x;</samlp:Response>");
  struct Case {
    std::string label, saml_response, relay_state, body;
  };
  const Case cases[] = {
      {"missing", "", "", "saml: malformed SAMLResponse\n"},
      {"not base64", "%%%", "", "saml: malformed SAMLResponse\n"},
      {"not XML", crypto::base64_encode("hello"), "", "saml: malformed SAMLResponse\n"},
      {"DTD", doctype, "", "saml: SAMLResponse declares a DTD\n"},
      {"oversized", std::string(300 * 1024, 'A'), "", "saml: SAMLResponse too large\n"},
      {"long relay state", good, std::string(81, 'r'), "saml: RelayState too long\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto resp = Post(c.saml_response, cookie, c.relay_state);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, c.body);
  }
  EXPECT_EQ(Accounts(), 0u);
}

// A signed response is accepted once: posted again, by this browser or another one that sets the
// request cookie to its InResponseTo, it is refused while its times would still let it through.
TEST_F(SamlSsoTest, AResponseSignsInOnce) {
  auto [location, cookie] = Login();
  std::string response = Respond(location, "pat@example.org", "good");
  ASSERT_FALSE(response.empty());
  auto first = Post(response, cookie);
  ASSERT_EQ(first.status, 302) << first.body;
  for (int i = 0; i < 2; ++i) {
    auto again = Post(response, cookie);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, "saml: assertion already used\n");
    EXPECT_TRUE(again.headers.values("Set-Cookie").empty());
  }
  // A new response of the same provider for the same person still signs in.
  auto [location2, cookie2] = Login();
  auto next = Post(Respond(location2, "pat@example.org", "good"), cookie2);
  EXPECT_EQ(next.status, 302) << next.body;
}

// An anonymous post of an entity bomb in UTF-16 (which a search for the bytes "<!DOCTYPE" does not
// see) is refused without its entities ever being expanded: the coordinator's peak memory stays
// where it was. One long entity referenced thousands of times passes the XML parser's own nesting
// limits; expanded, the name identifier alone would be 240 MB.
TEST_F(SamlSsoTest, DocumentTypeBombIsRefusedWithoutGrowingMemory) {
  std::string refs;
  for (int i = 0; i < 8000; ++i) refs += "&a;";
  const std::string ns =
      R"( xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" xmlns:ds="http://www.w3.org/2000/09/xmldsig#")";
  const std::string sig =
      R"(<ds:Signature><ds:SignedInfo><ds:Reference URI="#a1"/></ds:SignedInfo></ds:Signature>)";
  std::string xml = R"(<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE samlp:Response [)"
                    R"(<!ENTITY a ")" +
                    std::string(30000, 'a') + "\">]><samlp:Response" + ns +
                    R"( ID="r1"><saml:Assertion ID="a1">)" + sig + "<saml:Subject><saml:NameID>" +
                    refs + "</saml:NameID></saml:Subject></saml:Assertion></samlp:Response>";
  std::string utf16 = "\xFF\xFE";
  for (char c : xml) utf16 += std::string{c, '\0'};

  long before = coord_->PeakRssKb();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 2; ++i) {
    auto resp = Post(crypto::base64_encode(utf16), "");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "saml: SAMLResponse declares a DTD\n");
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine keeps what the refused posts freed; expanded, the bomb is far more.
  constexpr long kBoundKb = 192 * 1024;
#else
  constexpr long kBoundKb = 64 * 1024;
#endif
  EXPECT_LT(coord_->PeakRssKb() - before, kBoundKb) << "kB of peak memory added";
}

}  // namespace
}  // namespace ludra::sso
