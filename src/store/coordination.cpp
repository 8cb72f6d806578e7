// Coordination records of workers sharing a repository: advisory path claims, per-project facts,
// directed messages and the registry of recurring jobs.
#include <string>
#include <vector>

#include "base/fmt.h"
#include "store/columns.h"
#include "store/store.h"

namespace ludra::store {

namespace {

std::string_view ProjectOrDefault(std::string_view project) {
  return project.empty() ? std::string_view("default") : project;
}

// Appends " WHERE a AND b ..." for the given conditions (fixed texts; values stay bound).
void AppendWhere(std::string& sql, const std::vector<std::string_view>& conditions) {
  for (size_t i = 0; i < conditions.size(); ++i) {
    sql.append(i == 0 ? " WHERE " : " AND ").append(conditions[i]);
  }
}

// Runs a list query. A row the scanner refuses ends the walk with the scanner's own error;
// a failure of the database is wrapped behind prefix.
template <class T>
Result<json::List<T>> ListRows(Db& db, const std::string& sql, const ParamList& params,
                               std::string_view prefix,
                               const std::function<Status(Row&, T&)>& scan) {
  json::List<T> out;
  bool scan_failed = false;
  auto st = db.Query(sql, params, [&](Row& r) -> Status {
    T item;
    if (auto s = scan(r, item); !s) {
      scan_failed = true;
      return s;
    }
    out.push_back(std::move(item));
    return {};
  });
  if (!st) return fail(scan_failed ? st.error() : wrap(prefix, st.error()));
  return out;
}

}  // namespace

// ---- path claims ----

Result<std::string> Store::CreateClaim(const Claim& claim) {
  auto paths = StrListValue(claim.paths);
  if (!paths) return fail(wrap("create claim", paths.error()));
  std::string id = claim.id.empty() ? genID() : claim.id;
  auto r = db_->Exec(
      "INSERT INTO claims (id, project, worker, paths, branch, note, created) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, ProjectOrDefault(claim.project), claim.worker, *paths, claim.branch, claim.note,
       unixNow()});
  if (!r) return fail(wrap("create claim", r.error()));
  return id;
}

Result<json::List<Claim>> Store::ListClaims(std::string_view project) {
  std::string sql = "SELECT id, project, worker, paths, branch, note, created FROM claims";
  ParamList params;
  if (!project.empty()) {
    AppendWhere(sql, {"project = ?"});
    params.emplace_back(project);
  }
  sql += " ORDER BY created, rowid";
  return ListRows<Claim>(*db_, sql, params, "list claims", [](Row& r, Claim& c) -> Status {
    c.id = ColText(r, 0);
    c.project = ColText(r, 1);
    c.worker = ColText(r, 2);
    if (auto st = ScanStrList(r, 3, c.paths); !st) return fail(wrap("scan claim", st.error()));
    c.branch = ColText(r, 4);
    c.note = ColText(r, 5);
    c.created = ColInt(r, 6);
    return {};
  });
}

Status Store::ReleaseClaim(std::string_view id, std::string_view worker) {
  auto r = db_->Exec("DELETE FROM claims WHERE id = ? AND worker = ?", {id, worker});
  if (!r) return fail(wrap("release claim", r.error()));
  // A claim held by someone else is indistinguishable from no claim.
  if (r->changes == 0) {
    return fail(
        wrap("release claim " + fmt::quote(id) + " by " + fmt::quote(worker), ErrNotFound()));
  }
  return {};
}

// ---- facts ----

Status Store::SetFact(std::string_view project, std::string_view key, std::string_view value) {
  auto r = db_->Exec(
      "INSERT INTO facts (project, key, value, updated) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(project, key) DO UPDATE SET value = excluded.value, updated = excluded.updated",
      {ProjectOrDefault(project), key, value, unixNow()});
  if (!r) return fail(wrap("set fact", r.error()));
  return {};
}

Result<std::string> Store::GetFact(std::string_view project, std::string_view key) {
  project = ProjectOrDefault(project);
  std::string value;
  auto st = db_->QueryOne("SELECT value FROM facts WHERE project = ? AND key = ?", {project, key},
                          [&](Row& r) -> Status {
                            value = ColText(r, 0);
                            return {};
                          });
  if (!st) {
    Error cause = st.error().is_not_found() ? ErrNotFound() : st.error();
    return fail(wrap("get fact " + fmt::quote(project) + "/" + fmt::quote(key), cause));
  }
  return value;
}

Result<json::List<Fact>> Store::ListFacts(std::string_view project) {
  std::string sql = "SELECT project, key, value, updated FROM facts";
  ParamList params;
  if (!project.empty()) {
    AppendWhere(sql, {"project = ?"});
    params.emplace_back(project);
  }
  sql += " ORDER BY key, rowid";
  return ListRows<Fact>(*db_, sql, params, "list facts", [](Row& r, Fact& f) -> Status {
    f.project = ColText(r, 0);
    f.key = ColText(r, 1);
    f.value = ColText(r, 2);
    f.updated = ColInt(r, 3);
    return {};
  });
}

// ---- messages ----

Result<std::string> Store::SendMessage(const Message& message) {
  std::string id = message.id.empty() ? genID() : message.id;
  std::string_view kind = message.kind.empty() ? std::string_view("msg") : message.kind;
  auto st = db_->Transaction([&]() -> Status {
    auto r = db_->Exec(
        "INSERT INTO messages (id, project, sender, recipient, body, kind, acked, ts) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, ProjectOrDefault(message.project), message.sender, message.recipient, message.body,
         kind, message.acked, unixNow()});
    if (!r) return fail(wrap("send message", r.error()));
    if (auto ev = AppendEvent("message.sent", "", message.sender, message.recipient); !ev) {
      return fail(wrap("send message event", ev.error()));
    }
    return {};
  });
  if (!st) return fail(st.error());
  return id;
}

Result<json::List<Message>> Store::Inbox(std::string_view project, std::string_view recipient,
                                         bool unacked_only) {
  std::string sql = "SELECT id, project, sender, recipient, body, kind, acked, ts FROM messages";
  std::vector<std::string_view> conditions;
  ParamList params;
  if (!recipient.empty()) {
    conditions.push_back("(recipient = ? OR recipient = 'all')");
    params.emplace_back(recipient);
  }
  if (!project.empty()) {
    conditions.push_back("project = ?");
    params.emplace_back(project);
  }
  if (unacked_only) conditions.push_back("acked = 0");
  AppendWhere(sql, conditions);
  sql += " ORDER BY ts, rowid";
  return ListRows<Message>(*db_, sql, params, "inbox", [](Row& r, Message& m) -> Status {
    m.id = ColText(r, 0);
    m.project = ColText(r, 1);
    m.sender = ColText(r, 2);
    m.recipient = ColText(r, 3);
    m.body = ColText(r, 4);
    m.kind = ColText(r, 5);
    m.acked = ColInt(r, 6) == 1;
    m.ts = ColInt(r, 7);
    return {};
  });
}

Status Store::AckMessage(std::string_view id) {
  auto r = db_->Exec("UPDATE messages SET acked = 1 WHERE id = ?", {id});
  if (!r) return fail(wrap("ack message", r.error()));
  if (r->changes == 0) return fail(wrap("ack message " + fmt::quote(id), ErrNotFound()));
  return {};
}

// ---- jobs ----

Status Store::SetJob(const Job& job) {
  auto r = db_->Exec(
      "INSERT INTO jobs (name, project, host, schedule, recipe, status, updated) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(name) DO UPDATE SET project = excluded.project, host = excluded.host, "
      "schedule = excluded.schedule, recipe = excluded.recipe, status = excluded.status, "
      "updated = excluded.updated",
      {job.name, ProjectOrDefault(job.project), job.host, job.schedule, job.recipe, job.status,
       unixNow()});
  if (!r) return fail(wrap("set job", r.error()));
  return {};
}

Result<json::List<Job>> Store::ListJobs(std::string_view host, std::string_view project) {
  std::string sql = "SELECT name, project, host, schedule, recipe, status, updated FROM jobs";
  std::vector<std::string_view> conditions;
  ParamList params;
  if (!host.empty()) {
    conditions.push_back("host = ?");
    params.emplace_back(host);
  }
  if (!project.empty()) {
    conditions.push_back("project = ?");
    params.emplace_back(project);
  }
  AppendWhere(sql, conditions);
  sql += " ORDER BY name";
  return ListRows<Job>(*db_, sql, params, "list jobs", [](Row& r, Job& j) -> Status {
    j.name = ColText(r, 0);
    j.project = ColText(r, 1);
    j.host = ColText(r, 2);
    j.schedule = ColText(r, 3);
    j.recipe = ColText(r, 4);
    j.status = ColText(r, 5);
    j.updated = ColInt(r, 6);
    return {};
  });
}

Status Store::DeleteJob(std::string_view name) {
  auto r = db_->Exec("DELETE FROM jobs WHERE name = ?", {name});
  if (!r) return fail(wrap("delete job", r.error()));
  if (r->changes == 0) return fail(wrap("delete job " + fmt::quote(name), ErrNotFound()));
  return {};
}

}  // namespace ludra::store
