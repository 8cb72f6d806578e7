// The project registry, each project's protocol text and its data-handling policy.
#include "base/fmt.h"
#include "store/store.h"

namespace ludra::store {

// Registers a project name. Because of INSERT OR IGNORE, a name that already exists keeps its
// first created time and the call still succeeds, so callers may call this repeatedly; only a
// database failure is returned.
Status Store::CreateProject(std::string_view name) {
  auto r =
      db_->Exec("INSERT OR IGNORE INTO projects (name, created) VALUES (?, ?)", {name, unixNow()});
  if (!r) return fail(wrap("create project", r.error()));
  return {};
}

// Returns every registered project in name order, each with its created time.
Result<json::List<Project>> Store::ListProjects() {
  json::List<Project> out;
  auto st =
      db_->Query("SELECT name, created FROM projects ORDER BY name", {}, [&](Row& r) -> Status {
        out.push_back(Project{ColText(r, 0), ColInt(r, 1)});
        return {};
      });
  if (!st) return fail(wrap("list projects", st.error()));
  return out;
}

Status Store::SetProtocol(std::string_view project, std::string_view content) {
  // Registers the project first so that a project with a protocol also shows up in ListProjects.
  // The two writes are separate statements, so if the protocol write fails, the registration
  // stays.
  if (auto st = CreateProject(project); !st) return st;
  // One protocol row per project: a second call replaces the content and refreshes updated rather
  // than adding a row.
  auto r = db_->Exec(
      "INSERT INTO protocols (project, content, updated) VALUES (?, ?, ?) "
      "ON CONFLICT(project) DO UPDATE SET content = excluded.content, updated = excluded.updated",
      {project, content, unixNow()});
  if (!r) return fail(wrap("set protocol", r.error()));
  return {};
}

// A project with no protocol row gives an empty string, not an error, so an unset protocol and an
// empty one read the same.
Result<std::string> Store::GetProtocol(std::string_view project) {
  std::string content;
  auto st = db_->Query("SELECT content FROM protocols WHERE project = ?", {project},
                       [&](Row& r) -> Status {
                         content = ColText(r, 0);
                         return {};
                       });
  if (!st) return fail(wrap("get protocol " + fmt::quote(project), st.error()));
  return content;
}

Status Store::SetProjectPolicy(const ProjectPolicy& policy) {
  // Unlike SetProtocol, this does not register the project in the projects table.
  if (policy.project.empty()) return fail(Errc::bad_input, "project is required");
  auto r = db_->Exec(
      "INSERT INTO project_policy (project, local_only) VALUES (?, ?) "
      "ON CONFLICT(project) DO UPDATE SET local_only = excluded.local_only",
      {policy.project, policy.local_only});
  if (!r) return fail(wrap("set project policy", r.error()));
  return {};
}

// No policy row gives an empty optional, not an error.
Result<std::optional<ProjectPolicy>> Store::GetProjectPolicy(std::string_view project) {
  std::optional<ProjectPolicy> policy;
  auto st = db_->Query("SELECT project, local_only FROM project_policy WHERE project = ?",
                       {project}, [&](Row& r) -> Status {
                         // local_only is stored as an integer, and any nonzero value reads as
                         // true.
                         policy = ProjectPolicy{ColText(r, 0), ColInt(r, 1) != 0};
                         return {};
                       });
  if (!st) return fail(wrap("get project policy", st.error()));
  return policy;
}

Status Store::DeleteProjectPolicy(std::string_view project) {
  auto r = db_->Exec("DELETE FROM project_policy WHERE project = ?", {project});
  if (!r) return fail(wrap("delete project policy", r.error()));
  return {};
}

Result<bool> Store::LocalOnly(std::string_view project) {
  auto policy = GetProjectPolicy(project);
  if (!policy) return fail(policy.error());
  // A missing policy row counts as false: a project with no policy is not local-only. A read error
  // is passed through instead.
  return *policy && (*policy)->local_only;
}

}  // namespace ludra::store
