/*
 * Tests how the store seals secrets at rest. The key file is loaded or created by LoadOrCreateKey.
 * Secret columns are sealed on write into "enc:v1:" text and opened again on read. Stored text
 * that cannot be opened is returned as it is, and without a key values stay plain. A key the
 * cipher refuses stops the write. A start-up pass seals plain values left by older data. Each test
 * sets the key with SetSecretKey before writing, because what gets stored depends on the key set
 * at the time of the write. storedClientSecret reads the raw column, so assertions see the stored
 * form rather than the opened value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "store/core_fixture.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;
using testing::kSecretKey;
using testing::OpenSealed;

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of this statement, so the whole file is
  // on disk before LoadOrCreateKey reads it.
  std::ofstream(path, std::ios::binary) << data;
}

class SecretsTest : public CoreStoreTest {
 protected:
  // Reads the column straight from the database, skipping GetSSOConfig's opening step, so tests
  // can check the sealed text itself.
  std::string storedClientSecret() {
    return QueryText("SELECT client_secret FROM sso_config WHERE id = 'default'");
  }
};

// A key file shorter than 32 bytes is refused. A longer file is accepted, and only its first 32
// bytes are used: the 64-byte case holds bytes 0..63, and the key must equal bytes 0..31.
TEST_F(SecretsTest, KeyFileLengths) {
  struct Case {
    size_t size;
    bool ok;
  };
  for (Case c : {Case{31, false}, Case{32, true}, Case{64, true}}) {
    std::string path = dir_ + "/key" + std::to_string(c.size);
    std::string data;
    // Each byte holds its own index, so the substr comparison shows exactly which bytes became the
    // key.
    for (size_t i = 0; i < c.size; ++i) data.push_back(static_cast<char>(i));
    writeFile(path, data);
    auto key = LoadOrCreateKey(path);
    if (c.ok) {
      ASSERT_TRUE(key) << c.size << ": " << key.error();
      EXPECT_EQ(*key, data.substr(0, 32)) << c.size;
    } else {
      ASSERT_FALSE(key) << c.size;
      EXPECT_EQ(key.error().message, "key file " + path + " is too short (need >=32 bytes)");
    }
    // Checked for the refused size too: a short file is reported, never padded or replaced.
    EXPECT_EQ(readFile(path), data) << "the file is never rewritten";
  }
}

TEST_F(SecretsTest, MissingKeyFileIsCreatedOwnerOnlyAndThenReused) {
  std::string path = dir_ + "/secret.key";
  // With this umask, creating the file with mode 0600 would leave 0600 & ~0277 = 0400. Expecting
  // 0600 below therefore shows that the mode is set regardless of the umask. The umask is restored
  // at once so later tests are unaffected.
  mode_t old = umask(0277);  // a umask that would narrow the mode at creation
  auto key = LoadOrCreateKey(path);
  umask(old);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(readFile(path), *key);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode, leaving only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second call must read the existing file, not generate a new key.
  auto again = LoadOrCreateKey(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *key);
}

TEST_F(SecretsTest, UnreadableKeyPathIsAnErrorAndNeverReplaced) {
  // A folder at the key path cannot be read as a file, even by root.
  std::string path = dir_ + "/secret.key";
  ASSERT_TRUE(fs::create_directory(path));
  auto key = LoadOrCreateKey(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "read key " + path + ": read " + path + ": is a directory");
  // The directory is left in place: a read failure is never treated as "missing, so create".
  EXPECT_TRUE(fs::is_directory(path));

  // A path whose parent folder does not exist fails at the write step, which shows that a missing
  // file goes on to creation rather than being reported as a read error.
  auto nowhere = LoadOrCreateKey(dir_ + "/missing/secret.key");
  ASSERT_FALSE(nowhere);
  const std::string missing = dir_ + "/missing/secret.key";
  EXPECT_EQ(nowhere.error().message,
            "write key " + missing + ": open " + missing + ": no such file or directory");
}

TEST_F(SecretsTest, SecretsRoundTripWithFreshNonces) {
  s().SetSecretKey(kSecretKey);
  const std::string secret = "s3cret-client";
  SSOConfig c;
  c.client_secret = secret;
  ASSERT_TRUE(s().SetSSOConfig(c));
  std::string first = storedClientSecret();
  // 7 + 4 * ceil((n + 28) / 3) characters for a value of n bytes.
  EXPECT_EQ(first.size(), 7 + 4 * ((secret.size() + 28 + 2) / 3));
  EXPECT_EQ(OpenSealed(first), secret);

  ASSERT_TRUE(s().SetSSOConfig(c));
  std::string second = storedClientSecret();
  // The same plain value sealed twice gives different text, so every write uses a fresh nonce, yet
  // both still open to the same value.
  EXPECT_NE(first, second);
  EXPECT_EQ(OpenSealed(second), secret);

  auto got = s().GetSSOConfig();
  // The result is an outer success holding an optional config, and both layers must be present.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->client_secret, secret);
}

TEST_F(SecretsTest, StoredFormAndEmptyValuesAreKeptAsGiven) {
  s().SetSecretKey(kSecretKey);
  SAMLConfig c;
  c.sp_key = "enc:v1:already";
  // A value that already starts with "enc:v1:" is stored as given, not sealed a second time.
  ASSERT_TRUE(s().SetSAMLConfig(c));
  EXPECT_EQ(QueryText("SELECT sp_key FROM saml_config"), "enc:v1:already");

  SSOConfig empty;  // no stored secret to keep, so the empty one is written
  ASSERT_TRUE(s().SetSSOConfig(empty));
  // An empty secret with no stored one to keep is written empty, not sealed.
  EXPECT_EQ(storedClientSecret(), "");
}

TEST_F(SecretsTest, TextsThatCannotBeOpenedReadBackUnchanged) {
  s().SetSecretKey(std::string(32, 'B'));
  SSOConfig c;
  c.client_secret = "under another key";
  // Seals a value under a different 32-byte key, giving the "other_key" case below: well-formed
  // text that the current key cannot open.
  ASSERT_TRUE(s().SetSSOConfig(c));
  std::string other_key = storedClientSecret();
  s().SetSecretKey(kSecretKey);

  // Covers an empty payload, text that is not base64, a payload of only 11 bytes, 12 nonce bytes
  // followed by a damaged tag and text, text sealed under another key, and text with no prefix.
  // Each must be read back unchanged rather than cause an error.
  const std::string cases[] = {
      "enc:v1:",
      "enc:v1:!!not base64!!",
      "enc:v1:" + crypto::base64_encode("11 bytes..."),
      "enc:v1:" + crypto::base64_encode(std::string(12, 'n') + "damaged tag and text"),
      other_key,
      "plain text",
  };
  for (const std::string& stored : cases) {
    // Writes the raw stored text directly, bypassing sealing, so the read below sees exactly this
    // value.
    Exec("UPDATE sso_config SET client_secret = ? WHERE id = 'default'", {stored});
    auto got = s().GetSSOConfig();
    ASSERT_TRUE(got && *got) << stored;
    EXPECT_EQ((*got)->client_secret, stored);
  }
}

TEST_F(SecretsTest, WithoutAKeyValuesStayPlain) {
  s().SetSecretKey(kSecretKey);
  SSOConfig c;
  c.client_secret = "sealed";
  ASSERT_TRUE(s().SetSSOConfig(c));
  std::string sealed = storedClientSecret();

  s().SetSecretKey("");
  auto got = s().GetSSOConfig();
  ASSERT_TRUE(got && *got);
  // After the key is cleared, sealed text is returned as stored, since there is nothing to open it
  // with.
  EXPECT_EQ((*got)->client_secret, sealed);

  c.client_secret = "plain now";
  ASSERT_TRUE(s().SetSSOConfig(c));
  // With no key set, a new write stores the value plain.
  EXPECT_EQ(storedClientSecret(), "plain now");
}

TEST_F(SecretsTest, AKeyTheCipherRefusesStopsTheWriteInsteadOfStoringPlainText) {
  // A key of the wrong length makes sealing fail. The write must then fail as a whole, with the
  // "encrypt secret" context, rather than fall back to plain text.
  s().SetSecretKey("too short for AES-256");
  SSOConfig c;
  c.client_secret = "must not leak";
  auto st = s().SetSSOConfig(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("set sso config: encrypt secret: ")) << st.error();
  auto got = s().GetSSOConfig();
  ASSERT_TRUE(got);
  // The read succeeds but finds no config, so the refused write left no row behind.
  EXPECT_FALSE(*got);
}

// Every secret column and the profile's API keys, as an older coordinator stored them.
TEST_F(SecretsTest, StartUpPassEncryptsPlainSecretsOnce) {
  // Fills every secret-bearing table directly with plain values, including empty tokens, which
  // must stay empty after the pass.
  Exec("INSERT INTO github_config (project, repo, token) VALUES ('legacy', 'o/r', 'gh-plain')");
  Exec(
      "INSERT INTO forge_config (project, provider, repo, token) VALUES "
      "('p1', 'forgejo', 'o/r', 'fj-plain'), ('p2', 'github', 'o/r', '')");
  Exec("INSERT INTO tracker_config (project, token) VALUES ('p1', 'tr-plain'), ('p2', '')");
  Exec(
      "INSERT INTO notify_target (project, target, token) VALUES "
      "('p1', 'slack', 'sl-plain'), ('p1', 'webhook', 'wh-plain'), ('p2', 'slack', '')");
  Exec("INSERT INTO sso_config (id, client_secret) VALUES ('default', 'oidc-plain')");
  Exec("INSERT INTO saml_config (id, sp_key) VALUES ('default', 'pem-plain')");
  Exec("INSERT INTO settings (key, value) VALUES ('enroll_profile', ?)",
       {R"({"frontierEndpoints":[{"model":"a","apiKey":"k-plain"},{"model":"b","apiKey":""}]})"});

  // Without a key the pass changes nothing.
  ASSERT_TRUE(s().EncryptExistingSecrets());
  // The pass ran before any key was set, so plain values remain plain.
  EXPECT_EQ(QueryText("SELECT token FROM forge_config WHERE project = 'p1'"), "fj-plain");

  s().SetSecretKey(kSecretKey);
  // With a key set, the pass seals every non-empty secret value in place.
  ASSERT_TRUE(s().EncryptExistingSecrets());
  struct Want {
    std::string sql;
    std::string plain;
  };
  const Want wants[] = {
      {"SELECT token FROM github_config WHERE project = 'legacy'", "gh-plain"},
      {"SELECT token FROM forge_config WHERE project = 'p1'", "fj-plain"},
      {"SELECT token FROM tracker_config WHERE project = 'p1'", "tr-plain"},
      {"SELECT token FROM notify_target WHERE project = 'p1' AND target = 'slack'", "sl-plain"},
      {"SELECT token FROM notify_target WHERE project = 'p1' AND target = 'webhook'", "wh-plain"},
      {"SELECT client_secret FROM sso_config", "oidc-plain"},
      {"SELECT sp_key FROM saml_config", "pem-plain"},
  };
  // Each sealed column must open back to its original plain value.
  for (const Want& w : wants) EXPECT_EQ(OpenSealed(QueryText(w.sql)), w.plain) << w.sql;
  // Empty tokens are not sealed, so they read back as "" from the raw column.
  for (const char* sql : {"SELECT token FROM forge_config WHERE project = 'p2'",
                          "SELECT token FROM tracker_config WHERE project = 'p2'",
                          "SELECT token FROM notify_target WHERE project = 'p2'"}) {
    EXPECT_EQ(QueryText(sql), "") << sql;
  }
  // The profile's API keys come back plain through GetEnrollProfile, while the raw settings text
  // must no longer contain the plain key.
  auto profile = s().GetEnrollProfile();
  ASSERT_TRUE(profile) << profile.error();
  ASSERT_EQ(profile->frontier_endpoints.size(), 2u);
  EXPECT_EQ(profile->frontier_endpoints[0].api_key, "k-plain");
  EXPECT_EQ(profile->frontier_endpoints[1].api_key, "");
  EXPECT_EQ(QueryText("SELECT value FROM settings WHERE key = 'enroll_profile'").find("k-plain"),
            std::string::npos);

  // A second pass finds nothing to do.
  std::vector<std::string> before;
  // Snapshot of the sealed values. Resealing would draw fresh nonces and change them, so equal
  // text after a second pass shows that values already sealed are skipped.
  for (const Want& w : wants) before.push_back(QueryText(w.sql));
  std::string profile_before = QueryText("SELECT value FROM settings WHERE key = 'enroll_profile'");
  ASSERT_TRUE(s().EncryptExistingSecrets());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(QueryText(wants[i].sql), before[i]);
  EXPECT_EQ(QueryText("SELECT value FROM settings WHERE key = 'enroll_profile'"), profile_before);
}

// Stored profiles with no plain API key are left alone: the "extra" field would be dropped by a
// rewrite, so unchanged text shows no rewrite happened. Unparseable JSON is left alone too, and
// the pass still succeeds.
TEST_F(SecretsTest, StartUpPassLeavesProfilesWithoutPlainKeysAlone) {
  s().SetSecretKey(kSecretKey);
  // An unknown key would be dropped by a rewrite, so it shows whether the text was rewritten.
  const std::string profiles[] = {
      R"({"extra":1,"frontierEndpoints":[{"apiKey":""},{"apiKey":"enc:v1:x"}]})",
      R"({"extra":1})",
      R"(not json)",
  };
  for (const std::string& stored : profiles) {
    // INSERT OR REPLACE lets each case overwrite the previous profile row.
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('enroll_profile', ?)", {stored});
    ASSERT_TRUE(s().EncryptExistingSecrets()) << stored;
    EXPECT_EQ(QueryText("SELECT value FROM settings WHERE key = 'enroll_profile'"), stored);
  }
}

}  // namespace
}  // namespace ludra::store
