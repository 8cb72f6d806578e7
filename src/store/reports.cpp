// Bug reports and feature requests, and the forge issue each may be mirrored to.
#include <algorithm>
#include <array>

#include "base/fmt.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// The statuses SetReportStatus accepts.
constexpr std::array<std::string_view, 4> kReportStatuses = {"open", "triaged", "done", "wontfix"};

// The order here must match the column indexes scanReport reads: created and updated at 7 and 8,
// gh_url at 9.
constexpr std::string_view kReportColumns =
    "id, kind, title, body, status, reporter, project, created, updated, gh_url";

Report scanReport(Row& r) {
  return Report{ColText(r, 0), ColText(r, 1), ColText(r, 2), ColText(r, 3), ColText(r, 4),
                ColText(r, 5), ColText(r, 6), ColInt(r, 7),  ColInt(r, 8),  ColText(r, 9)};
}

}  // namespace

// Checks the kind and title, then gives the report a fresh id, replacing any id the caller set.
// gh_url is not written, so it takes the column default. Returns the new id.
Result<std::string> Store::CreateReport(Report report) {
  if (report.kind != "bug" && report.kind != "feature") {
    return fail(Errc::bad_input,
                "invalid report kind " + fmt::quote(report.kind) + " (want bug|feature)");
  }
  if (report.title.empty()) return fail(Errc::bad_input, "report title is required");
  report.id = genID();
  // An empty status or project gets a default; a non-empty value is stored as given.
  if (report.status.empty()) report.status = "open";
  if (report.project.empty()) report.project = "default";
  // Created and updated share one timestamp, so a new report reads as never changed.
  const int64_t now = unixNow();
  auto r = db_->Exec(
      "INSERT INTO reports (id, kind, title, body, status, reporter, project, created, updated) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {report.id, report.kind, report.title, report.body, report.status, report.reporter,
       report.project, now, now});
  if (!r) return fail(wrap("create report", r.error()));
  return report.id;
}

Result<std::vector<Report>> Store::ListReports(std::string_view kind, std::string_view status,
                                               std::string_view project) {
  std::string sql = "SELECT " + std::string(kReportColumns) + " FROM reports";
  ParamList params;
  // An empty filter value adds no condition. The first condition added opens the WHERE and later
  // ones join with AND. For example, kind "bug", status "" and project "p" give "WHERE kind = ?
  // AND project = ?" with the parameters bug, p.
  auto narrow = [&](std::string_view column, std::string_view value) {
    if (value.empty()) return;
    sql += params.empty() ? " WHERE " : " AND ";
    sql.append(column).append(" = ?");
    params.emplace_back(value);
  };
  narrow("kind", kind);
  narrow("status", status);
  narrow("project", project);
  // Reports filed in the same second keep their filing order, newest first.
  sql += " ORDER BY created DESC, rowid DESC";

  std::vector<Report> out;
  auto st = db_->Query(sql, params, [&](Row& r) -> Status {
    out.push_back(scanReport(r));
    return {};
  });
  if (!st) return fail(wrap("list reports", st.error()));
  return out;
}

Result<Report> Store::GetReport(std::string_view id) {
  // Built once and reused across calls.
  static const std::string sql =
      "SELECT " + std::string(kReportColumns) + " FROM reports WHERE id = ?";
  std::optional<Report> found;
  auto st = db_->Query(sql, {id}, [&](Row& r) -> Status {
    found = scanReport(r);
    return {};
  });
  // A database error is returned without the wrapping used elsewhere; an unknown id gives
  // ErrNotFound.
  if (!st) return fail(st.error());
  if (!found) return fail(ErrNotFound());
  return std::move(*found);
}

Status Store::SetReportGitHubURL(std::string_view id, std::string_view issue_url) {
  // Affected rows are not checked, so an unknown id succeeds and changes nothing.
  auto r = db_->Exec("UPDATE reports SET gh_url = ? WHERE id = ?", {issue_url, id});
  if (!r) return fail(r.error());
  return {};
}

Status Store::SetReportStatus(std::string_view id, std::string_view status) {
  // An unknown status is rejected before the database is touched.
  if (std::find(kReportStatuses.begin(), kReportStatuses.end(), status) == kReportStatuses.end()) {
    return fail(Errc::bad_input,
                "invalid status " + fmt::quote(status) + " (want open|triaged|done|wontfix)");
  }
  auto r =
      db_->Exec("UPDATE reports SET status = ?, updated = ? WHERE id = ?", {status, unixNow(), id});
  if (!r) return fail(wrap("set report status", r.error()));
  // No row changed means no report has that id.
  if (r->changes == 0) return fail(ErrNotFound());
  return {};
}

}  // namespace ludra::store
