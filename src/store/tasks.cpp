// Task records: creation, reading, listing and the changes outside dispatch.
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/fmt.h"
#include "records/pipeline.h"
#include "store/columns.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/task_rows.h"

namespace ludra::store {

namespace {

// Reads every task a statement selects (kTaskSelect's columns), in its order.
Result<json::List<Task>> ReadTasks(Db& db, const std::string& sql, const ParamList& args) {
  json::List<Task> out;
  bool scan_failed = false;
  auto st = db.Query(sql, args, [&](Row& r) -> Status {
    Task t;
    if (auto s = scanTask(r, t); !s) {
      scan_failed = true;
      return fail(wrap("scan task", s.error()));
    }
    out.push_back(std::move(t));
    return {};
  });
  if (!st) return fail(scan_failed ? st.error() : wrap("list tasks", st.error()));
  return out;
}

// The select of the tasks the filter matches, without order, its values appended to args. The
// shape depends only on which filters are set; every value is bound. With rowid, the rowid is
// read after kTaskSelect's columns.
std::string ListTasksFilterSql(const TaskFilter& f, ParamList& args, bool rowid = false) {
  std::string sql(kTaskSelect);
  if (rowid) sql.insert(sql.rfind(" FROM tasks"), ", rowid");
  const char* joiner = " WHERE ";
  auto add = [&](std::string_view column_test, const std::string& value) {
    if (value.empty()) return;
    sql.append(joiner).append(column_test);
    args.emplace_back(value);
    joiner = " AND ";
  };
  add("status = ?", f.status);
  add("assigned_worker = ?", f.worker);
  add("project = ?", f.project);
  return sql;
}

// ListTasks' statement for the filter, its values appended to args.
std::string ListTasksSql(const TaskFilter& f, ParamList& args) {
  return ListTasksFilterSql(f, args) + " ORDER BY priority, created";
}

}  // namespace

const std::string& PipelineTemplatesSql() {
  static const std::string sql = [] {
    std::string list;
    for (std::string_view name : kPipelineTemplates) {
      list += (list.empty() ? "(" : ", ") + SqlText(name);
    }
    return list + ")";
  }();
  return sql;
}

const std::string& QueuedPipelineParentsSql() {
  // The partial index holds only tasks that name a pipeline, so the read touches the few queued
  // parents, never the plain tasks of a long queue; left to itself SQLite would walk the dispatch
  // index to save the sort. The term "pipeline != ''" repeats the index's condition, which the
  // template list alone does not prove to the planner.
  static const std::string sql = std::string(kTaskSelect) +
                                 " INDEXED BY idx_tasks_pipeline_parents WHERE pipeline != '' "
                                 "AND status = " +
                                 SqlText(kTaskQueued) + " AND pipeline IN " +
                                 PipelineTemplatesSql() + " ORDER BY priority, created";
  return sql;
}

Status scanTask(Row& r, Task& t) {
  ColTextInto(r, 0, t.id);
  ColTextInto(r, 1, t.brief);
  ColTextInto(r, 2, t.type);
  t.priority = ColInt(r, 3);
  if (auto st = ScanStrList(r, 4, t.required_caps); !st) return st;
  ColTextInto(r, 5, t.pipeline);
  ColTextInto(r, 6, t.status);
  ColTextInto(r, 7, t.assigned_worker);
  if (auto st = ScanStrList(r, 8, t.deps); !st) return st;
  if (auto st = ScanStrList(r, 9, t.context_refs); !st) return st;
  ColTextInto(r, 10, t.result_ref);
  t.created = ColInt(r, 11);
  t.updated = ColInt(r, 12);
  ColTextInto(r, 13, t.project);
  return {};
}

Result<std::string> Store::CreateTask(Task t) {
  if (t.id.empty()) t.id = genID();
  if (t.status.empty()) t.status = kTaskQueued;
  if (t.project.empty()) t.project = "default";
  if (Contains(t.required_caps, kCapFrontier)) {
    auto local = LocalOnly(t.project);
    // A policy that cannot be read refuses the work rather than send it to the frontier tier.
    if (!local)
      return fail(wrap("create task: check policy of " + fmt::quote(t.project), local.error()));
    if (*local) {
      return fail(Errc::other, "project " + fmt::quote(t.project) +
                                   " is local-only: frontier-cost work is not permitted");
    }
  }
  t.created = t.updated = unixNow();
  auto caps = StrListValue(t.required_caps);
  auto deps = StrListValue(t.deps);
  auto refs = StrListValue(t.context_refs);
  for (auto* v : {&caps, &deps, &refs}) {
    if (!*v) return fail(wrap("create task", v->error()));
  }
  // The row and its event stand or fall together: a create that answers an error stores nothing,
  // so a retry cannot leave a duplicate behind.
  // The row is written with its dispatch columns, so that the insert trigger has nothing to
  // update: an update would write the whole row, brief and all, a second time.
  static const std::string kInsertSql =
      "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, "
      "assigned_worker, deps, context_refs, result_ref, created, updated, project, caps_set, "
      "deps_pending, parent_hold) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, " +
      DispatchValuesSql("?1", "?5", "?9", "?6") + ")";
  static const std::string kCapSetSql = DispatchCapSetAddSql("?");
  static const std::string kDepsSql = DispatchDepsFillSql("?1", "?2");
  auto st = db_->Transaction([&]() -> Status {
    if (auto r = db_->Exec(kCapSetSql, {*caps}); !r) return fail(wrap("create task", r.error()));
    if (auto r = db_->Exec(kDepsSql, {t.id, *deps}); !r)
      return fail(wrap("create task", r.error()));
    auto r = db_->Exec(kInsertSql, {t.id, t.brief, t.type, t.priority, *caps, t.pipeline, t.status,
                                    t.assigned_worker, *deps, *refs, t.result_ref, t.created,
                                    t.updated, t.project});
    if (!r) return fail(wrap("create task", r.error()));
    return AppendEvent("task.created", t.id, "", t.type);
  });
  if (!st) return fail(st.error());
  return t.id;
}

Result<Task> Store::GetTask(std::string_view id) {
  Task t;
  auto st = db_->QueryOne(std::string(kTaskSelect) + " WHERE id = ?", {id},
                          [&](Row& r) { return scanTask(r, t); });
  if (!st) return fail(wrap("get task " + fmt::quote(id), st.error()));
  return t;
}

Result<json::List<Task>> Store::QueuedPipelineParents() {
  return ReadTasks(*db_, QueuedPipelineParentsSql(), {});
}

Result<json::List<Task>> Store::ListTasks(const TaskFilter& f) {
  ParamList args;
  std::string sql = ListTasksSql(f, args);
  return ReadTasks(*db_, sql, args);
}

Status Store::ForEachTaskPage(const TaskFilter& f, size_t page_size, size_t page_bytes,
                              const std::function<Status(std::span<Task>)>& on_page) {
  // Each page is its own short read, taken up after the last row of the page before in the
  // listing's order (priority, created, then rowid, which the index holds too), so that no read
  // stays open while the caller deals with a page: a reader that stalls (a client that does not
  // read) would otherwise keep every checkpoint from resetting the write-ahead log. Rows present
  // throughout come once each and in order, whatever others write meanwhile.
  page_size = std::max<size_t>(page_size, 1);
  ParamList filter_args;
  std::string filtered = ListTasksFilterSql(f, filter_args, true);
  const std::string first_sql = filtered + " ORDER BY priority, created, rowid LIMIT ?";
  const std::string next_sql =
      filtered + (filter_args.empty() ? " WHERE " : " AND ") +
      "(priority, created, rowid) > (?, ?, ?) ORDER BY priority, created, rowid LIMIT ?";
  // The page's records are read into again for the next page, so their texts keep their buffers;
  // a large one's are let go, or the page would keep every large text it ever held.
  std::vector<Task> page(page_size);
  auto let_go_large = [&](size_t used) {
    for (size_t i = 0; i < used; ++i) {
      if (records::TextBytes(page[i]) > page_bytes / 4) page[i] = Task{};
    }
  };
  struct Key {
    int64_t priority = 0;
    int64_t created = 0;
    int64_t rowid = 0;
  };
  std::optional<Key> after;
  for (;;) {
    ParamList args = filter_args;
    if (after) {
      args.emplace_back(after->priority);
      args.emplace_back(after->created);
      args.emplace_back(after->rowid);
    }
    args.emplace_back(static_cast<int64_t>(page_size));
    size_t used = 0;
    size_t bytes = 0;
    Key last;
    bool scan_failed = false;
    bool full = false;  // the page's bytes are reached: the read stops there
    auto st = db_->QuerySnapshot(after ? next_sql : first_sql, args, [&](Row& r) -> Status {
      if (auto s = scanTask(r, page[used]); !s) {
        scan_failed = true;
        return fail(wrap("scan task", s.error()));
      }
      last = Key{page[used].priority, page[used].created, ColInt(r, 14)};
      bytes += records::TextBytes(page[used]);
      ++used;
      if (bytes < page_bytes) return {};
      full = true;
      return fail(Errc::other, "page full");
    });
    if (!st && !full) return fail(scan_failed ? st.error() : wrap("list tasks", st.error()));
    if (used > 0) {
      Status sent = on_page(std::span<Task>(page.data(), used));
      let_go_large(used);
      if (!sent) return sent;
    }
    if (used < page_size && !full) return {};
    after = last;
  }
}

Result<std::map<std::string, int64_t, std::less<>>> Store::CountTasksByStatus() {
  std::map<std::string, int64_t, std::less<>> counts;
  // Answered from the (status, ...) dispatch index alone.
  auto st = db_->QuerySnapshot("SELECT status, COUNT(*) FROM tasks GROUP BY status", {},
                               [&](Row& r) -> Status {
                                 counts[r.getColumn(0).getString()] = r.getColumn(1).getInt64();
                                 return {};
                               });
  if (!st) return fail(wrap("count tasks", st.error()));
  return counts;
}

namespace {

// Sets a task's final status and result, and records the event, unless the task already has both:
// a runner sends its report again when the answer to the first was lost. A report that names its
// worker counts only while that worker holds the claim, checked in the same statement that writes
// it; the same report again from that worker is still taken, anything else is a conflict.
Status FinishTask(Db& db, std::string_view op, std::string_view status, std::string_view id,
                  std::string_view result, std::string_view worker,
                  const std::function<Status()>& append_event) {
  auto r = worker.empty()
               ? db.Exec(
                     "UPDATE tasks SET status = ?, result_ref = ?, updated = ? WHERE id = ? AND "
                     "(status IS NOT ? OR result_ref IS NOT ?)",
                     {status, result, unixNow(), id, status, result})
               : db.Exec(
                     "UPDATE tasks SET status = ?, result_ref = ?, updated = ? WHERE id = ? AND "
                     "status = ? AND assigned_worker = ?",
                     {status, result, unixNow(), id, kTaskClaimed, worker});
  if (!r) return fail(wrap(op, r.error()));
  if (r->changes > 0) return append_event();
  struct Now {
    std::string status, result, worker;
  };
  std::optional<Now> now;
  auto st = db.Query("SELECT status, result_ref, assigned_worker FROM tasks WHERE id = ?", {id},
                     [&](Row& row) {
                       now = Now{ColText(row, 0), ColText(row, 1), ColText(row, 2)};
                       return Status{};
                     });
  if (!st) return fail(wrap(op, st.error()));
  if (!now) return fail(wrap(std::string(op) + " " + fmt::quote(id), ErrNotFound()));
  if (worker.empty() || (now->status == status && now->result == result && now->worker == worker)) {
    return {};
  }
  std::string held = now->status == kTaskClaimed ? std::string("claimed by another worker")
                                                 : "no longer claimed (" + now->status + ")";
  return fail(Errc::conflict, std::string(op) + " " + fmt::quote(id) + ": worker " +
                                  fmt::quote(worker) + " does not hold it: " + held);
}

}  // namespace

Status Store::CompleteTask(std::string_view id, std::string_view result_ref,
                           std::string_view worker) {
  return db_->Transaction([&]() -> Status {
    return FinishTask(*db_, "complete task", kTaskDone, id, result_ref, worker,
                      [&] { return AppendEvent("task.completed", id, "", result_ref); });
  });
}

namespace {

// A task as a person's board sees it: whose it is, and whether a pipeline has it.
struct PlainLook {
  std::string assigned_worker;
  bool pipeline = false;  // a pipeline's parent, or a stage or part a pipeline row names
};

// The task's PlainLook, read in the caller's transaction; not-found when there is no such task.
Result<PlainLook> LookAtPlainTask(Db& db, std::string_view op, std::string_view id) {
  std::optional<PlainLook> t;
  // Parts are ids in a JSON list: the cheap text test first, the exact one only on a hit.
  auto st = db.Query(
      "SELECT t.pipeline, t.assigned_worker, EXISTS (SELECT 1 FROM pipelines p WHERE "
      "p.parent_task = t.id OR p.draft_task = t.id OR p.review_task = t.id OR "
      "(instr(p.subtasks, json_quote(t.id)) > 0 AND "
      "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(p.subtasks) THEN p.subtasks "
      "ELSE '[]' END) WHERE value = t.id))) "
      "FROM tasks t WHERE t.id = ?",
      {id}, [&](Row& r) -> Status {
        t = PlainLook{ColText(r, 1),
                      ColInt(r, 2) != 0 || records::IsPipelineTemplate(ColText(r, 0))};
        return {};
      });
  if (!st) return fail(wrap(op, st.error()));
  if (!t) return fail(wrap(std::string(op) + " " + fmt::quote(id), ErrNotFound()));
  return *t;
}

}  // namespace

Status Store::CompletePlainTask(std::string_view id, std::string_view result_ref,
                                std::string_view worker, std::string_view assigned) {
  return db_->Transaction([&]() -> Status {
    auto t = LookAtPlainTask(*db_, "complete task", id);
    if (!t) return fail(t.error());
    if (t->pipeline) {
      return fail(Errc::forbidden,
                  "forbidden: a pipeline's tasks are finished by its runners or an administrator");
    }
    if (t->assigned_worker != assigned) {
      return fail(Errc::forbidden,
                  "forbidden: the task is no longer claimed by " + fmt::quote(assigned));
    }
    return FinishTask(*db_, "complete task", kTaskDone, id, result_ref, worker,
                      [&] { return AppendEvent("task.completed", id, "", result_ref); });
  });
}

Status Store::FailTask(std::string_view id, std::string_view reason, std::string_view worker) {
  return db_->Transaction([&]() -> Status {
    return FinishTask(*db_, "fail task", kTaskFailed, id, reason, worker,
                      [&] { return AppendEvent("task.failed", id, "", reason); });
  });
}

Status Store::ClaimTaskAs(std::string_view id, std::string_view worker, bool plain_only) {
  return db_->Transaction([&]() -> Status {
    if (plain_only) {
      auto t = LookAtPlainTask(*db_, "claim task", id);
      if (!t) return fail(t.error());
      if (t->pipeline) {
        return fail(Errc::forbidden, "forbidden: a pipeline's tasks are claimed by its runners");
      }
    }
    auto r = db_->Exec(
        "UPDATE tasks SET status = ?, assigned_worker = ?, updated = ? WHERE id = ? AND status = ?",
        {kTaskClaimed, worker, unixNow(), id, kTaskQueued});
    if (!r) return fail(wrap("claim task", r.error()));
    if (r->changes == 0) return fail(wrap("claim task " + fmt::quote(id), ErrNotFound()));
    return AppendEvent("task.claimed", id, worker, "");
  });
}

Status Store::RequeueClaimsOf(std::string_view name) {
  if (name.empty()) return {};
  return db_->Transaction([&]() -> Status {
    std::vector<std::string> ids;
    auto st = db_->Query("SELECT id FROM tasks WHERE status = ? AND assigned_worker = ?",
                         {kTaskClaimed, name}, [&](Row& r) -> Status {
                           ids.push_back(ColText(r, 0));
                           return {};
                         });
    if (!st) return fail(wrap("requeue claims", st.error()));
    for (const std::string& id : ids) {
      auto r =
          db_->Exec("UPDATE tasks SET status = ?, assigned_worker = '', updated = ? WHERE id = ?",
                    {kTaskQueued, unixNow(), id});
      if (!r) return fail(wrap("requeue claims", r.error()));
      if (auto ev = AppendEvent("task.released", id, name, ""); !ev) return ev;
    }
    return {};
  });
}

Status Store::SetTaskContextRefs(std::string_view id, const StrList& refs) {
  auto v = StrListValue(refs);
  if (!v) return fail(wrap("set task context_refs", v.error()));
  auto r =
      db_->Exec("UPDATE tasks SET context_refs = ?, updated = ? WHERE id = ?", {*v, unixNow(), id});
  if (!r) return fail(wrap("set task context_refs", r.error()));
  if (r->changes == 0) {
    return fail(wrap("set task context_refs for " + fmt::quote(id), ErrNotFound()));
  }
  return {};
}

Status Store::UpdateTaskProject(std::string_view id, std::string_view project) {
  auto r =
      db_->Exec("UPDATE tasks SET project = ?, updated = ? WHERE id = ?", {project, unixNow(), id});
  if (!r) return fail(wrap("update task project", r.error()));
  if (r->changes == 0) {
    return fail(wrap("update task " + fmt::quote(id) + " project", ErrNotFound()));
  }
  return {};
}

Status Store::SetTaskStatus(std::string_view id, std::string_view status) {
  auto r =
      db_->Exec("UPDATE tasks SET status = ?, updated = ? WHERE id = ?", {status, unixNow(), id});
  if (!r) return fail(wrap("set task status", r.error()));
  if (r->changes == 0) return fail(wrap("set task status for " + fmt::quote(id), ErrNotFound()));
  return {};
}

}  // namespace ludra::store
