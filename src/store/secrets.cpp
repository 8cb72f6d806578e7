// The at-rest key file, the stored form of secrets ("enc:v1:" + base64(nonce | ciphertext | tag))
// and the start-up pass that encrypts values still stored in plain text.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "store/sealing.h"
#include "store/store.h"

namespace ludra::store {

namespace {

constexpr std::string_view kSecretPrefix = "enc:v1:";
constexpr size_t kKeySize = 32;

}  // namespace

bool IsStoredForm(std::string_view v) { return v.starts_with(kSecretPrefix); }

namespace {

enum class ReadKey { ok, missing, failed };

// Reads the whole key file. A file that exists but cannot be read (no permission, a folder) is a
// failure, never "missing": replacing it would make every stored secret unreadable.
ReadKey ReadKeyFile(const std::string& path, std::string& out, std::string& why) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return ReadKey::missing;
    why = os_error("open", path, errno);
    return ReadKey::failed;
  }
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = os_error("read", path, errno);
      return ReadKey::failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return ReadKey::ok;
}

// Creates the key file with mode 0600, whole or not at all: the key is written and synced under a
// temporary name beside it, then linked to its name, which never replaces a file that exists
// (exists is then set), and the folder is synced so the name survives a power cut. A crash
// leaves at most the temporary file, never a key file cut short.
Status WriteNewKeyFile(const std::string& path, const std::string& key, bool& exists) {
  exists = false;
  std::string tmp = path::join(path::dir(path), "." + path::base(path) + ".tmp-XXXXXX");
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  // Named as the key file: the temporary is a step of making it.
  if (!fd.valid()) return fail(Errc::other, os_error("open", path, errno));
  std::string why;
  // Exactly 0600, whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) why = os_error("chmod", tmp, errno);
  size_t done = 0;
  while (why.empty() && done < key.size()) {
    ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = os_error("write", tmp, errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (why.empty() && ::fsync(fd.get()) != 0) why = os_error("sync", tmp, errno);
  if (int err = fd.close(); err != 0 && why.empty()) why = os_error("close", tmp, err);
  if (why.empty() && ::link(tmp.c_str(), path.c_str()) != 0) {
    exists = errno == EEXIST;
    why = os_error("link", path, errno);
  }
  ::unlink(tmp.c_str());
  if (!why.empty()) return fail(Errc::other, why);
  if (auto st = fs::sync_path(path::dir(path)); !st) return fail(st.error());
  return {};
}

}  // namespace

Result<std::string> LoadOrCreateKey(const std::string& path) {
  // A second round reads a file that another process created between our read and our create.
  Status written;
  for (int round = 0; round < 2; ++round) {
    std::string data;
    std::string why;
    switch (ReadKeyFile(path, data, why)) {
      case ReadKey::failed:
        return fail(Errc::other, "read key " + path + ": " + why);
      case ReadKey::ok:
        if (data.size() >= kKeySize) return data.substr(0, kKeySize);
        return fail(Errc::other, "key file " + path + " is too short (need >=32 bytes)");
      case ReadKey::missing:
        break;
    }
    auto key = crypto::random_bytes(kKeySize);
    if (!key) return fail(wrap("generate key", key.error()));
    bool exists = false;
    written = WriteNewKeyFile(path, *key, exists);
    if (written) return *key;
    if (!exists) break;
  }
  return fail(wrap("write key " + path, written.error()));
}

Result<std::string> encryptSecret(std::string_view key, std::string_view value) {
  if (key.empty() || value.empty() || IsStoredForm(value)) return std::string(value);
  // A failure here is returned, so that the caller refuses the write rather than keeping the
  // value in plain text.
  auto nonce = crypto::random_bytes(crypto::kGcmNonceSize);
  if (!nonce) return fail(wrap("encrypt secret", nonce.error()));
  auto sealed = crypto::aes_gcm_seal(key, *nonce, value);
  if (!sealed) return fail(wrap("encrypt secret", sealed.error()));
  return std::string(kSecretPrefix) + crypto::base64_encode(*nonce + *sealed);
}

std::string decryptSecret(std::string_view key, std::string_view stored) {
  if (key.empty() || !IsStoredForm(stored)) return std::string(stored);
  auto raw = crypto::base64_decode(stored.substr(kSecretPrefix.size()));
  if (!raw || raw->size() < crypto::kGcmNonceSize) return std::string(stored);
  std::string_view bytes(*raw);
  auto plain = crypto::aes_gcm_open(key, bytes.substr(0, crypto::kGcmNonceSize),
                                    bytes.substr(crypto::kGcmNonceSize));
  if (!plain) return std::string(stored);
  return std::move(*plain);
}

namespace {

struct KeyedToken {
  std::string project;
  std::string target;  // notify_target only
  std::string token;
};

// Encrypts the plain tokens of one table keyed by project (and target for notify_target). The
// table is read to the end before the first write, since the store has one connection.
Status encryptTokenColumn(Db& db, std::string_view key, std::string_view select_sql,
                          std::string_view update_sql, bool by_target) {
  std::vector<KeyedToken> rows;
  auto st = db.Query(select_sql, {}, [&](Row& r) -> Status {
    KeyedToken t;
    t.project = ColText(r, 0);
    if (by_target) {
      t.target = ColText(r, 1);
      t.token = ColText(r, 2);
    } else {
      t.token = ColText(r, 1);
    }
    if (!t.token.empty() && !IsStoredForm(t.token)) rows.push_back(std::move(t));
    return {};
  });
  if (!st) return st;
  for (const KeyedToken& t : rows) {
    auto enc = encryptSecret(key, t.token);
    if (!enc) return fail(enc.error());
    auto res = by_target ? db.Exec(update_sql, {*enc, t.project, t.target})
                         : db.Exec(update_sql, {*enc, t.project});
    if (!res) return fail(res.error());
  }
  return {};
}

// Encrypts the one secret column of a sign-on row; an absent or unreadable row is skipped.
Status encryptDefaultRowSecret(Db& db, std::string_view key, std::string_view select_sql,
                               std::string_view update_sql) {
  std::string secret;
  auto st = db.QueryOne(select_sql, {}, [&](Row& r) -> Status {
    secret = ColText(r, 0);
    return {};
  });
  if (!st || secret.empty() || IsStoredForm(secret)) return {};
  auto enc = encryptSecret(key, secret);
  if (!enc) return fail(enc.error());
  auto res = db.Exec(update_sql, {*enc});
  if (!res) return fail(res.error());
  return {};
}

}  // namespace

Status Store::EncryptExistingSecrets() {
  if (secret_key_.empty()) return {};
  struct Column {
    std::string_view select, update;
    bool by_target;
  };
  static constexpr Column kColumns[] = {
      {"SELECT project, token FROM github_config",
       "UPDATE github_config SET token = ? WHERE project = ?", false},
      {"SELECT project, token FROM forge_config",
       "UPDATE forge_config SET token = ? WHERE project = ?", false},
      {"SELECT project, token FROM tracker_config",
       "UPDATE tracker_config SET token = ? WHERE project = ?", false},
      // Forge and tracker addresses may carry a password.
      {"SELECT project, server_url FROM forge_config",
       "UPDATE forge_config SET server_url = ? WHERE project = ?", false},
      {"SELECT project, base_url FROM tracker_config",
       "UPDATE tracker_config SET base_url = ? WHERE project = ?", false},
      {"SELECT project, target, token FROM notify_target",
       "UPDATE notify_target SET token = ? WHERE project = ? AND target = ?", true},
      // A Slack or Teams webhook address is itself the credential.
      {"SELECT project, target, url FROM notify_target",
       "UPDATE notify_target SET url = ? WHERE project = ? AND target = ?", true},
  };
  Status st;
  for (const Column& c : kColumns) {
    if (st) st = encryptTokenColumn(*db_, secret_key_, c.select, c.update, c.by_target);
  }
  if (st) {
    st = encryptDefaultRowSecret(*db_, secret_key_,
                                 "SELECT client_secret FROM sso_config WHERE id = 'default'",
                                 "UPDATE sso_config SET client_secret = ? WHERE id = 'default'");
  }
  if (st) {
    st = encryptDefaultRowSecret(*db_, secret_key_,
                                 "SELECT sp_key FROM saml_config WHERE id = 'default'",
                                 "UPDATE saml_config SET sp_key = ? WHERE id = 'default'");
  }
  if (st) st = SealDefaultForgeDocument();
  if (!st) return st;
  return encryptStoredProfileKeys(*db_, secret_key_);
}

}  // namespace ludra::store
