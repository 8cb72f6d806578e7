// The notification loop's reads: what each kind of alert may still have to send. Each is one
// statement over indexed columns, filtered to projects that have a notification target and to
// keys not yet marked, so a pass with nothing to send reads little and writes nothing.
#include <string>

#include "base/fmt.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// Both tests run straight on the tables' primary-key indexes; keys are never NULL (MarkNotified
// always writes text), so NOT IN cannot be spoilt by one.
constexpr std::string_view kHasTarget = "t.project IN (SELECT project FROM notify_target)";

std::string Unsent(std::string_view prefix, std::string_view id) {
  return "('" + std::string(prefix) + "' || " + std::string(id) +
         ") NOT IN (SELECT key FROM notify_sent)";
}

Result<std::vector<AlertTask>> QueryAlertTasks(Db& db, const std::string& sql, Params params,
                                               std::string_view what) {
  std::vector<AlertTask> out;
  auto st = db.Query(sql, params, [&](Row& r) -> Status {
    out.push_back(AlertTask{ColText(r, 0), ColText(r, 1), ColText(r, 2), ColText(r, 3)});
    return {};
  });
  if (!st) return fail(wrap(what, st.error()));
  return out;
}

}  // namespace

Result<std::vector<AlertTask>> Store::UnsentLandWaiting() {
  static const std::string sql =
      "SELECT t.id, t.brief, t.project, t.result_ref FROM pipelines p "
      "JOIN tasks t ON t.id = p.parent_task WHERE p.status = ? AND " +
      std::string(kHasTarget) + " AND " + Unsent("land:", "t.id");
  return QueryAlertTasks(*db_, sql, {records::kPipelineApproved},
                         "pipelines by status " + fmt::quote("approved"));
}

Result<std::vector<AlertTask>> Store::UnsentRunFailed() {
  static const std::string sql =
      "SELECT t.id, t.brief, t.project, t.result_ref FROM tasks t WHERE t.status = ? AND " +
      std::string(kHasTarget) + " AND " + Unsent("fail:", "t.id") +
      " ORDER BY t.priority, t.created";
  return QueryAlertTasks(*db_, sql, {records::kTaskFailed}, "list tasks");
}

Result<std::vector<AlertTask>> Store::UnsentReviewNeeded() {
  static const std::string sql =
      "SELECT r.id, t.brief, t.project, r.result_ref FROM pipelines p "
      "JOIN tasks r ON r.id = p.review_task JOIN tasks t ON t.id = p.parent_task "
      "WHERE p.status = ? AND p.review_task != '' AND r.status != ? AND " +
      std::string(kHasTarget) + " AND " + Unsent("review:", "r.id");
  return QueryAlertTasks(*db_, sql, {records::kPipelineActive, records::kTaskDone},
                         "active pipelines");
}

Result<std::vector<BudgetAlertState>> Store::UnsentBudgetAlerts(int64_t month_start,
                                                                std::string_view month) {
  // The percentage is computed as the loop computes it, so both agree on which alert is due.
  // Each budget's spend is read from the month totals (month_start is the first second of a
  // month), not summed from the ledger.
  static const std::string sql =
      "WITH b AS (SELECT b.project AS project, b.monthly_limit AS monthly_limit, "
      "b.alert_pct AS alert_pct, b.hard_stop AS hard_stop, (SELECT TOTAL(s.total) FROM "
      "project_spend s WHERE s.project = b.project AND s.month >= ?1) AS spent "
      "FROM budget b WHERE b.monthly_limit > 0 AND "
      "b.project IN (SELECT project FROM notify_target)) "
      "SELECT project, monthly_limit, alert_pct, hard_stop, spent FROM b WHERE "
      "(spent / monthly_limit * 100 >= 100 AND "
      "('budget:' || project || ':' || ?2 || ':over') NOT IN (SELECT key FROM notify_sent)) OR "
      "(spent / monthly_limit * 100 < 100 AND spent / monthly_limit * 100 >= alert_pct AND "
      "('budget:' || project || ':' || ?2 || ':alert') NOT IN (SELECT key FROM notify_sent))";
  std::vector<BudgetAlertState> out;
  auto st = db_->Query(sql, {month_start, month}, [&](Row& r) -> Status {
    out.push_back(BudgetAlertState{ColText(r, 0), ColReal(r, 1), ColInt(r, 2), ColInt(r, 3) != 0,
                                   ColReal(r, 4)});
    return {};
  });
  if (!st) return fail(wrap("list budgets", st.error()));
  return out;
}

}  // namespace ludra::store
