// Coordination records of workers sharing a repository: advisory path claims, per-project facts,
// directed messages and the registry of recurring jobs.
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/fmt.h"
#include "store/columns.h"
#include "store/row_pages.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// Writes store an empty project as "default", and GetFact reads it that way. The list filters take
// the project as given, so there an empty project means every project, not "default".
std::string_view ProjectOrDefault(std::string_view project) {
  return project.empty() ? std::string_view("default") : project;
}

// Columns follow the SELECT in ForEachClaimPage. The trailing second copy of created and the rowid
// are left unread here.
Status ScanClaim(Row& r, Claim& c) {
  c.id = ColText(r, 0);
  c.project = ColText(r, 1);
  c.worker = ColText(r, 2);
  // Only the paths column can fail. A number stored there is an error naming its type, and NULL or
  // empty text reads as an empty, present list.
  if (auto st = ScanStrList(r, 3, c.paths); !st) return fail(wrap("scan claim", st.error()));
  c.branch = ColText(r, 4);
  c.note = ColText(r, 5);
  c.created = ColInt(r, 6);
  return {};
}

Status ScanFact(Row& r, Fact& f) {
  f.project = ColText(r, 0);
  f.key = ColText(r, 1);
  f.value = ColText(r, 2);
  f.updated = ColInt(r, 3);
  return {};
}

Status ScanMessage(Row& r, Message& m) {
  m.id = ColText(r, 0);
  m.project = ColText(r, 1);
  m.sender = ColText(r, 2);
  m.recipient = ColText(r, 3);
  m.body = ColText(r, 4);
  m.kind = ColText(r, 5);
  // Only a stored 1 reads as acked. AckMessage writes exactly 1, and any other value reads as
  // false.
  m.acked = ColInt(r, 6) == 1;
  m.ts = ColInt(r, 7);
  return {};
}

Status ScanJob(Row& r, Job& j) {
  j.name = ColText(r, 0);
  j.project = ColText(r, 1);
  j.host = ColText(r, 2);
  j.schedule = ColText(r, 3);
  j.recipe = ColText(r, 4);
  j.status = ColText(r, 5);
  j.updated = ColInt(r, 6);
  return {};
}

}  // namespace

// ---- path claims ----

Result<std::string> Store::CreateClaim(const Claim& claim) {
  // The paths are encoded before the id is chosen or anything is written, so an encoding failure
  // leaves no row. An empty list is stored as "[]".
  auto paths = StrListValue(claim.paths);
  if (!paths) return fail(wrap("create claim", paths.error()));
  // An id given by the caller is kept as it is. An empty one is replaced by a generated id, which
  // the caller learns only from the result.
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
  // Gathered runs the page walk with a sink that collects every page into one list.
  return Gathered<Claim>(
      [&](const PageSink<Claim>& sink) { return ForEachClaimPage(project, sink); });
}

Status Store::ForEachClaimPage(std::string_view project, const PageSink<Claim>& on_page) {
  std::vector<std::string_view> conditions;
  ParamList params;
  // With no project there is no condition, so claims of all projects are listed, ordered by
  // creation time.
  if (!project.empty()) {
    conditions.push_back("project = ?");
    params.emplace_back(project);
  }
  return ForEachRowPage<Claim>(
      *db_, "SELECT id, project, worker, paths, branch, note, created, created, rowid FROM claims",
      conditions, params, RowOrder{"created"}, "list claims", ScanClaim, on_page);
}

Status Store::ReleaseClaim(std::string_view id, std::string_view worker) {
  // The worker must match as well as the id. For example, releasing id "c1" as worker "w2" when
  // "w1" holds it deletes nothing and falls to the not-found branch below.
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
  // This is an upsert on (project, key). A second write of the same key replaces the value and
  // refreshes updated rather than adding a row.
  auto r = db_->Exec(
      "INSERT INTO facts (project, key, value, updated) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(project, key) DO UPDATE SET value = excluded.value, updated = excluded.updated",
      {ProjectOrDefault(project), key, value, unixNow()});
  if (!r) return fail(wrap("set fact", r.error()));
  return {};
}

Result<std::string> Store::GetFact(std::string_view project, std::string_view key) {
  // The project is normalized before the query, so an empty project reads the "default" fact.
  // ListFacts with an empty project instead lists all projects.
  project = ProjectOrDefault(project);
  std::string value;
  auto st = db_->QueryOne("SELECT value FROM facts WHERE project = ? AND key = ?", {project, key},
                          [&](Row& r) -> Status {
                            value = ColText(r, 0);
                            return {};
                          });
  if (!st) {
    // A missing row becomes the store's own not-found error, wrapped with the quoted project and
    // key. Any other query failure keeps its cause.
    Error cause = st.error().is_not_found() ? ErrNotFound() : st.error();
    return fail(wrap("get fact " + fmt::quote(project) + "/" + fmt::quote(key), cause));
  }
  return value;
}

Result<json::List<Fact>> Store::ListFacts(std::string_view project) {
  return Gathered<Fact>([&](const PageSink<Fact>& sink) { return ForEachFactPage(project, sink); });
}

Status Store::ForEachFactPage(std::string_view project, const PageSink<Fact>& on_page) {
  std::vector<std::string_view> conditions;
  ParamList params;
  if (!project.empty()) {
    conditions.push_back("project = ?");
    params.emplace_back(project);
  }
  // Facts are ordered by key alone, across projects when no project is given.
  return ForEachRowPage<Fact>(*db_, "SELECT project, key, value, updated, key, rowid FROM facts",
                              conditions, params, RowOrder{"key"}, "list facts", ScanFact, on_page);
}

// ---- messages ----

Result<std::string> Store::SendMessage(const Message& message) {
  std::string id = message.id.empty() ? genID() : message.id;
  // An empty kind is stored as "msg". The acked flag is stored as the caller set it, so a message
  // can be sent already acked.
  std::string_view kind = message.kind.empty() ? std::string_view("msg") : message.kind;
  // The message row and its "message.sent" event are written in one transaction. If AppendEvent
  // fails, the insert is not kept either.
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
  return Gathered<Message>([&](const PageSink<Message>& sink) {
    return ForEachInboxPage(project, recipient, unacked_only, sink);
  });
}

Status Store::ForEachInboxPage(std::string_view project, std::string_view recipient,
                               bool unacked_only, const PageSink<Message>& on_page) {
  std::vector<std::string_view> conditions;
  ParamList params;
  if (!recipient.empty()) {
    // A recipient also receives messages sent to "all". With an empty recipient, messages to
    // everyone are listed.
    conditions.push_back("(recipient = ? OR recipient = 'all')");
    params.emplace_back(recipient);
  }
  if (!project.empty()) {
    conditions.push_back("project = ?");
    params.emplace_back(project);
  }
  // Only unacked messages pass, meaning any message AckMessage has not set to 1.
  if (unacked_only) conditions.push_back("acked = 0");
  return ForEachRowPage<Message>(
      *db_, "SELECT id, project, sender, recipient, body, kind, acked, ts, ts, rowid FROM messages",
      conditions, params, RowOrder{"ts"}, "inbox", ScanMessage, on_page);
}

Status Store::AckMessage(std::string_view id) {
  // An unknown id changes no row and is reported as not found.
  auto r = db_->Exec("UPDATE messages SET acked = 1 WHERE id = ?", {id});
  if (!r) return fail(wrap("ack message", r.error()));
  if (r->changes == 0) return fail(wrap("ack message " + fmt::quote(id), ErrNotFound()));
  return {};
}

// ---- jobs ----

Status Store::SetJob(const Job& job) {
  // This is an upsert keyed on name. Writing an existing name replaces every other field, project
  // and host included, and refreshes updated.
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
  return Gathered<Job>(
      [&](const PageSink<Job>& sink) { return ForEachJobPage(host, project, sink); });
}

Status Store::ForEachJobPage(std::string_view host, std::string_view project,
                             const PageSink<Job>& on_page) {
  std::vector<std::string_view> conditions;
  ParamList params;
  // Each non-empty filter adds one condition, and an empty host or project leaves that column
  // unfiltered.
  if (!host.empty()) {
    conditions.push_back("host = ?");
    params.emplace_back(host);
  }
  if (!project.empty()) {
    conditions.push_back("project = ?");
    params.emplace_back(project);
  }
  // Names are unique: ordered by name alone, as by name and rowid.
  return ForEachRowPage<Job>(
      *db_, "SELECT name, project, host, schedule, recipe, status, updated, name, rowid FROM jobs",
      conditions, params, RowOrder{"name"}, "list jobs", ScanJob, on_page);
}

// Deleting a name that is not there is a not-found error rather than a silent success, unlike
// DeleteBudget.
Status Store::DeleteJob(std::string_view name) {
  auto r = db_->Exec("DELETE FROM jobs WHERE name = ?", {name});
  if (!r) return fail(wrap("delete job", r.error()));
  if (r->changes == 0) return fail(wrap("delete job " + fmt::quote(name), ErrNotFound()));
  return {};
}

}  // namespace ludra::store
