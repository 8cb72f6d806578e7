// Integration settings: the forge of each project and the default forge, notification targets and
// the sent-alert ledger, tracker settings and the links of tracker items to tasks.
#include "base/json.h"
#include "base/url.h"
#include "forge/forge.h"
#include "store/sealing.h"
#include "store/store.h"

namespace ludra::store {

namespace {

constexpr std::string_view kDefaultForgeKey = "default_forge";

// Defaults an empty provider word and asks the forge registry whether it holds it; the word is
// stored as given, since every forge call normalises it again.
Status CheckForgeProvider(std::string& provider) {
  if (provider.empty()) provider = "forgejo";
  auto p = forge::Get(provider);
  if (!p) return fail(p.error());
  return {};
}

constexpr std::string_view kNotifyColumns =
    "project, target, url, token, channel, recipients, min_severity";
constexpr std::string_view kTrackerColumns =
    "project, provider, base_url, email, token, query, label, status_start, status_done";

Result<std::vector<NotifyTarget>> QueryNotifyTargets(Db& db, std::string_view key,
                                                     std::string_view sql, Params params,
                                                     std::string_view what) {
  std::vector<NotifyTarget> out;
  auto st = db.Query(sql, params, [&](Row& r) -> Status {
    out.push_back(NotifyTarget{ColText(r, 0), ColText(r, 1), decryptSecret(key, ColText(r, 2)),
                               decryptSecret(key, ColText(r, 3)), ColText(r, 4), ColText(r, 5),
                               ColText(r, 6)});
    return {};
  });
  if (!st) return fail(wrap(what, st.error()));
  return out;
}

Result<std::vector<TrackerConfig>> QueryTrackerConfigs(Db& db, std::string_view key,
                                                       std::string_view sql, Params params,
                                                       std::string_view what) {
  std::vector<TrackerConfig> out;
  auto st = db.Query(sql, params, [&](Row& r) -> Status {
    out.push_back(TrackerConfig{ColText(r, 0), ColText(r, 1), decryptSecret(key, ColText(r, 2)),
                                ColText(r, 3), decryptSecret(key, ColText(r, 4)), ColText(r, 5),
                                ColText(r, 6), ColText(r, 7), ColText(r, 8)});
    return {};
  });
  if (!st) return fail(wrap(what, st.error()));
  return out;
}

}  // namespace

// ---- forges ----

Status Store::SetDefaultForge(DefaultForge forge) {
  if (forge.server_url.empty() || forge.owner.empty() || forge.token.empty()) {
    return fail(Errc::bad_input, "serverUrl, owner and token are required");
  }
  if (auto st = CheckForgeProvider(forge.provider); !st) return st;
  return WriteDefaultForge(std::move(forge));
}

// Stores the document with its token and address sealed (an address may carry a password,
// "https://user:password@host"); values already sealed are kept as they are.
Status Store::WriteDefaultForge(DefaultForge forge) {
  for (std::string* secret : {&forge.token, &forge.server_url}) {
    auto sealed = encryptSecret(secret_key_, *secret);
    if (!sealed) return fail(sealed.error());
    *secret = std::move(*sealed);
  }
  return SetSetting(kDefaultForgeKey, json::encode(forge));
}

Result<std::optional<DefaultForge>> Store::GetDefaultForge() {
  auto doc = GetSetting(kDefaultForgeKey);
  if (!doc) return fail(doc.error());
  if (!*doc) return std::optional<DefaultForge>();
  DefaultForge forge;
  if (auto st = json::decode(**doc, forge); !st) return fail(st.error());
  forge.token = decryptSecret(secret_key_, forge.token);
  forge.server_url = decryptSecret(secret_key_, forge.server_url);
  return std::optional<DefaultForge>(std::move(forge));
}

Status Store::SealDefaultForgeDocument() {
  auto doc = GetSetting(kDefaultForgeKey);
  if (!doc) return fail(doc.error());
  if (!*doc) return {};
  DefaultForge forge;
  if (!json::decode(**doc, forge)) return {};  // not ours to mend: it stays as it is
  auto sealed = [](const std::string& v) { return v.empty() || IsStoredForm(v); };
  if (sealed(forge.token) && sealed(forge.server_url)) return {};
  return WriteDefaultForge(std::move(forge));
}

Status Store::SetForgeConfig(ForgeConfig config) {
  if (config.repo.empty() || config.token.empty()) {
    return fail(Errc::bad_input, "repo and token are required");
  }
  if (auto st = CheckForgeProvider(config.provider); !st) return st;
  auto sealed = encryptSecret(secret_key_, config.token);
  if (!sealed) return fail(sealed.error());
  auto address = encryptSecret(secret_key_, config.server_url);
  if (!address) return fail(address.error());
  auto r = db_->Exec(
      "INSERT INTO forge_config (project, provider, server_url, repo, token) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(project) DO UPDATE SET provider = excluded.provider, "
      "server_url = excluded.server_url, repo = excluded.repo, token = excluded.token",
      {config.project, config.provider, *address, config.repo, *sealed});
  if (!r) return fail(wrap("set forge config", r.error()));
  return {};
}

Result<std::optional<ForgeConfig>> Store::GetForgeConfig(std::string_view project) {
  std::optional<ForgeConfig> own;
  auto st = db_->Query(
      "SELECT project, provider, server_url, repo, token FROM forge_config WHERE project = ?",
      {project}, [&](Row& r) -> Status {
        own = ForgeConfig{ColText(r, 0), ColText(r, 1), decryptSecret(secret_key_, ColText(r, 2)),
                          ColText(r, 3), decryptSecret(secret_key_, ColText(r, 4))};
        return {};
      });
  if (!st) return fail(st.error());
  if (own) return own;

  // The default forge's repository is owner/project. The providers escape the name, so any name
  // reaches its own repository, except one that is empty, climbs (".", "..") or holds a "/",
  // which some forges read as a further group level: such a project has no default forge.
  if (project.empty() || project == "." || project == ".." ||
      project.find('/') != std::string_view::npos) {
    return std::optional<ForgeConfig>();
  }
  // A default forge that cannot be read is treated as absent: the project simply has no forge.
  auto def = GetDefaultForge();
  if (!def || !*def) return std::optional<ForgeConfig>();
  const DefaultForge& d = **def;
  std::string name(project);
  return std::optional<ForgeConfig>(
      ForgeConfig{name, d.provider, d.server_url, d.owner + "/" + name, d.token});
}

Status Store::DeleteForgeConfig(std::string_view project) {
  auto r = db_->Exec("DELETE FROM forge_config WHERE project = ?", {project});
  if (!r) return fail(wrap("delete forge config", r.error()));
  return {};
}

// ---- notification targets ----

Status Store::SetNotifyTarget(NotifyTarget t) {
  if (t.project.empty() || t.target.empty() || t.url.empty()) {
    return fail(Errc::bad_input, "project, target and url are required");
  }
  if (t.min_severity.empty()) t.min_severity = "info";
  auto url = encryptSecret(secret_key_, t.url);
  if (!url) return fail(url.error());
  auto token = encryptSecret(secret_key_, t.token);
  if (!token) return fail(token.error());
  auto r = db_->Exec(
      "INSERT INTO notify_target (project, target, url, token, channel, recipients, "
      "min_severity) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(project, target) DO UPDATE SET "
      "url = excluded.url, token = excluded.token, channel = excluded.channel, "
      "recipients = excluded.recipients, min_severity = excluded.min_severity",
      {t.project, t.target, *url, *token, t.channel, t.recipients, t.min_severity});
  if (!r) return fail(wrap("set notify target", r.error()));
  return {};
}

Result<std::vector<NotifyTarget>> Store::ListNotifyTargets(std::string_view project) {
  static const std::string sql = "SELECT " + std::string(kNotifyColumns) +
                                 " FROM notify_target WHERE project = ? ORDER BY target";
  return QueryNotifyTargets(*db_, secret_key_, sql, {project}, "list notify targets");
}

Result<std::vector<NotifyTarget>> Store::AllNotifyTargets() {
  static const std::string sql = "SELECT " + std::string(kNotifyColumns) + " FROM notify_target";
  return QueryNotifyTargets(*db_, secret_key_, sql, {}, "list all notify targets");
}

Status Store::DeleteNotifyTarget(std::string_view project, std::string_view target) {
  auto r = target.empty() ? db_->Exec("DELETE FROM notify_target WHERE project = ?", {project})
                          : db_->Exec("DELETE FROM notify_target WHERE project = ? AND target = ?",
                                      {project, target});
  if (!r) return fail(wrap("delete notify target", r.error()));
  return {};
}

Result<bool> Store::MarkNotified(std::string_view key) {
  auto r = db_->Exec("INSERT OR IGNORE INTO notify_sent (key) VALUES (?)", {key});
  if (!r) return fail(wrap("mark notified", r.error()));
  return r->changes == 1;
}

// ---- trackers ----

Status Store::SetTrackerConfig(TrackerConfig c) {
  if (c.project.empty() || c.provider.empty() || c.base_url.empty() || c.token.empty()) {
    return fail(Errc::bad_input, "project, provider, baseUrl and token are required");
  }
  auto token = encryptSecret(secret_key_, c.token);
  if (!token) return fail(token.error());
  auto address = encryptSecret(secret_key_, c.base_url);
  if (!address) return fail(address.error());
  auto r = db_->Exec(
      "INSERT INTO tracker_config (project, provider, base_url, email, token, query, label, "
      "status_start, status_done) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(project) DO UPDATE SET provider = excluded.provider, "
      "base_url = excluded.base_url, email = excluded.email, token = excluded.token, "
      "query = excluded.query, label = excluded.label, status_start = excluded.status_start, "
      "status_done = excluded.status_done",
      {c.project, c.provider, *address, c.email, *token, c.query, c.label, c.status_start,
       c.status_done});
  if (!r) return fail(wrap("set tracker config", r.error()));
  return {};
}

Result<std::optional<TrackerConfig>> Store::GetTrackerConfig(std::string_view project) {
  static const std::string sql =
      "SELECT " + std::string(kTrackerColumns) + " FROM tracker_config WHERE project = ?";
  auto rows = QueryTrackerConfigs(*db_, secret_key_, sql, {project}, "get tracker config");
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<TrackerConfig>();
  return std::optional<TrackerConfig>(std::move(rows->front()));
}

Result<std::vector<TrackerConfig>> Store::AllTrackerConfigs() {
  static const std::string sql = "SELECT " + std::string(kTrackerColumns) + " FROM tracker_config";
  return QueryTrackerConfigs(*db_, secret_key_, sql, {}, "list tracker configs");
}

Status Store::DeleteTrackerConfig(std::string_view project) {
  auto r = db_->Exec("DELETE FROM tracker_config WHERE project = ?", {project});
  if (!r) return fail(wrap("delete tracker config", r.error()));
  return {};
}

// ---- tracker item links ----

namespace {

Result<ExecResult> InsertItemLink(Db& db, std::string_view project, std::string_view provider,
                                  std::string_view item_id, std::string_view task_id) {
  auto r = db.Exec(
      "INSERT OR IGNORE INTO tracker_item_link (project, provider, item_id, task, last_status) "
      "VALUES (?, ?, ?, ?, '')",
      {project, provider, item_id, task_id});
  if (!r) return fail(wrap("link item", r.error()));
  return r;
}

}  // namespace

Status Store::LinkItem(std::string_view project, std::string_view provider,
                       std::string_view item_id, std::string_view task_id) {
  auto r = InsertItemLink(*db_, project, provider, item_id, task_id);
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> Store::CreateLinkedTask(std::string_view project, std::string_view provider,
                                            std::string_view item_id, Task task) {
  std::string id;
  Status st = db_->Transaction([&]() -> Status {
    auto created = CreateTask(std::move(task));
    if (!created) return fail(created.error());
    id = *created;
    if (fail_item_links_for_test_) return fail(Errc::other, "link item: database or disk is full");
    auto r = InsertItemLink(*db_, project, provider, item_id, id);
    if (!r) return fail(r.error());
    if (r->changes == 0) return fail(Errc::conflict, "item is linked to another task already");
    return {};
  });
  if (!st) return fail(st.error());
  return id;
}

Result<bool> Store::ItemLinkExists(std::string_view project, std::string_view provider,
                                   std::string_view item_id) {
  bool exists = false;
  auto st = db_->Query(
      "SELECT 1 FROM tracker_item_link WHERE project = ? AND provider = ? AND item_id = ?",
      {project, provider, item_id}, [&](Row&) -> Status {
        exists = true;
        return {};
      });
  if (!st) return fail(wrap("item link exists", st.error()));
  return exists;
}

Result<std::vector<ItemLink>> Store::ListItemLinks(std::string_view project) {
  std::vector<ItemLink> out;
  auto st = db_->Query(
      "SELECT project, provider, item_id, task, last_status, commented_status "
      "FROM tracker_item_link WHERE project = ? ORDER BY rowid",
      {project}, [&](Row& r) -> Status {
        out.push_back(ItemLink{ColText(r, 0), ColText(r, 1), ColText(r, 2), ColText(r, 3),
                               ColText(r, 4), ColText(r, 5)});
        return {};
      });
  if (!st) return fail(wrap("list item links", st.error()));
  return out;
}

Status Store::SetItemLinkStatus(std::string_view project, std::string_view provider,
                                std::string_view item_id, std::string_view status) {
  auto r = db_->Exec(
      "UPDATE tracker_item_link SET last_status = ?, commented_status = '' "
      "WHERE project = ? AND provider = ? AND item_id = ?",
      {status, project, provider, item_id});
  if (!r) return fail(wrap("set item link status", r.error()));
  return {};
}

Status Store::SetItemLinkCommented(std::string_view project, std::string_view provider,
                                   std::string_view item_id, std::string_view status) {
  auto r = db_->Exec(
      "UPDATE tracker_item_link SET commented_status = ? "
      "WHERE project = ? AND provider = ? AND item_id = ?",
      {status, project, provider, item_id});
  if (!r) return fail(wrap("set item link comment", r.error()));
  return {};
}

}  // namespace ludra::store
