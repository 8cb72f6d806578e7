// Dispatch: choosing and claiming the next task for a worker, the dependency test, and giving a
// task back.
#include <algorithm>
#include <array>
#include <map>

#include "base/fmt.h"
#include "store/columns.h"
#include "store/store.h"
#include "store/task_rows.h"

namespace ludra::store {

namespace {

// Candidates are read in pages so that a claim near the head of a long queue reads a few rows, not
// the whole queue; the order (priority, created, rowid) is the index's, so no sort runs.
// The first page is small because the head of the queue usually holds an eligible task.
constexpr int kFirstPageSize = 16;
constexpr int kPageSize = 32;

// Each row also carries how many of its dependencies are not done (missing ones count) and
// whether its pipeline has been started, so that testing a page's candidates needs no statement
// per candidate.
std::string PageColumns() {
  std::string sql =
      "SELECT t.rowid, t.id, t.deps, t.required_caps, t.project, t.pipeline, t.priority, "
      "t.created, ";
  sql +=
      "CASE WHEN t.deps IS NULL OR t.deps IN ('', '[]') THEN 0 ELSE (SELECT COUNT(*) FROM "
      "json_each(CASE WHEN json_valid(t.deps) THEN t.deps ELSE '[]' END) d "
      "LEFT JOIN tasks x ON x.id = d.value WHERE x.status IS NOT " +
      SqlText(kTaskDone) + ") END, ";
  sql += "CASE WHEN t.pipeline IN " + PipelineTemplatesSql() +
         " THEN EXISTS (SELECT 1 FROM pipelines p WHERE p.parent_task = t.id) ELSE 0 END ";
  return sql + "FROM tasks t WHERE t.status = " + SqlText(kTaskQueued);
}

constexpr std::string_view kAfterKey = " AND (t.priority, t.created, t.rowid) > (?, ?, ?)";
constexpr std::string_view kOfProject = " AND t.project = ?";
constexpr std::string_view kPageOrder = " ORDER BY t.priority, t.created, t.rowid LIMIT ?";

// The four page statements: [of one project][after a key].
const std::string& PageSql(bool of_project, bool after_key) {
  static const std::string columns = PageColumns();
  static const std::string sql[2][2] = {
      {columns + std::string(kPageOrder),
       columns + std::string(kAfterKey) + std::string(kPageOrder)},
      {columns + std::string(kOfProject) + std::string(kPageOrder),
       columns + std::string(kOfProject) + std::string(kAfterKey) + std::string(kPageOrder)},
  };
  return sql[of_project][after_key];
}

const std::string kClaimSql =
    "UPDATE tasks SET status = " + SqlText(kTaskClaimed) +
    ", assigned_worker = ?, updated = ? WHERE id = ? AND status = " + SqlText(kTaskQueued) +
    " RETURNING " + std::string(kTaskSelect.substr(7, kTaskSelect.find(" FROM ") - 7));

// One queued task as dispatch reads it; the lists stay text until a test needs them.
struct Candidate {
  int64_t rowid = 0;
  std::string id;
  std::string deps;
  std::string required;
  std::string project;
  std::string pipeline;
  int64_t priority = 0;
  int64_t created = 0;
  int64_t pending_deps = 0;
  bool pipeline_started = false;
};

struct PageKey {
  int64_t priority = 0;
  int64_t created = 0;
  int64_t rowid = 0;
};

Status ReadPage(Db& db, std::string_view project, const std::optional<PageKey>& after,
                std::vector<Candidate>& out) {
  out.clear();
  auto on_row = [&](Row& r) -> Status {
    Candidate c;
    c.rowid = ColInt(r, 0);
    c.id = ColText(r, 1);
    c.deps = ColText(r, 2);
    c.required = ColText(r, 3);
    c.project = ColText(r, 4);
    c.pipeline = ColText(r, 5);
    c.priority = ColInt(r, 6);
    c.created = ColInt(r, 7);
    c.pending_deps = ColInt(r, 8);
    c.pipeline_started = ColInt(r, 9) != 0;
    out.push_back(std::move(c));
    return {};
  };
  bool of_project = !project.empty();
  const std::string& sql = PageSql(of_project, after.has_value());
  if (!of_project && !after) return db.Query(sql, {kFirstPageSize}, on_row);
  if (!of_project)
    return db.Query(sql, {after->priority, after->created, after->rowid, kPageSize}, on_row);
  if (!after) return db.Query(sql, {project, kFirstPageSize}, on_row);
  return db.Query(sql, {project, after->priority, after->created, after->rowid, kPageSize}, on_row);
}

bool OffersAll(const StrList& offered, const StrList& required) {
  return std::all_of(required.begin(), required.end(),
                     [&](const std::string& cap) { return Contains(offered, cap); });
}

// The state of one ClaimNext call; nothing outlives the call.
class Dispatch {
 public:
  Dispatch(Store& store, StrList worker_caps, std::string mode)
      : store_(store), caps_(std::move(worker_caps)), mode_(std::move(mode)) {}

  // Whether the candidate may go to this worker; an error ends the call.
  Result<bool> Eligible(const Candidate& c) {
    StrList required;
    if (auto st = DecodeStrList(c.required, required); !st) {
      return fail(wrap("scan candidate", st.error()));
    }
    if (!OffersAll(caps_, required)) return false;
    if (Contains(required, kCapFrontier) && !FrontierAllowed(c.project)) return false;
    // Parents of a template are turned into stage tasks by the reactor; handing one out before
    // the reactor has started its pipeline would run the whole job as one plain task.
    if (store_.ReactorDriven() && IsPipelineTemplate(c.pipeline) && !c.pipeline_started) {
      return false;
    }
    // The dependency states came with the page; the list is still decoded so that a broken
    // column fails the call as it would anywhere else.
    StrList deps;
    if (auto st = DecodeStrList(c.deps, deps); !st) return fail(wrap("scan candidate", st.error()));
    return c.pending_deps == 0;
  }

 private:
  bool FrontierAllowed(const std::string& project) {
    if (mode_ == "off") return false;
    auto local = local_only_.find(project);
    if (local == local_only_.end()) {
      auto r = store_.LocalOnly(project);
      // An unreadable policy holds the work back rather than send it to the frontier tier.
      local = local_only_.emplace(project, !r || *r).first;
    }
    if (local->second) return false;
    auto blocked = budget_blocked_.find(project);
    if (blocked == budget_blocked_.end()) {
      blocked = budget_blocked_.emplace(project, store_.BudgetBlocked(project)).first;
    }
    return !blocked->second;
  }

  Store& store_;
  StrList caps_;
  std::string mode_;
  std::map<std::string, bool, std::less<>> local_only_;
  std::map<std::string, bool, std::less<>> budget_blocked_;
};

}  // namespace

Result<std::optional<Task>> Store::ClaimNext(std::string_view worker_id, std::string_view project) {
  std::lock_guard lock(claim_mu_);
  StrList caps;
  auto st = db_->QueryOne("SELECT capabilities FROM workers WHERE id = ?", {worker_id},
                          [&](Row& r) { return ScanStrList(r, 0, caps); });
  if (!st) return fail(wrap("load worker " + fmt::quote(worker_id), st.error()));
  auto mode = FrontierMode();
  if (!mode) return fail(wrap("frontier mode", mode.error()));
  Dispatch dispatch(*this, std::move(caps), std::move(*mode));

  std::vector<Candidate> page;
  std::optional<PageKey> after;
  while (true) {
    // The page is read to the end and released before any per-candidate statement runs.
    if (auto r = ReadPage(*db_, project, after, page); !r) {
      return fail(wrap("select queued tasks", r.error()));
    }
    for (const Candidate& c : page) {
      auto ok = dispatch.Eligible(c);
      if (!ok) return fail(ok.error());
      if (!*ok) continue;
      // Claims only a row still queued, and reads it back in the same statement; the claim and
      // its event commit together, so a claim that answers an error leaves the task queued.
      std::optional<Task> task;
      auto claimed = db_->Transaction([&]() -> Status {
        auto st = db_->Query(kClaimSql, {worker_id, unixNow(), c.id}, [&](Row& r) -> Status {
          task.emplace();
          return scanTask(r, *task);
        });
        if (!st) {
          return fail(task ? wrap("load claimed task " + fmt::quote(c.id), st.error())
                           : wrap("claim task " + fmt::quote(c.id), st.error()));
        }
        if (!task) return {};
        return AppendEvent("task.assigned", c.id, worker_id, "");
      });
      if (!claimed) return fail(claimed.error());
      // No row changed: an operation outside the dispatch lock took or changed the task.
      if (!task) continue;
      return task;
    }
    if (page.size() < static_cast<size_t>(after ? kPageSize : kFirstPageSize)) {
      return std::optional<Task>();
    }
    const Candidate& last = page.back();
    after = PageKey{last.priority, last.created, last.rowid};
  }
}

Result<bool> Store::DepsDone(const StrList& deps) {
  for (const std::string& id : deps) {
    std::optional<std::string> status;
    auto st = db_->Query("SELECT status FROM tasks WHERE id = ?", {id}, [&](Row& r) -> Status {
      status = ColText(r, 0);
      return {};
    });
    if (!st) return fail(wrap("dep " + fmt::quote(id), st.error()));
    // A dependency that names no task is never done.
    if (!status || *status != kTaskDone) return false;
  }
  return true;
}

Status Store::Release(std::string_view task_id, std::string_view worker_id) {
  return db_->Transaction([&]() -> Status {
    // Only a task still claimed goes back in the queue; a finished one stays finished.
    auto r = db_->Exec(
        "UPDATE tasks SET status = ?, assigned_worker = '' "
        "WHERE id = ? AND assigned_worker = ? AND status = ?",
        {kTaskQueued, task_id, worker_id, kTaskClaimed});
    if (!r) return fail(wrap("release task", r.error()));
    if (r->changes == 0) {
      return fail(wrap("release task " + fmt::quote(task_id) + " by " + fmt::quote(worker_id),
                       ErrNotFound()));
    }
    return AppendEvent("task.released", task_id, worker_id, "");
  });
}

}  // namespace ludra::store
