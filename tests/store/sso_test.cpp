/*
 * Tests the enrollment profile, the SSO and SAML config records, and the table of used SAML
 * assertion IDs. SetUp sets the secret key, so every write in these tests seals its secret fields.
 * A missing record reads as success with an empty optional, while a stored profile that cannot be
 * parsed is an error. Updates merge with what is stored: empty secrets and empty key material keep
 * the stored values, while the other fields are overwritten. UseSAMLAssertion both records an ID
 * and drops IDs whose time has passed.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/core_fixture.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;
using testing::kSecretKey;

class SSOTest : public CoreStoreTest {
 protected:
  void SetUp() override {
    CoreStoreTest::SetUp();
    // The base SetUp runs first, then the key is set for every test in this fixture.
    s().SetSecretKey(kSecretKey);
  }

  std::string storedProfile() {
    return QueryText("SELECT value FROM settings WHERE key = 'enroll_profile'");
  }
};

TEST_F(SSOTest, NewDatabaseServesTheDefaultProfile) {
  auto p = s().GetEnrollProfile();
  ASSERT_TRUE(p) << p.error();
  // With no stored row, the built-in defaults are served. The endpoint list encodes as null, not
  // [].
  EXPECT_EQ(json::encode(*p),
            R"({"capabilities":["can-code"],"reviewCaps":["frontier","can-review"],)"
            R"("frontierRefInPerMtok":3,"frontierRefOutPerMtok":15,"pollIntervalSec":3,)"
            R"("heartbeatIntervalSec":30,"frontierEndpoints":null})");
}

TEST_F(SSOTest, ProfileApiKeysAreSealedAtRestAndOpenedOnRead) {
  EnrollProfile p;
  p.capabilities = StrList{"can-code", "can-review"};
  p.poll_interval_sec = 5;
  ProfileEndpoint ep;
  ep.provider = "anthropic";
  ep.base_url = "https://api.example.test";
  ep.model = "big";
  ep.api_key = "sk-live-123";
  ep.tier = 5;
  ep.cost_in_per_mtok = 3;
  ep.cost_out_per_mtok = 15;
  p.frontier_endpoints.push_back(ep);
  ep.model = "keyless";
  ep.api_key = "";
  p.frontier_endpoints.push_back(ep);
  ASSERT_TRUE(s().SetEnrollProfile(p));

  std::string stored = storedProfile();
  // The plain key must be absent from the stored text, and a sealed "enc:v1:" value must appear in
  // its place.
  EXPECT_EQ(stored.find("sk-live-123"), std::string::npos);
  EXPECT_NE(stored.find(R"("apiKey":"enc:v1:)"), std::string::npos);
  // An endpoint with an empty apiKey keeps "" rather than getting a sealed value.
  EXPECT_NE(stored.find(R"("model":"keyless","apiKey":"")"), std::string::npos);

  auto got = s().GetEnrollProfile();
  ASSERT_TRUE(got) << got.error();
  // Reading back opens the sealed key, so the profile encodes exactly as it was given.
  EXPECT_EQ(json::encode(*got), json::encode(p));
}

TEST_F(SSOTest, StoredProfileIsReadWithoutMergingDefaults) {
  auto r = s().DbForTest().Exec("INSERT INTO settings (key, value) VALUES ('enroll_profile', ?)",
                                {R"({"capabilities":["x"]})"});
  ASSERT_TRUE(r) << r.error();
  auto p = s().GetEnrollProfile();
  ASSERT_TRUE(p) << p.error();
  // Fields missing from the stored JSON come back as zero or null, not as the defaults shown in
  // the test above.
  EXPECT_EQ(json::encode(*p),
            R"({"capabilities":["x"],"reviewCaps":null,"frontierRefInPerMtok":0,)"
            R"("frontierRefOutPerMtok":0,"pollIntervalSec":0,"heartbeatIntervalSec":0,)"
            R"("frontierEndpoints":null})");

  r = s().DbForTest().Exec("UPDATE settings SET value = '{broken' WHERE key = 'enroll_profile'");
  ASSERT_TRUE(r) << r.error();
  auto bad = s().GetEnrollProfile();
  ASSERT_FALSE(bad);
  // Broken JSON is an error with "unmarshal enroll profile" context, not a fall-back to the
  // defaults.
  EXPECT_TRUE(bad.error().message.starts_with("unmarshal enroll profile: ")) << bad.error();
}

TEST_F(SSOTest, SSOConfigKeepsAStoredSecretAndDefaultsTheRole) {
  auto none = s().GetSSOConfig();
  ASSERT_TRUE(none) << none.error();
  // With no row stored, the read succeeds with an empty optional.
  EXPECT_FALSE(*none);

  SSOConfig c;
  c.issuer = "https://idp.test";
  c.client_id = "cid";
  c.client_secret = "first-secret";
  c.redirect_url = "https://coord.test/sso/callback";
  c.default_project = "web";
  c.enabled = true;
  ASSERT_TRUE(s().SetSSOConfig(c));

  auto got = s().GetSSOConfig();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->client_secret, "first-secret");
  // default_role was not given, so it is stored as "user".
  EXPECT_EQ((*got)->default_role, "user");
  EXPECT_TRUE((*got)->enabled);
  // The raw column holds the sealed form, even though the read returned the plain secret.
  EXPECT_TRUE(QueryText("SELECT client_secret FROM sso_config").starts_with("enc:v1:"));

  // On update, an empty client_secret keeps the stored one. The other fields, including enabled
  // being set to false, are overwritten.
  c.client_secret = "";
  c.issuer = "https://idp2.test";
  c.default_role = "admin";
  c.enabled = false;
  ASSERT_TRUE(s().SetSSOConfig(c));
  got = s().GetSSOConfig();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->client_secret, "first-secret");
  EXPECT_EQ((*got)->issuer, "https://idp2.test");
  EXPECT_EQ((*got)->default_role, "admin");
  EXPECT_FALSE((*got)->enabled);
}

TEST_F(SSOTest, SAMLConfigKeepsWhatAnUpdateLeavesEmpty) {
  auto none = s().GetSAMLConfig();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  SAMLConfig full;
  full.sp_entity_id = "https://coord.test/saml";
  full.acs_url = "https://coord.test/saml/acs";
  full.idp_metadata_url = "https://idp.test/meta";
  full.idp_metadata_xml = "<EntityDescriptor/>";
  full.sp_cert = "CERT";
  full.sp_key = "KEY";
  full.allow_idp_initiated = true;
  full.enabled = true;
  ASSERT_TRUE(s().SetSAMLConfig(full));
  // sp_key is sealed at rest, and an unset default_role is stored as "user".
  EXPECT_TRUE(QueryText("SELECT sp_key FROM saml_config").starts_with("enc:v1:"));
  EXPECT_EQ(QueryText("SELECT default_role FROM saml_config"), "user");

  struct Case {
    std::string name;
    std::string url, xml;  // given
    std::string want_url, want_xml;
  };
  // The metadata URL and XML act as a pair. Both empty keeps the stored pair. A URL given alone
  // replaces the URL and clears the XML. XML given alone replaces the XML and clears the URL. The
  // cases run in order, each starting from the state the one before left.
  const Case cases[] = {
      {"both empty keep both", "", "", "https://idp.test/meta", "<EntityDescriptor/>"},
      {"a new url alone clears the xml", "https://idp.test/new", "", "https://idp.test/new", ""},
      {"both empty keep the last pair", "", "", "https://idp.test/new", ""},
      {"xml alone clears the url", "", "<X/>", "", "<X/>"},
  };
  for (const Case& c : cases) {
    // Empty sp_key and sp_cert keep the stored "KEY" and "CERT". The booleans, left false here,
    // are written as false, so they are not kept.
    SAMLConfig u;  // key, certificate and metadata left empty unless the case gives them
    u.sp_entity_id = "id-" + c.name;
    u.idp_metadata_url = c.url;
    u.idp_metadata_xml = c.xml;
    ASSERT_TRUE(s().SetSAMLConfig(u)) << c.name;
    auto got = s().GetSAMLConfig();
    ASSERT_TRUE(got && *got) << c.name;
    const SAMLConfig& g = **got;
    EXPECT_EQ(g.sp_entity_id, "id-" + c.name);
    EXPECT_EQ(g.idp_metadata_url, c.want_url) << c.name;
    EXPECT_EQ(g.idp_metadata_xml, c.want_xml) << c.name;
    EXPECT_EQ(g.sp_key, "KEY") << c.name;
    EXPECT_EQ(g.sp_cert, "CERT") << c.name;
    EXPECT_EQ(g.default_role, "user") << c.name;
    EXPECT_FALSE(g.enabled) << c.name;
    EXPECT_FALSE(g.allow_idp_initiated) << c.name;
  }

  // A non-empty key and certificate replace the stored ones, and an explicit role replaces "user".
  SAMLConfig rekey;
  rekey.sp_key = "KEY2";
  rekey.sp_cert = "CERT2";
  rekey.default_role = "runner";
  ASSERT_TRUE(s().SetSAMLConfig(rekey));
  auto got = s().GetSAMLConfig();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->sp_key, "KEY2");
  EXPECT_EQ((*got)->sp_cert, "CERT2");
  EXPECT_EQ((*got)->default_role, "runner");
}

// An assertion ID is used once while it is kept; once its time has passed it is dropped, so the
// table holds only IDs some check could still accept.
TEST_F(SSOTest, SAMLAssertionIsUsedOnceUntilItsTimePasses) {
  struct Step {
    std::string id;
    int64_t keep_until, now;
    bool first;
  };
  // Trace: "_a1" is first seen at 900, so true; at 950 it is still kept, so false. At 1000 it is
  // still kept (its keep_until is 1000), so false, and the 5000 given there does not extend it. At
  // 1001 its time has passed, so the row is dropped, and the ID counts as new again and is stored
  // with keep_until 2000.
  const Step steps[] = {
      {"_a1", 1000, 900, true},   {"_a1", 1000, 950, false},
      {"_a1", 5000, 1000, false},  // kept through its last second
      {"_a2", 1100, 1000, true},   // another ID is its own
      {"_a1", 2000, 1001, true},   // dropped after its time, so known no more
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.id + " at " + std::to_string(st.now));
    auto used = s().UseSAMLAssertion(st.id, st.keep_until, st.now);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, st.first);
  }
  // Only the latest "_a1" row and "_a2" remain, showing that the dropped row was replaced and not
  // duplicated.
  EXPECT_EQ(QueryText("SELECT group_concat(id || ':' || keep_until, ',') FROM "
                      "(SELECT * FROM saml_used_assertions ORDER BY id)"),
            "_a1:2000,_a2:1100");
  // At 2500, "_a1" (2000) and "_a2" (1100) have both passed and are purged by this call, which
  // leaves only "_a3".
  auto purged = s().UseSAMLAssertion("_a3", 3000, 2500);
  ASSERT_TRUE(purged);
  EXPECT_EQ(QueryText("SELECT group_concat(id, ',') FROM saml_used_assertions"), "_a3");
}

}  // namespace
}  // namespace ludra::store
