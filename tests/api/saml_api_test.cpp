#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/saml.h"
#include "api/saml_provider.h"
#include "base/crypto.h"
#include "base/url.h"
#include "fakes/fake_http.h"
#include "net/places.h"
#include "support/wait.h"

namespace ludra::api {
namespace {

using testing::MakeRequest;
using testing::Serve;

std::string IdpMetadata(bool with_redirect) {
  std::string services =
      R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="https://idp.test/post"/>)";
  if (with_redirect) {
    services +=
        R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.test/sso"/>)";
  }
  return R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="https://idp.test/md">)"
         R"(<md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">)" +
         services + "</md:IDPSSODescriptor></md:EntityDescriptor>";
}

class SamlTest : public testing::ApiTest {
 protected:
  testing::RecordingWriter Post(const std::string& json) {
    return Serve(handler(), MakeRequest("POST", "/saml/config", json));
  }
  void Configure(const std::string& acs, bool with_redirect = true) {
    nlohmann::json body = {{"spEntityId", "https://coord.test/saml/metadata"},
                           {"acsUrl", acs},
                           {"idpMetadataXml", IdpMetadata(with_redirect)},
                           {"enabled", true}};
    auto w = Post(body.dump());
    ASSERT_EQ(w.status(), 200) << w.body();
  }
};

// The certificate of the metadata's X509Certificate element.
std::unique_ptr<X509, decltype(&X509_free)> MetadataCert(const std::string& metadata) {
  auto start = metadata.find("<ds:X509Certificate>") + 20;
  auto der = crypto::base64_decode(metadata.substr(start, metadata.find('<', start) - start));
  const auto* p = reinterpret_cast<const unsigned char*>(der ? der->data() : "");
  return {der ? d2i_X509(nullptr, &p, static_cast<long>(der->size())) : nullptr, X509_free};
}

TEST_F(SamlTest, FirstSaveMakesTheKeyPairAndMetadataShowsIt) {
  time_t before = std::time(nullptr);
  Configure("https://coord.test/saml/acs");
  auto w = Serve(handler(), MakeRequest("GET", "/saml/config"));
  EXPECT_EQ(w.json()["hasKeypair"], true);
  EXPECT_EQ(w.json()["hasIdpMetadataXml"], true);
  EXPECT_EQ(w.body().find("PRIVATE KEY"), std::string::npos);

  w = Serve(handler(), MakeRequest("GET", "/saml/metadata"));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header("Content-Type"), "application/samlmetadata+xml");
  const std::string& md = w.body();
  EXPECT_EQ(md.rfind("<md:EntityDescriptor ", 0), 0u) << "no XML declaration";
  EXPECT_NE(md.find(R"(entityID="https://coord.test/saml/metadata")"), std::string::npos);
  EXPECT_NE(md.find("\n  <md:SPSSODescriptor"), std::string::npos) << "two blanks per level";
  EXPECT_NE(md.find(R"(Location="https://coord.test/saml/acs")"), std::string::npos);
  EXPECT_EQ(md.find(R"(use="encryption")"), std::string::npos);
  // The name identifier links an account, so it is asked for in the form that stays the person's.
  EXPECT_NE(md.find("\n    <md:NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:persistent"
                    "</md:NameIDFormat>\n    <md:AssertionConsumerService "),
            std::string::npos)
      << md;
  auto cert = MetadataCert(md);
  ASSERT_TRUE(cert);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "LudraVarn SAML SP");
  EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(cert.get())), 1);
  int days = 0, secs = 0;
  ASN1_TIME* from = ASN1_TIME_set(nullptr, before - 3600);
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, from, X509_get0_notBefore(cert.get())));
  EXPECT_EQ(days, 0);
  EXPECT_LE(secs, 5);
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()),
                             X509_get0_notAfter(cert.get())));
  EXPECT_GE(days, 3652);  // ten calendar years hold two or three leap days
  EXPECT_LE(days, 3654);
  ASN1_TIME_free(from);

  // A later save without a key keeps the pair.
  Configure("https://coord.test/saml/acs");
  auto again = Serve(handler(), MakeRequest("GET", "/saml/metadata"));
  EXPECT_EQ(again.body(), md);

  // A new key without its certificate: every use fails to load the pair.
  auto other = saml::GenerateSPKeypair();
  ASSERT_TRUE(other);
  ASSERT_EQ(Post(nlohmann::json({{"spKey", other->key_pem}}).dump()).status(), 200);
  w = Serve(handler(), MakeRequest("GET", "/saml/metadata"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body().rfind("saml: parse SP keypair: ", 0), 0u) << w.body();
}

// The request cookie must come back on the identity provider's cross-site POST: with an https
// consumer address it is SameSite=None; Secure, over plain http it stays Lax, and Secure as the
// session cookie is when the browser came over TLS (https-only, or a TLS proxy on this machine).
// What `ludra saml disable` and `enable` send (the record without its metadata) changes the flag
// and keeps both the metadata address and the pasted document.
TEST_F(SamlTest, AToggleKeepsTheStoredMetadata) {
  nlohmann::json set = {{"spEntityId", "https://coord.test/saml/metadata"},
                        {"acsUrl", "https://coord.test/saml/acs"},
                        {"idpMetadataUrl", "https://idp.test/md"},
                        {"idpMetadataXml", IdpMetadata(true)},
                        {"enabled", true}};
  ASSERT_EQ(Post(set.dump()).status(), 200);
  for (bool enabled : {false, true}) {
    nlohmann::json toggle = {{"spEntityId", "https://coord.test/saml/metadata"},
                             {"acsUrl", "https://coord.test/saml/acs"},
                             {"enabled", enabled}};
    ASSERT_EQ(Post(toggle.dump()).status(), 200);
    auto stored = st().GetSAMLConfig();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->enabled, enabled);
    EXPECT_EQ((*stored)->idp_metadata_url, "https://idp.test/md");
    EXPECT_EQ((*stored)->idp_metadata_xml, IdpMetadata(true));
  }
}

TEST_F(SamlTest, LoginSetsTheRequestCookieForTheWayBack) {
  struct Case {
    std::string acs;
    bool https_only;
    std::string remote, forwarded_proto, attributes;
  };
  const Case cases[] = {
      {"https://coord.test/saml/acs", false, "203.0.113.9", "",
       "; HttpOnly; SameSite=None; Secure"},
      {"http://coord.test/saml/acs", false, "203.0.113.9", "", "; HttpOnly; SameSite=Lax"},
      {"http://coord.test/saml/acs", true, "203.0.113.9", "", "; HttpOnly; SameSite=Lax; Secure"},
      {"http://coord.test/saml/acs", false, "127.0.0.1", "https",
       "; HttpOnly; SameSite=Lax; Secure"},
      {"http://coord.test/saml/acs", false, "203.0.113.9", "https", "; HttpOnly; SameSite=Lax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acs + " https-only " + std::to_string(c.https_only) + " " + c.remote + " [" +
                 c.forwarded_proto + "]");
    server().SetHttpsOnly(c.https_only);
    handler_ = nullptr;
    Configure(c.acs);
    net::Request login = MakeRequest("GET", "/saml/login");
    login.set_remote(c.remote, 40000);
    if (!c.forwarded_proto.empty()) login.headers().add("X-Forwarded-Proto", c.forwarded_proto);
    auto w = Serve(handler(), login);
    ASSERT_EQ(w.status(), 302) << w.body();
    EXPECT_EQ(w.header("Location").rfind("https://idp.test/sso?SAMLRequest=", 0), 0u);
    std::string cookie = w.header("Set-Cookie");
    EXPECT_EQ(cookie.rfind("ludra_saml_req=_", 0), 0u) << cookie;
    EXPECT_TRUE(cookie.ends_with(c.attributes)) << cookie;
  }
}

TEST_F(SamlTest, LoginAndAcsFailures) {
  auto w = Serve(handler(), MakeRequest("GET", "/saml/metadata"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "saml is not configured\n");
  for (const char* path : {"/saml/login", "/saml/acs"}) {
    w = Serve(handler(), MakeRequest(path[6] == 'l' ? "GET" : "POST", path));
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "saml sign-on is not enabled\n");
  }
  Configure("https://coord.test/saml/acs", false);
  w = Serve(handler(), MakeRequest("GET", "/saml/login"));
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "saml: IdP has no HTTP-Redirect SSO endpoint\n");
}

// The service provider is built once per configuration: the metadata, sign-in redirects and
// refused posts reuse it, and a change of the setting builds it anew.
TEST_F(SamlTest, TheProviderIsBuiltOncePerConfiguration) {
  Configure("https://coord.test/saml/acs");
  const size_t before = saml::ProviderBuildsForTest();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/saml/metadata")).status(), 200);
    EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/saml/login")).status(), 302);
    auto refused = Serve(handler(), MakeRequest("POST", "/saml/acs", "SAMLResponse=PHg-"));
    EXPECT_EQ(refused.status(), 400) << refused.body();
  }
  EXPECT_EQ(saml::ProviderBuildsForTest() - before, 1u);

  Configure("https://coord.test/other/acs");
  for (int i = 0; i < 2; ++i) {
    auto w = Serve(handler(), MakeRequest("GET", "/saml/metadata"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_NE(w.body().find(R"(Location="https://coord.test/other/acs")"), std::string::npos);
  }
  EXPECT_EQ(saml::ProviderBuildsForTest() - before, 2u);
}

// SAML's CPU-heavy steps run in two places: an address takes both while nobody else wants them;
// with both held a request waits for a place and is then told to come back; a freed place goes
// to the waiting address holding none before another of a /64 that holds one.
TEST_F(SamlTest, SamlStepsRunInBoundedPlacesWithOneAnAddress) {
  Configure("https://coord.test/saml/acs");
  auto from = [](const char* ip) {
    net::Request r = MakeRequest("GET", "/saml/metadata");
    r.set_remote(ip, 40000);
    return r;
  };
  auto first = saml::TakePlace(from("192.0.2.1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(Serve(handler(), from("192.0.2.1")).status(), 200);
  auto second = saml::TakePlace(from("2001:db8::1"));
  ASSERT_TRUE(second);
  auto w = Serve(handler(), from("192.0.2.3"));
  EXPECT_EQ(w.status(), 503) << w.body();
  EXPECT_EQ(w.header("Retry-After"), "1");

  auto places = net::PlaceFor(net::PlaceKind::saml_step);
  std::atomic<bool> same_64{false}, fresh{false};
  saml::PlacePtr same_64_place, fresh_place;
  std::jthread a([&] {
    same_64_place = saml::TakePlace(from("2001:db8::2"));
    same_64 = true;
  });
  ASSERT_TRUE(
      ludra::testing::WaitUntil([&] { return places->waiting() == 1; }, std::chrono::minutes(2)));
  std::jthread b([&] {
    fresh_place = saml::TakePlace(from("192.0.2.4"));
    fresh = true;
  });
  ASSERT_TRUE(
      ludra::testing::WaitUntil([&] { return places->waiting() == 2; }, std::chrono::minutes(2)));
  first.reset();
  ASSERT_TRUE(ludra::testing::WaitUntil([&] { return fresh.load(); }, std::chrono::minutes(2)));
  EXPECT_TRUE(fresh_place);
  EXPECT_FALSE(same_64.load());
  fresh_place.reset();
  a.join();
  EXPECT_TRUE(same_64_place);
}

// The identity provider's metadata fetch ends at the 15 s time-out of identity-provider calls
// instead of holding the request as long as the provider does.
TEST_F(SamlTest, MetadataFetchHasTheProviderTimeout) {
  fakes::FakeHttp idp;
  fakes::ScriptedResponse slow;
  slow.body = IdpMetadata(true);
  slow.delay = std::chrono::seconds(25);
  idp.on("GET", "/md", slow);
  nlohmann::json body = {{"spEntityId", "https://coord.test/saml/metadata"},
                         {"acsUrl", "https://coord.test/saml/acs"},
                         {"idpMetadataUrl", idp.url("/md")},
                         {"enabled", true}};
  ASSERT_EQ(Post(body.dump()).status(), 200);
  auto w = Serve(handler(), MakeRequest("GET", "/saml/login"));
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body().rfind("saml: saml: idp metadata: ", 0), 0u) << w.body();
}

// Metadata fetched by address is read up to 1 MiB; a larger answer fails as a failed fetch does,
// whatever it holds.
TEST_F(SamlTest, MetadataFetchIsCappedAtOneMebibyte) {
  struct Case {
    size_t size;
    int status;
  };
  const Case cases[] = {{1024 * 1024, 302}, {1024 * 1024 + 1, 502}, {8 * 1024 * 1024, 502}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fakes::FakeHttp idp;
    fakes::ScriptedResponse answer;
    answer.content_type = "application/samlmetadata+xml";
    answer.body = IdpMetadata(true);
    // A comment pads valid metadata to the size.
    answer.body += "<!--" + std::string(c.size - answer.body.size() - 7, 'x') + "-->";
    ASSERT_EQ(answer.body.size(), c.size);
    idp.on("GET", "/md", answer);
    nlohmann::json body = {{"spEntityId", "https://coord.test/saml/metadata"},
                           {"acsUrl", "https://coord.test/saml/acs"},
                           {"idpMetadataUrl", idp.url("/md")},
                           {"idpMetadataXml", ""},
                           {"enabled", true}};
    ASSERT_EQ(Post(body.dump()).status(), 200);
    auto w = Serve(handler(), MakeRequest("GET", "/saml/login"));
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 502) {
      EXPECT_EQ(w.body().rfind("saml: saml: idp metadata: ", 0), 0u) << w.body();
    }
  }
}

// Only attributes named exactly for the address give it, and only values that are addresses; a
// friendly name is for display and names nothing. The display name is read as ever.
TEST(SamlAttributes, EmailAndDisplayName) {
  using saml::AssertionInfo;
  using saml::Attribute;
  const std::string kClaim = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress";
  struct Case {
    std::string label;
    std::vector<Attribute> attributes;
    std::string email, display;
  };
  const std::vector<Case> cases = {
      {"mail", {{"mail", "", {"m@x"}}}, "m@x", ""},
      {"mail by its object identifier",
       {{"urn:oid:0.9.2342.19200300.100.1.3", "mail", {"oid@x"}}},
       "oid@x",
       ""},
      {"email", {{"email", "", {"e@x"}}}, "e@x", ""},
      {"the claims form", {{kClaim, "", {"claim@x"}}}, "claim@x", ""},
      {"a name that only holds email is not one",
       {{"secondaryEmail", "", {"victim@x"}}, {"email", "", {"attacker@x"}}},
       "attacker@x",
       ""},
      {"nor one that differs in case or blanks",
       {{"Email", "", {"a@x"}},
        {"emailAddress", "", {"b@x"}},
        {" mail", "", {"c@x"}},
        {"MAIL", "", {"d@x"}},
        {kClaim + "s", "", {"e@x"}}},
       "",
       ""},
      {"a friendly name names nothing", {{"urn:1", "email", {"c@x"}}}, "", ""},
      {"a value that is no address is not one",
       {{"email_verified", "", {"false"}}, {"email", "", {"false"}}, {"mail", "", {"", "m@x"}}},
       "m@x",
       ""},
      {"the first address in document order",
       {{"mail", "", {"first@x"}}, {"email", "", {"second@x"}}},
       "first@x",
       ""},
      {"no attributes", {}, "", ""},
      {"given name first",
       {{"givenName", "", {"Given"}}, {"displayName", "", {"Display"}}},
       "",
       "Given"},
      {"username never names", {{"username", "", {"u"}}}, "", ""},
      {"empty display name ends the search",
       {{"displayName", "", {""}}, {"name", "", {"later"}}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AssertionInfo a;
    a.attributes = c.attributes;
    a.has_name_id = true;
    a.name_id = "name-id@x";  // never read as the address
    EXPECT_EQ(saml::samlEmailAttribute(a), c.email);
    EXPECT_EQ(saml::samlDisplayName(a), c.display);
  }
}

const std::string kResponseNs =
    R"( xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" xmlns:ds="http://www.w3.org/2000/09/xmldsig#")";

std::string ShapeSignature(const std::string& id) {
  return R"(<ds:Signature><ds:SignedInfo><ds:Reference URI="#)" + id +
         R"("/></ds:SignedInfo></ds:Signature>)";
}

// A response of the shape CheckShape lets through to signature checks, naming name_id.
std::string ShapedResponse(const std::string& name_id) {
  return "<samlp:Response" + kResponseNs + R"( ID="r1"><saml:Assertion ID="a1">)" +
         ShapeSignature("a1") + "<saml:Subject><saml:NameID>" + name_id +
         "</saml:NameID></saml:Subject></saml:Assertion></samlp:Response>";
}

// The same ASCII text in UTF-16, little or big endian, with or without a byte-order mark.
std::string Utf16(const std::string& ascii, bool little, bool bom) {
  std::string out;
  if (bom) out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    out += little ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// Entities nested ten deep per level: `levels` levels expand to 10^levels copies of "lol".
std::string LaughsSubset(int levels) {
  std::string subset = R"(<!ENTITY l0 "lol">)";
  for (int i = 1; i <= levels; ++i) {
    std::string refs;
    for (int k = 0; k < 10; ++k) refs += "&l" + std::to_string(i - 1) + ";";
    subset += "<!ENTITY l" + std::to_string(i) + " \"" + refs + "\">";
  }
  return subset;
}

// Every document that declares a document type, in every encoding a parser reads it in.
struct DoctypeCase {
  std::string label, xml;
};
std::vector<DoctypeCase> DoctypeCases(const std::string& root, const std::string& body_with_ref,
                                      const std::string& body_plain) {
  const std::string decl = R"(<?xml version="1.0" encoding="UTF-16"?>)";
  const std::vector<DoctypeCase> documents = {
      {"internal subset with an entity",
       "<!DOCTYPE " + root + R"( [<!ENTITY who "p@x">]>)" + body_with_ref},
      {"external subset",
       "<!DOCTYPE " + root + R"( SYSTEM "http://127.0.0.1:9/evil.dtd">)" + body_plain},
      {"external parameter entity",
       "<!DOCTYPE " + root + R"( [<!ENTITY % ext SYSTEM "http://127.0.0.1:9/e.dtd"> %ext;]>)" +
           body_plain},
      {"billion laughs",
       "<!DOCTYPE " + root + " [" + LaughsSubset(4) + R"(<!ENTITY who "&l4;">]>)" + body_with_ref},
      {"empty document type", "<!DOCTYPE " + root + ">" + body_plain},
  };
  std::vector<DoctypeCase> out;
  for (const DoctypeCase& d : documents) {
    out.push_back({d.label + ", UTF-8", d.xml});
    for (bool little : {true, false}) {
      for (bool bom : {true, false}) {
        std::string form = std::string(little ? ", UTF-16LE" : ", UTF-16BE") +
                           (bom ? " with BOM" : " without BOM");
        out.push_back({d.label + form, Utf16(decl + d.xml, little, bom)});
      }
    }
  }
  return out;
}

// Document types are judged by the parser, not by searching bytes: UTF-16 hides "<!DOCTYPE" from
// a byte search, and its entities would be expanded when the name identifier is read. The same
// documents without their document type parse in every encoding.
TEST(SamlXml, DocumentTypesAreRefusedInEveryEncoding) {
  for (const DoctypeCase& c :
       DoctypeCases("samlp:Response", ShapedResponse("&who;"), ShapedResponse("p@x"))) {
    SCOPED_TRACE(c.label);
    auto doc = saml::ParseXml(c.xml);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().code, Errc::forbidden) << doc.error().message;
    EXPECT_FALSE(saml::CheckShape(c.xml));
  }
  const std::string decl = R"(<?xml version="1.0" encoding="UTF-16"?>)";
  for (bool little : {true, false}) {
    for (bool bom : {true, false}) {
      auto shape = saml::CheckShape(Utf16(decl + ShapedResponse("p@x"), little, bom));
      ASSERT_TRUE(shape) << shape.error().message;
      EXPECT_EQ(shape->assertion.name_id, "p@x");
    }
  }
}

// Identity-provider metadata goes through the same parser before lasso reads it.
TEST(SamlXml, MetadataWithADocumentTypeIsRefused) {
  std::string md = IdpMetadata(true);
  std::string with_ref = md;
  with_ref.replace(with_ref.find("https://idp.test/md"), 19, "&who;");
  for (const DoctypeCase& c : DoctypeCases("md:EntityDescriptor", with_ref, md)) {
    SCOPED_TRACE(c.label);
    auto info = saml::ReadIdpMetadata(c.xml);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, Errc::forbidden) << info.error().message;
  }
  auto info = saml::ReadIdpMetadata(Utf16(md, true, true));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->entity_id, "https://idp.test/md");
  EXPECT_EQ(info->redirect_sso, "https://idp.test/sso");
}

// The shapes a response may not have, whatever its signatures say.
TEST(SamlShape, RefusesWrappingAndDocumentTypes) {
  const std::string& ns = kResponseNs;
  const auto& sig = ShapeSignature;
  const std::string assertion = R"(<saml:Assertion ID="a1">)" + sig("a1") +
                                R"(<saml:Subject><saml:NameID>p@x</saml:NameID></saml:Subject>)"
                                R"(</saml:Assertion>)";
  struct Case {
    std::string label, xml;
    bool ok;
  };
  const Case cases[] = {
      {"one signed assertion",
       "<samlp:Response" + ns + R"( ID="r1">)" + assertion + "</samlp:Response>", true},
      {"doctype",
       "<!DOCTYPE x><samlp:Response" + ns + R"( ID="r1">)" + assertion + "</samlp:Response>",
       false},
      {"second assertion",
       "<samlp:Response" + ns + R"( ID="r1"><saml:Assertion ID="evil"/>)" + assertion +
           "</samlp:Response>",
       false},
      {"signed assertion hidden in extensions",
       "<samlp:Response" + ns + R"( ID="r1"><samlp:Extensions>)" + assertion +
           R"(</samlp:Extensions><saml:Assertion ID="evil"/></samlp:Response>)",
       false},
      {"signature names another element",
       "<samlp:Response" + ns + R"( ID="r1">)" + sig("a1") +
           R"(<saml:Assertion ID="a1"/></samlp:Response>)",
       false},
      {"duplicate IDs", "<samlp:Response" + ns + R"( ID="a1">)" + assertion + "</samlp:Response>",
       false},
      {"unsigned",
       "<samlp:Response" + ns + R"( ID="r1"><saml:Assertion ID="a1"/></samlp:Response>)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto shape = saml::CheckShape(c.xml);
    EXPECT_EQ(shape.has_value(), c.ok) << (shape ? "" : shape.error().message);
    if (shape) {
      EXPECT_EQ(shape->assertion.name_id, "p@x");
    }
  }
}

// A posted response that declares a document type is refused before anything reads it, in
// UTF-16 as in UTF-8, and nobody is signed in.
TEST_F(SamlTest, AcsRefusesDocumentTypesInEveryEncoding) {
  Configure("https://coord.test/saml/acs");
  for (const DoctypeCase& c :
       DoctypeCases("samlp:Response", ShapedResponse("&who;"), ShapedResponse("p@x"))) {
    SCOPED_TRACE(c.label);
    auto w = Serve(handler(),
                   MakeRequest("POST", "/saml/acs",
                               "SAMLResponse=" + url::query_escape(crypto::base64_encode(c.xml)),
                               {{"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "saml: SAMLResponse declares a DTD\n");
  }
  EXPECT_TRUE(st().ListAccounts()->empty());
}

}  // namespace
}  // namespace ludra::api
