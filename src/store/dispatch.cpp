// Dispatch: choosing and claiming the next task for a worker, the dependency test, and giving a
// task back.
#include <time.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>

#include "base/fmt.h"
#include "base/timefmt.h"
#include "store/columns.h"
#include "store/store.h"
#include "store/task_rows.h"

namespace ludra::store {

namespace {

// The queue is read as streams, one per capability list the worker offers (and per project for
// frontier lists, and for held parents apart), each from a partial index that leaves out tasks
// with unfinished dependencies; the streams merge in (priority, created, rowid) order. A poll
// therefore reads the head of each stream it may take from, never the tasks it may not.
// Streams are read in pages: the first holds one row, since a stream's head is usually claimed.
constexpr int kFirstPageSize = 1;
constexpr int kPageSize = 32;

// The triggers keep deps_pending and parent_hold right in every writer's transaction, so a row
// of a page has no unfinished dependency and is held exactly when its stream is.
std::string PageColumns(std::string_view index) {
  std::string sql =
      "SELECT t.rowid, t.id, t.deps, t.required_caps, t.project, t.priority, "
      "t.created ";
  return sql + "FROM tasks t INDEXED BY " + std::string(index) +
         " WHERE t.status = " + SqlText(kTaskQueued) +
         " AND t.deps_pending = 0 AND t.parent_hold = ? AND t.caps_set = ?";
}

constexpr std::string_view kAfterKey = " AND (t.priority, t.created, t.rowid) > (?, ?, ?)";
constexpr std::string_view kOfProject = " AND t.project = ?";
constexpr std::string_view kPageOrder = " ORDER BY t.priority, t.created, t.rowid LIMIT ?";

// The four page statements: [of one project][after a key].
const std::string& PageSql(bool of_project, bool after_key) {
  static const std::string all = PageColumns("idx_tasks_queue");
  static const std::string one = PageColumns("idx_tasks_queue_project");
  static const std::string sql[2][2] = {
      {all + std::string(kPageOrder), all + std::string(kAfterKey) + std::string(kPageOrder)},
      {one + std::string(kOfProject) + std::string(kPageOrder),
       one + std::string(kOfProject) + std::string(kAfterKey) + std::string(kPageOrder)},
  };
  return sql[of_project][after_key];
}

// The next project, in index order, with a task ready in one stream; a step per project.
const std::string kNextProjectSql =
    "SELECT t.project FROM tasks t INDEXED BY idx_tasks_queue_project WHERE t.status = " +
    SqlText(kTaskQueued) +
    " AND t.deps_pending = 0 AND t.parent_hold = ? AND t.caps_set = ? AND t.project > ? "
    "ORDER BY t.project LIMIT 1";
const std::string kFirstProjectSql =
    "SELECT t.project FROM tasks t INDEXED BY idx_tasks_queue_project WHERE t.status = " +
    SqlText(kTaskQueued) +
    " AND t.deps_pending = 0 AND t.parent_hold = ? AND t.caps_set = ? ORDER BY t.project LIMIT 1";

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
  int64_t priority = 0;
  int64_t created = 0;
};

struct PageKey {
  int64_t priority = 0;
  int64_t created = 0;
  int64_t rowid = 0;
};

// One ordered run of the queue: the ready tasks of one capability list and hold, of every
// project or of one.
struct Stream {
  int64_t hold = 0;
  int64_t caps_set = 0;
  std::optional<std::string> project;
  std::vector<Candidate> page;
  size_t next = 0;
  std::optional<PageKey> after;
  bool exhausted = false;
};

Status ReadPage(Db& db, Stream& s) {
  s.page.clear();
  s.next = 0;
  auto on_row = [&](Row& r) -> Status {
    Candidate c;
    c.rowid = ColInt(r, 0);
    c.id = ColText(r, 1);
    c.deps = ColText(r, 2);
    c.required = ColText(r, 3);
    c.project = ColText(r, 4);
    c.priority = ColInt(r, 5);
    c.created = ColInt(r, 6);
    s.page.push_back(std::move(c));
    return {};
  };
  const auto& after = s.after;
  int limit = after ? kPageSize : kFirstPageSize;
  const std::string& sql = PageSql(s.project.has_value(), after.has_value());
  Status st;
  if (!s.project && !after) {
    st = db.Query(sql, {s.hold, s.caps_set, limit}, on_row);
  } else if (!s.project) {
    st = db.Query(sql, {s.hold, s.caps_set, after->priority, after->created, after->rowid, limit},
                  on_row);
  } else if (!after) {
    st = db.Query(sql, {s.hold, s.caps_set, *s.project, limit}, on_row);
  } else {
    st = db.Query(
        sql, {s.hold, s.caps_set, *s.project, after->priority, after->created, after->rowid, limit},
        on_row);
  }
  if (!st) return st;
  if (s.page.size() < static_cast<size_t>(limit)) s.exhausted = true;
  if (!s.page.empty()) {
    const Candidate& last = s.page.back();
    s.after = PageKey{last.priority, last.created, last.rowid};
  }
  return {};
}

// The stream's next candidate, reading its next page when needed; null when it has none left.
Result<Candidate*> Head(Db& db, Stream& s) {
  if (s.next < s.page.size()) return &s.page[s.next];
  if (s.exhausted) return nullptr;
  if (auto st = ReadPage(db, s); !st) return fail(st.error());
  if (s.page.empty()) return nullptr;
  return &s.page[0];
}

bool Before(const Candidate& a, const Candidate& b) {
  return std::tie(a.priority, a.created, a.rowid) < std::tie(b.priority, b.created, b.rowid);
}

// The projects with a ready task in one stream, in index order.
Result<std::vector<std::string>> ReadyProjects(Db& db, int64_t hold, int64_t caps_set) {
  std::vector<std::string> out;
  while (true) {
    std::optional<std::string> project;
    auto on_row = [&](Row& r) -> Status {
      project = ColText(r, 0);
      return {};
    };
    Status st = out.empty() ? db.Query(kFirstProjectSql, {hold, caps_set}, on_row)
                            : db.Query(kNextProjectSql, {hold, caps_set, out.back()}, on_row);
    if (!st) return fail(st.error());
    if (!project) return out;
    out.push_back(std::move(*project));
  }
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

  const StrList& Caps() const { return caps_; }
  const std::string& Mode() const { return mode_; }

  // Whether the candidate may go to this worker; an error ends the call.
  Result<bool> Eligible(const Candidate& c) {
    StrList required;
    if (auto st = DecodeStrList(c.required, required); !st) {
      return fail(wrap("scan candidate", st.error()));
    }
    if (!OffersAll(caps_, required)) return false;
    if (Contains(required, kCapFrontier) && !FrontierAllowed(c.project)) return false;
    // Unfinished dependencies and unstarted pipeline parents never reach a page (the streams'
    // deps_pending and parent_hold); the list is still decoded so that a broken column fails the
    // call as it would anywhere else.
    StrList deps;
    if (auto st = DecodeStrList(c.deps, deps); !st) return fail(wrap("scan candidate", st.error()));
    return true;
  }

  // Whether frontier work of the project may go out now; remembered for the call.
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

 private:
  Store& store_;
  StrList caps_;
  std::string mode_;
  std::map<std::string, bool, std::less<>> local_only_;
  std::map<std::string, bool, std::less<>> budget_blocked_;
};

// Every write that can turn a poll's "nothing" into a task: a task queued, changed while queued
// or moved to another project (spend follows the project) or removed; a worker's capabilities;
// the frontier mode; a project's policy or budget; spend that can fall.
const std::string kDispatchWatchSql = [] {
  const std::string fire = " BEGIN SELECT dispatch_changed(); END;\n";
  std::string s;
  auto on = [&](std::string_view name, std::string_view event, std::string_view when) {
    s += "CREATE TEMP TRIGGER IF NOT EXISTS dispatch_watch_" + std::string(name) + " AFTER " +
         std::string(event);
    if (!when.empty()) s += " WHEN " + std::string(when);
    s += fire;
  };
  const std::string queued = "NEW.status = " + SqlText(kTaskQueued);
  on("task_new", "INSERT ON main.tasks", queued);
  on("task_set", "UPDATE ON main.tasks", queued + " OR OLD.project IS NOT NEW.project");
  on("task_gone", "DELETE ON main.tasks", "");
  on("worker_set", "UPDATE OF capabilities ON main.workers", "");
  on("worker_gone", "DELETE ON main.workers", "");
  // A new row of these never opens anything: no row is mode "auto", no policy, no budget.
  for (std::string_view table : {"settings", "project_policy", "budget"}) {
    for (std::string_view event : {"UPDATE", "DELETE"}) {
      on(std::string(table) + "_" + std::string(event),
         std::string(event) + " ON main." + std::string(table), "");
    }
  }
  on("ledger_new", "INSERT ON main.ledger", "NEW.cost < 0");
  on("ledger_set", "UPDATE ON main.ledger", "");
  on("ledger_gone", "DELETE ON main.ledger", "");
  return s;
}();

int64_t MonthNow() {
  const std::tm utc = timefmt::utc_tm(::time(nullptr));
  return (static_cast<int64_t>(utc.tm_year) + 1900) * 12 + utc.tm_mon;
}

// At most this many remembered empty polls; past it the memory starts over, a part at a time.
constexpr size_t kMaxEmptyPolls = 1 << 16;

// The memory's key for a worker polling a project, written into the calling thread's own buffer:
// a poll answered from memory allocates nothing.
const std::string& EmptyPollKey(std::string_view worker_id, std::string_view project) {
  thread_local std::string key;
  key.assign(worker_id).push_back('\x1f');
  key.append(project);
  return key;
}

}  // namespace

std::vector<std::string> DispatchReadsSql() {
  std::vector<std::string> all = {kFirstProjectSql, kNextProjectSql};
  for (bool of_project : {false, true}) {
    for (bool after_key : {false, true}) all.push_back(PageSql(of_project, after_key));
  }
  return all;
}

Status Store::WatchDispatchInputs() {
  return db_->CountWrites("dispatch_changed", dispatch_gen_, kDispatchWatchSql);
}

Store::EmptyPollShard& Store::EmptyPollsFor(const std::string& key) {
  return empty_polls_[std::hash<std::string>{}(key) % kEmptyPollShards];
}

bool Store::KnownEmpty(const std::string& key, uint64_t generation) {
  int64_t month = 0;
  bool mode_matters = static_cast<bool>(frontier_mode_source_);
  std::string mode;
  {
    // Idle fleets poll all at once: the memory is split so that they seldom wait for each other.
    EmptyPollShard& shard = EmptyPollsFor(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.polls.find(key);
    if (it == shard.polls.end() || it->second.generation != generation) return false;
    month = it->second.month;
    if (mode_matters) mode = it->second.mode;
  }
  if (month != MonthNow()) return false;
  if (!mode_matters) return true;
  auto now = frontier_mode_source_();
  return now && *now == mode;
}

Result<std::optional<Task>> Store::ClaimNext(std::string_view worker_id, std::string_view project) {
  // An idle fleet polls far more often than the queue changes: a poll that found nothing is
  // answered again from memory, without the dispatch lock, until a write could change it. The
  // generation is read before anything else, so a write it missed bumps it past this value.
  const uint64_t generation = dispatch_gen_.load();
  const std::string& key = EmptyPollKey(worker_id, project);
  if (KnownEmpty(key, generation)) return std::optional<Task>();
  // A poll that finds nothing decides nothing, so it looks without the dispatch lock: an idle
  // fleet's polls then neither queue behind each other nor hold up the claims that find work.
  // Only a look that finds a task takes the lock, and claims it there (looking again first when
  // something may have changed since).
  auto found = FindOrClaim(worker_id, project, key, generation, false);
  if (!found || !*found) return found;
  // Only read (never written) unless a test set it: concurrent claims do not race on it.
  if (between_look_and_claim_for_test_) std::exchange(between_look_and_claim_for_test_, nullptr)();
  std::lock_guard lock(claim_mu_);
  // Nothing that could give this worker another task was written since the look began (the
  // generation is as it was; other claims only take tasks away), so the task it found is still
  // the first it may take, if still queued: it is claimed without a second look. Frontier work
  // looks again, for its gate can close without a new generation (a policy or budget added).
  if (dispatch_gen_.load() == generation && !Contains((*found)->required_caps, kCapFrontier)) {
    auto claimed = ClaimQueued(worker_id, (*found)->id);
    if (!claimed || *claimed) return claimed;
  }
  return FindOrClaim(worker_id, project, key, generation, true);
}

Result<std::optional<Task>> Store::ClaimQueued(std::string_view worker_id,
                                               std::string_view task_id) {
  // Claims only a row still queued, and reads it back in the same statement; the claim and its
  // event commit together, so a claim that answers an error leaves the task queued.
  std::optional<Task> task;
  auto claimed = db_->Transaction([&]() -> Status {
    auto st = db_->Query(kClaimSql, {worker_id, unixNow(), task_id}, [&](Row& r) -> Status {
      task.emplace();
      return scanTask(r, *task);
    });
    if (!st) {
      return fail(task ? wrap("load claimed task " + fmt::quote(task_id), st.error())
                       : wrap("claim task " + fmt::quote(task_id), st.error()));
    }
    if (!task) return {};
    return AppendEvent("task.assigned", task_id, worker_id, "");
  });
  if (!claimed) return fail(claimed.error());
  return task;
}

Result<std::optional<Task>> Store::FindOrClaim(std::string_view worker_id, std::string_view project,
                                               const std::string& key, uint64_t generation,
                                               bool claim) {
  StrList caps;
  auto st = db_->QueryOne("SELECT capabilities FROM workers WHERE id = ?", {worker_id},
                          [&](Row& r) { return ScanStrList(r, 0, caps); });
  if (!st) return fail(wrap("load worker " + fmt::quote(worker_id), st.error()));
  auto mode = FrontierMode();
  if (!mode) return fail(wrap("frontier mode", mode.error()));
  Dispatch dispatch(*this, std::move(caps), std::move(*mode));

  // The streams this worker may take from: every capability list it offers all of (a list that
  // does not decode is kept, so that reaching its task fails the call as before), frontier lists
  // only where the gate is open, held parents only where no reactor runs.
  std::vector<Stream> streams;
  std::vector<std::pair<int64_t, bool>> sets;  // (id, frontier)
  st = db_->Query("SELECT id, caps FROM cap_sets", {}, [&](Row& r) -> Status {
    StrList required;
    if (!DecodeStrList(ColText(r, 1), required)) {
      sets.emplace_back(ColInt(r, 0), false);
    } else if (OffersAll(dispatch.Caps(), required)) {
      sets.emplace_back(ColInt(r, 0), Contains(required, kCapFrontier));
    }
    return {};
  });
  if (!st) return fail(wrap("select queued tasks", st.error()));
  std::vector<int64_t> holds = {0};
  if (!ReactorDriven()) holds.push_back(1);
  for (int64_t hold : holds) {
    for (const auto& [set, frontier] : sets) {
      if (!frontier) {
        Stream& s = streams.emplace_back();
        s.hold = hold;
        s.caps_set = set;
        if (!project.empty()) s.project = std::string(project);
        continue;
      }
      if (dispatch.Mode() == "off") continue;
      std::vector<std::string> projects;
      if (!project.empty()) {
        projects.emplace_back(project);
      } else {
        auto ready = ReadyProjects(*db_, hold, set);
        if (!ready) return fail(wrap("select queued tasks", ready.error()));
        projects = std::move(*ready);
      }
      for (std::string& p : projects) {
        if (!dispatch.FrontierAllowed(p)) continue;
        Stream& s = streams.emplace_back();
        s.hold = hold;
        s.caps_set = set;
        s.project = std::move(p);
      }
    }
  }

  while (true) {
    // Every head is read to the end and released before any per-candidate statement runs.
    Stream* first = nullptr;
    for (Stream& s : streams) {
      auto head = Head(*db_, s);
      if (!head) return fail(wrap("select queued tasks", head.error()));
      if (*head && (!first || Before(**head, first->page[first->next]))) first = &s;
    }
    if (!first) {
      EmptyPollShard& shard = EmptyPollsFor(key);
      std::lock_guard memo(shard.mu);
      if (shard.polls.size() >= kMaxEmptyPolls / kEmptyPollShards) shard.polls.clear();
      shard.polls[key] = EmptyPoll{generation, MonthNow(), dispatch.Mode()};
      return std::optional<Task>();
    }
    const Candidate c = first->page[first->next++];
    auto ok = dispatch.Eligible(c);
    if (!ok) return fail(ok.error());
    if (!*ok) continue;
    if (!claim) {
      // Found one: the caller claims it under the lock. Its id and needs say which, and whether
      // its gate must be looked at again.
      Task found;
      found.id = c.id;
      if (auto st = DecodeStrList(c.required, found.required_caps); !st) {
        return fail(wrap("scan candidate", st.error()));
      }
      return std::optional<Task>(std::move(found));
    }
    auto task = ClaimQueued(worker_id, c.id);
    if (!task) return task;
    // No row changed: an operation outside the dispatch lock took or changed the task.
    if (!*task) continue;
    return task;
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
