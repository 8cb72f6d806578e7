// The notification loop's reads: what each kind of alert may still have to send. Each is one
// statement over indexed columns, filtered to projects that have a notification target and to
// keys not yet marked, so a pass with nothing to send reads little and writes nothing.
#include <string>

#include "base/fmt.h"
#include "store/store.h"

namespace ludra::store {

namespace {

constexpr std::string_view kHasTarget =
    "EXISTS (SELECT 1 FROM notify_target n WHERE n.project = t.project)";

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
      std::string(kHasTarget) +
      " AND NOT EXISTS (SELECT 1 FROM notify_sent s WHERE s.key = 'land:' || t.id)";
  return QueryAlertTasks(*db_, sql, {records::kPipelineApproved},
                         "pipelines by status " + fmt::quote("approved"));
}

Result<std::vector<AlertTask>> Store::UnsentRunFailed() {
  static const std::string sql =
      "SELECT t.id, t.brief, t.project, t.result_ref FROM tasks t WHERE t.status = ? AND " +
      std::string(kHasTarget) +
      " AND NOT EXISTS (SELECT 1 FROM notify_sent s WHERE s.key = 'fail:' || t.id) "
      "ORDER BY t.priority, t.created";
  return QueryAlertTasks(*db_, sql, {records::kTaskFailed}, "list tasks");
}

Result<std::vector<AlertTask>> Store::UnsentReviewNeeded() {
  static const std::string sql =
      "SELECT r.id, t.brief, t.project, r.result_ref FROM pipelines p "
      "JOIN tasks r ON r.id = p.review_task JOIN tasks t ON t.id = p.parent_task "
      "WHERE p.status = ? AND p.review_task != '' AND r.status != ? AND " +
      std::string(kHasTarget) +
      " AND NOT EXISTS (SELECT 1 FROM notify_sent s WHERE s.key = 'review:' || r.id)";
  return QueryAlertTasks(*db_, sql, {records::kPipelineActive, records::kTaskDone},
                         "active pipelines");
}

Result<std::vector<BudgetAlertState>> Store::BudgetAlertStates(int64_t month_start,
                                                               std::string_view month) {
  static const std::string sql =
      "WITH spend AS (SELECT t.project AS project, TOTAL(l.cost) AS total FROM ledger l "
      "JOIN tasks t ON t.id = l.task_id WHERE l.ts >= ? GROUP BY t.project) "
      "SELECT b.project, b.monthly_limit, b.alert_pct, b.hard_stop, COALESCE(s.total, 0), "
      "EXISTS (SELECT 1 FROM notify_sent k WHERE k.key = 'budget:' || b.project || ':' || ? || "
      "':over'), "
      "EXISTS (SELECT 1 FROM notify_sent k WHERE k.key = 'budget:' || b.project || ':' || ? || "
      "':alert') "
      "FROM budget b LEFT JOIN spend s ON s.project = b.project WHERE b.monthly_limit > 0 AND "
      "EXISTS (SELECT 1 FROM notify_target n WHERE n.project = b.project)";
  std::vector<BudgetAlertState> out;
  auto st = db_->Query(sql, {month_start, month, month}, [&](Row& r) -> Status {
    out.push_back(BudgetAlertState{ColText(r, 0), ColReal(r, 1), ColInt(r, 2), ColInt(r, 3) != 0,
                                   ColReal(r, 4), ColInt(r, 5) != 0, ColInt(r, 6) != 0});
    return {};
  });
  if (!st) return fail(wrap("list budgets", st.error()));
  return out;
}

}  // namespace ludra::store
