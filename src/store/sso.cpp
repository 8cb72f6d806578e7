// The runner enrolment profile (setting "enroll_profile") and the single OpenID Connect and SAML
// sign-on records. Each keeps its secrets encrypted at rest.
#include <optional>
#include <string>

#include "base/json.h"
#include "store/sealing.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// Kept as a row of the same settings table that GetSetting and SetSetting use, so the whole
// profile is one JSON text under this key.
constexpr std::string_view kProfileKey = "enroll_profile";

// Reads the stored profile text; nullopt when the setting is absent.
Result<std::optional<std::string>> ReadProfileText(Db& db) {
  std::optional<std::string> text;
  // The key column is unique (SetSetting upserts on it), so at most one row arrives; with none,
  // text stays nullopt.
  auto st =
      db.Query("SELECT value FROM settings WHERE key = ?", {kProfileKey}, [&](Row& r) -> Status {
        text = ColText(r, 0);
        return {};
      });
  if (!st) return fail(st.error());
  return text;
}

// Upserts the whole text, replacing any earlier profile rather than merging into it.
Status WriteProfileText(Db& db, std::string_view text) {
  auto res = db.Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {kProfileKey, text});
  if (!res) return fail(res.error());
  return {};
}

// Seals each endpoint's api_key in place. Empty and already sealed keys, and every key when no
// store key is set, pass through unchanged. The first failure returns at once, leaving p partly
// sealed; both callers then drop p without writing it.
Status sealProfileKeys(std::string_view key, EnrollProfile& p) {
  for (ProfileEndpoint& ep : p.frontier_endpoints) {
    auto enc = encryptSecret(key, ep.api_key);
    if (!enc) return fail(enc.error());
    ep.api_key = std::move(*enc);
  }
  return {};
}

}  // namespace

// An absent setting yields DefaultEnrollProfile. Otherwise the keys are opened after decoding, and
// any key that cannot be opened comes back still in stored form.
Result<EnrollProfile> Store::GetEnrollProfile() {
  auto text = ReadProfileText(*db_);
  if (!text) return fail(wrap("get enroll profile", text.error()));
  if (!*text) return DefaultEnrollProfile();
  // Keys the stored text lacks stay empty: the defaults are not merged in.
  EnrollProfile p;
  auto st = json::decode(**text, p);
  if (!st) return fail(wrap("unmarshal enroll profile", st.error()));
  for (ProfileEndpoint& ep : p.frontier_endpoints)
    ep.api_key = decryptSecret(secret_key_, ep.api_key);
  return p;
}

Status Store::SetEnrollProfile(const EnrollProfile& profile) {
  // Sealed on a copy, so the caller's profile keeps its plain keys.
  EnrollProfile p = profile;
  if (auto st = sealProfileKeys(secret_key_, p); !st)
    return fail(wrap("set enroll profile", st.error()));
  auto text = json::try_encode(p);
  if (!text) return fail(wrap("marshal enroll profile", text.error()));
  auto st = WriteProfileText(*db_, *text);
  if (!st) return fail(wrap("set enroll profile", st.error()));
  return {};
}

// Rewrites the profile only when at least one key is still plain, so a profile that is already
// sealed is left untouched at every later start.
Status encryptStoredProfileKeys(Db& db, std::string_view key) {
  auto text = ReadProfileText(db);
  if (!text) return fail(text.error());
  if (!*text) return {};
  EnrollProfile p;
  // A stored profile that does not parse is left as it is.
  if (!json::decode(**text, p)) return {};
  bool plain = false;
  for (const ProfileEndpoint& ep : p.frontier_endpoints) {
    // The literal is the same prefix that IsStoredForm tests; the two must agree, or sealed keys
    // would count as plain here.
    if (!ep.api_key.empty() && !ep.api_key.starts_with("enc:v1:")) plain = true;
  }
  if (!plain) return {};
  if (auto st = sealProfileKeys(key, p); !st) return st;
  auto sealed = json::try_encode(p);
  if (!sealed) return fail(wrap("marshal enroll profile", sealed.error()));
  return WriteProfileText(db, *sealed);
}

// The single row with id 'default'. A not_found from QueryOne means nothing is configured and
// gives an empty optional, not an error. Only client_secret is stored sealed.
Result<std::optional<SSOConfig>> Store::GetSSOConfig() {
  SSOConfig c;
  auto st = db_->QueryOne(
      "SELECT issuer, client_id, client_secret, redirect_url, default_role, default_project, "
      "enabled FROM sso_config WHERE id = 'default'",
      {}, [&](Row& r) -> Status {
        c.issuer = ColText(r, 0);
        c.client_id = ColText(r, 1);
        c.client_secret = ColText(r, 2);
        c.redirect_url = ColText(r, 3);
        c.default_role = ColText(r, 4);
        c.default_project = ColText(r, 5);
        c.enabled = ColInt(r, 6) != 0;
        return {};
      });
  if (!st) {
    if (st.error().is_not_found()) return std::optional<SSOConfig>();
    return fail(wrap("get sso config", st.error()));
  }
  c.client_secret = decryptSecret(secret_key_, c.client_secret);
  return std::optional<SSOConfig>(std::move(c));
}

Status Store::SetSSOConfig(SSOConfig c) {
  // An update cannot clear the stored client secret: an empty one keeps it.
  if (c.client_secret.empty()) {
    // The stored secret comes back opened and is sealed again below under a fresh nonce. If the
    // read fails or no row exists, the secret stays empty and is stored empty.
    auto stored = GetSSOConfig();
    if (stored && *stored) c.client_secret = (*stored)->client_secret;
  }
  auto secret = encryptSecret(secret_key_, c.client_secret);
  if (!secret) return fail(wrap("set sso config", secret.error()));
  // An empty default role is stored as "user".
  if (c.default_role.empty()) c.default_role = "user";
  // Every field is overwritten by the upsert, so the fields left empty here, other than the client
  // secret, are cleared.
  auto res = db_->Exec(
      "INSERT INTO sso_config (id, issuer, client_id, client_secret, redirect_url, default_role, "
      "default_project, enabled) VALUES ('default', ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET issuer = excluded.issuer, client_id = excluded.client_id, "
      "client_secret = excluded.client_secret, redirect_url = excluded.redirect_url, "
      "default_role = excluded.default_role, default_project = excluded.default_project, "
      "enabled = excluded.enabled",
      {c.issuer, c.client_id, *secret, c.redirect_url, c.default_role, c.default_project,
       c.enabled});
  if (!res) return fail(wrap("set sso config", res.error()));
  return {};
}

// Only sp_key is opened; sp_cert and the metadata are stored in plain text.
Result<std::optional<SAMLConfig>> Store::GetSAMLConfig() {
  SAMLConfig c;
  auto st = db_->QueryOne(
      "SELECT sp_entity_id, acs_url, idp_metadata_url, idp_metadata_xml, sp_cert, sp_key, "
      "default_role, default_project, allow_idp_initiated, enabled FROM saml_config "
      "WHERE id = 'default'",
      {}, [&](Row& r) -> Status {
        c.sp_entity_id = ColText(r, 0);
        c.acs_url = ColText(r, 1);
        c.idp_metadata_url = ColText(r, 2);
        c.idp_metadata_xml = ColText(r, 3);
        c.sp_cert = ColText(r, 4);
        c.sp_key = ColText(r, 5);
        c.default_role = ColText(r, 6);
        c.default_project = ColText(r, 7);
        c.allow_idp_initiated = ColInt(r, 8) != 0;
        c.enabled = ColInt(r, 9) != 0;
        return {};
      });
  if (!st) {
    if (st.error().is_not_found()) return std::optional<SAMLConfig>();
    return fail(wrap("get saml config", st.error()));
  }
  c.sp_key = decryptSecret(secret_key_, c.sp_key);
  return std::optional<SAMLConfig>(std::move(c));
}

Status Store::SetSAMLConfig(SAMLConfig c) {
  if (c.default_role.empty()) c.default_role = "user";
  // Empty fields keep what is stored: the key, the certificate, and the metadata pair when both
  // of its halves are empty. A failed read counts as nothing stored.
  auto stored = GetSAMLConfig();
  if (stored && *stored) {
    const SAMLConfig& old = **stored;
    if (c.sp_key.empty()) c.sp_key = old.sp_key;
    if (c.sp_cert.empty()) c.sp_cert = old.sp_cert;
    // The pair is kept or replaced as a whole. A new URL with an empty XML therefore drops the old
    // XML rather than mixing the new URL with the old document.
    if (c.idp_metadata_url.empty() && c.idp_metadata_xml.empty()) {
      c.idp_metadata_url = old.idp_metadata_url;
      c.idp_metadata_xml = old.idp_metadata_xml;
    }
  }
  auto key = encryptSecret(secret_key_, c.sp_key);
  if (!key) return fail(wrap("set saml config", key.error()));
  auto res = db_->Exec(
      "INSERT INTO saml_config (id, sp_entity_id, acs_url, idp_metadata_url, idp_metadata_xml, "
      "sp_cert, sp_key, default_role, default_project, allow_idp_initiated, enabled) "
      "VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET sp_entity_id = excluded.sp_entity_id, "
      "acs_url = excluded.acs_url, idp_metadata_url = excluded.idp_metadata_url, "
      "idp_metadata_xml = excluded.idp_metadata_xml, sp_cert = excluded.sp_cert, "
      "sp_key = excluded.sp_key, default_role = excluded.default_role, "
      "default_project = excluded.default_project, "
      "allow_idp_initiated = excluded.allow_idp_initiated, enabled = excluded.enabled",
      {c.sp_entity_id, c.acs_url, c.idp_metadata_url, c.idp_metadata_xml, c.sp_cert, *key,
       c.default_role, c.default_project, c.allow_idp_initiated, c.enabled});
  if (!res) return fail(wrap("set saml config", res.error()));
  return {};
}

// Records a one-time use of assertion id and returns true only the first time. Entries whose
// keep_until is before now are purged first, so an id can be accepted again once its entry has
// expired. An entry with keep_until equal to now survives this call.
Result<bool> Store::UseSAMLAssertion(std::string_view id, int64_t keep_until, int64_t now) {
  auto purged = db_->Exec("DELETE FROM saml_used_assertions WHERE keep_until < ?", {now});
  if (!purged) return fail(wrap("use saml assertion", purged.error()));
  // The primary key decides between two uses at once: one inserts, the other changes nothing.
  auto res = db_->Exec(
      "INSERT INTO saml_used_assertions (id, keep_until) VALUES (?, ?) "
      "ON CONFLICT(id) DO NOTHING",
      {id, keep_until});
  if (!res) return fail(wrap("use saml assertion", res.error()));
  // One changed row means this call inserted the id. Zero means the id was already recorded, so
  // the assertion is a repeat and the result is false.
  return res->changes == 1;
}

}  // namespace ludra::store
