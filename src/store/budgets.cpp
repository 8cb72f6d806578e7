// Per-project monthly budgets and the month-to-date spend they are measured against.
#include "base/fmt.h"
#include "store/store.h"

namespace ludra::store {

namespace {

constexpr int64_t kDefaultAlertPct = 80;

Budget scanBudget(Row& r) {
  return Budget{ColText(r, 0), ColReal(r, 1), ColInt(r, 2), ColInt(r, 3) != 0};
}

}  // namespace

Status Store::SetBudget(const Budget& b) {
  if (b.project.empty()) return fail(Errc::bad_input, "project is required");
  int64_t alert = b.alert_pct > 0 ? b.alert_pct : kDefaultAlertPct;
  auto r = db_->Exec(
      "INSERT INTO budget (project, monthly_limit, alert_pct, hard_stop) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(project) DO UPDATE SET monthly_limit = excluded.monthly_limit, "
      "alert_pct = excluded.alert_pct, hard_stop = excluded.hard_stop",
      {b.project, b.monthly_limit, alert, b.hard_stop});
  if (!r) return fail(wrap("set budget", r.error()));
  return {};
}

Result<std::optional<Budget>> Store::GetBudget(std::string_view project) {
  std::optional<Budget> out;
  auto st = db_->Query(
      "SELECT project, monthly_limit, alert_pct, hard_stop FROM budget WHERE project = ?",
      {project}, [&](Row& r) -> Status {
        out = scanBudget(r);
        return {};
      });
  if (!st) return fail(wrap("get budget", st.error()));
  return out;
}

Result<json::List<Budget>> Store::AllBudgets() {
  json::List<Budget> out;
  auto st = db_->Query("SELECT project, monthly_limit, alert_pct, hard_stop FROM budget", {},
                       [&](Row& r) -> Status {
                         out.push_back(scanBudget(r));
                         return {};
                       });
  if (!st) return fail(wrap("list budgets", st.error()));
  return out;
}

Status Store::DeleteBudget(std::string_view project) {
  auto r = db_->Exec("DELETE FROM budget WHERE project = ?", {project});
  if (!r) return fail(wrap("delete budget", r.error()));
  return {};
}

Result<double> Store::SpendForProjectMTD(std::string_view project) {
  // The month starts at 00:00 UTC on its first day, by the database's own clock. The totals by
  // month are kept as ledger rows and tasks are written: a read of a row or two, however long the
  // ledger is.
  double spend = 0;
  auto st = db_->Query(
      "SELECT TOTAL(total) FROM project_spend "
      "WHERE project = ? AND month >= CAST(strftime('%s', 'now', 'start of month') AS INTEGER)",
      {project}, [&](Row& r) -> Status {
        spend = ColReal(r, 0);
        return {};
      });
  if (!st) return fail(wrap("spend mtd for " + fmt::quote(project), st.error()));
  return spend;
}

bool Store::BudgetBlocked(std::string_view project) {
  auto b = GetBudget(project);
  if (!b || !*b || !(*b)->hard_stop || (*b)->monthly_limit <= 0) return false;
  auto spend = SpendForProjectMTD(project);
  return spend && *spend >= (*b)->monthly_limit;
}

}  // namespace ludra::store
