// Pipeline rows: the stage state of pipeline parents, and landing an approved one.
#include <string>
#include <vector>

#include "base/fmt.h"
#include "store/columns.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// Column order is what scanPipeline's indexes read: parent_task is 0 and subtasks is 9, so a
// column added or moved here must be matched there.
constexpr std::string_view kPipelineColumns =
    "parent_task, template, draft_task, review_task, attempts, status, updated, review_stage, "
    "continuations, subtasks";

// Fills a Pipeline from a row selected with kPipelineColumns. Only the subtasks list (column 9) is
// checked for a scan failure here, and that failure is passed back as the result.
Result<Pipeline> scanPipeline(Row& r) {
  Pipeline p;
  p.parent_task = ColText(r, 0);
  p.template_name = ColText(r, 1);
  p.draft_task = ColText(r, 2);
  p.review_task = ColText(r, 3);
  p.attempts = ColInt(r, 4);
  p.status = ColText(r, 5);
  p.updated = ColInt(r, 6);
  p.review_stage = ColInt(r, 7);
  p.continuations = ColInt(r, 8);
  auto st = ScanStrList(r, 9, p.subtasks);
  if (!st) return fail(st.error());
  return p;
}

// The where text is pasted into the statement as it is. Callers pass fixed text with ?
// placeholders, and the values are bound separately.
std::string SelectWhere(std::string_view where) {
  return "SELECT " + std::string(kPipelineColumns) + " FROM pipelines WHERE " + std::string(where);
}

// Marks a row change that touched nothing as not-found behind the operation's message.
Status ChangedOne(const Result<ExecResult>& res, std::string_view what, std::string_view parent) {
  // A failed statement is wrapped under `what`. A statement that changed no rows becomes a
  // not-found naming the quoted parent. For example, SetPipelineStatus("x", ...) with no row for x
  // gives not-found under `set pipeline status for "x"`.
  if (!res) return fail(wrap(what, res.error()));
  if (res->changes == 0)
    return fail(wrap(std::string(what) + " for " + fmt::quote(parent), ErrNotFound()));
  return {};
}

// Binds `key` to the where text's single placeholder. A not-found is replaced by a fresh
// ErrNotFound under `prefix`, so callers can still test is_not_found. Any other error is wrapped
// under the same prefix.
Result<Pipeline> ReadOnePipeline(Db& db, std::string_view where, std::string_view key,
                                 std::string_view prefix) {
  Pipeline out;
  auto st = db.QueryOne(SelectWhere(where), {key}, [&](Row& r) -> Status {
    auto p = scanPipeline(r);
    if (!p) return fail(p.error());
    out = std::move(*p);
    return {};
  });
  if (!st) {
    if (st.error().is_not_found()) return fail(wrap(prefix, ErrNotFound()));
    return fail(wrap(prefix, st.error()));
  }
  return out;
}

// scan_failed tells a row that would not scan (already wrapped as "scan pipeline") from a failed
// query, so the first is not wrapped a second time. No matching rows gives an empty vector.
Result<std::vector<Pipeline>> ListPipelines(Db& db, std::string_view state,
                                            std::string_view prefix) {
  std::vector<Pipeline> out;
  bool scan_failed = false;
  auto st = db.Query(SelectWhere("status = ?"), {state}, [&](Row& r) -> Status {
    auto p = scanPipeline(r);
    if (!p) {
      scan_failed = true;
      return fail(wrap("scan pipeline", p.error()));
    }
    out.push_back(std::move(*p));
    return {};
  });
  if (!st) return fail(scan_failed ? st.error() : wrap(prefix, st.error()));
  return out;
}

// Sets draft_task or review_task.
Status setPipelineField(Db& db, std::string_view parent, std::string_view column,
                        std::string_view value) {
  // Only the two fixed column names reach the statement text, never outside input.
  if (column != "draft_task" && column != "review_task") {
    // Any other name is refused before any statement is built or run.
    return fail(Errc::other, "set pipeline: unknown column " + std::string(column));
  }
  std::string sql =
      "UPDATE pipelines SET " + std::string(column) + " = ?, updated = ? WHERE parent_task = ?";
  return ChangedOne(db.Exec(sql, {value, unixNow(), parent}), "set pipeline " + std::string(column),
                    parent);
}

}  // namespace

// INSERT OR IGNORE leaves an existing row for the parent untouched and still succeeds. A second
// start neither resets the row nor reports an error.
Status Store::StartPipeline(std::string_view parent, std::string_view template_name) {
  auto res = db_->Exec(
      "INSERT OR IGNORE INTO pipelines (parent_task, template, status, updated) "
      "VALUES (?, ?, ?, ?)",
      {parent, template_name, kPipelineActive, unixNow()});
  if (!res) return fail(wrap("start pipeline", res.error()));
  return {};
}

// Answers nullopt when nothing was started, else the first stage's task id. Blocking the parent,
// adding its row, creating the stage and linking it all run inside one transaction.
Result<std::optional<std::string>> Store::TakeUpPipeline(std::string_view parent,
                                                         std::string_view template_name,
                                                         Task first_stage) {
  std::optional<std::string> stage_id;
  auto st = db_->Transaction([&]() -> Status {
    // A parent that a worker claimed meanwhile runs as a plain task, and one that has a row was
    // taken up before: either way nothing starts.
    auto blocked = db_->Exec(
        "UPDATE tasks SET status = ?, updated = ? WHERE id = ? AND status = ? "
        "AND NOT EXISTS (SELECT 1 FROM pipelines WHERE parent_task = ?)",
        {kTaskBlocked, unixNow(), parent, kTaskQueued, parent});
    if (!blocked) return fail(wrap("set task status", blocked.error()));
    // Zero changes means the parent is missing, is no longer queued, or already has a pipeline
    // row. This is success with no stage id, not an error.
    if (blocked->changes == 0) return {};
    auto row = db_->Exec(
        "INSERT INTO pipelines (parent_task, template, status, updated) VALUES (?, ?, ?, ?)",
        {parent, template_name, kPipelineActive, unixNow()});
    if (!row) return fail(wrap("start pipeline", row.error()));
    auto id = CreateTask(std::move(first_stage));
    if (!id) return fail(wrap("create first stage", id.error()));
    // This must follow the INSERT above: run before the row exists, ChangedOne would answer
    // not-found.
    if (auto set = SetDraftTask(parent, *id); !set) return set;
    stage_id = std::move(*id);
    return {};
  });
  if (!st) return fail(st.error());
  return stage_id;
}

Result<Pipeline> Store::PipelineFor(std::string_view parent) {
  return ReadOnePipeline(*db_, "parent_task = ?", parent, "pipeline for " + fmt::quote(parent));
}

// Nothing in this query keeps review_task unique, so LIMIT 1 takes one matching row, with no order
// given.
Result<Pipeline> Store::PipelineByReviewTask(std::string_view review_task) {
  return ReadOnePipeline(*db_, "review_task = ? LIMIT 1", review_task,
                         "pipeline by review task " + fmt::quote(review_task));
}

// Returns every row in `state`, or an empty list when none is in it.
Result<std::vector<Pipeline>> Store::PipelinesByStatus(std::string_view state) {
  return ListPipelines(*db_, state, "pipelines by status " + fmt::quote(state));
}

Result<std::vector<Pipeline>> Store::ActivePipelines() {
  return ListPipelines(*db_, kPipelineActive, "active pipelines");
}

// Goes through setPipelineField, whose fixed column names are the only text that reaches the
// statement.
Status Store::SetDraftTask(std::string_view parent, std::string_view task_id) {
  return setPipelineField(*db_, parent, "draft_task", task_id);
}

Status Store::SetReviewTask(std::string_view parent, std::string_view task_id) {
  return setPipelineField(*db_, parent, "review_task", task_id);
}

// Stores the index as given. A parent with no row gives not-found.
Status Store::SetReviewStage(std::string_view parent, int64_t index) {
  return ChangedOne(
      db_->Exec("UPDATE pipelines SET review_stage = ?, updated = ? WHERE parent_task = ?",
                {index, unixNow(), parent}),
      "set pipeline review_stage", parent);
}

Status Store::SetPipelineStatus(std::string_view parent, std::string_view state) {
  return ChangedOne(db_->Exec("UPDATE pipelines SET status = ?, updated = ? WHERE parent_task = ?",
                              {state, unixNow(), parent}),
                    "set pipeline status", parent);
}

// The count is raised inside the UPDATE itself, so no earlier read of the old value is needed.
Status Store::IncrementAttempts(std::string_view parent) {
  return ChangedOne(
      db_->Exec("UPDATE pipelines SET attempts = attempts + 1, updated = ? WHERE parent_task = ?",
                {unixNow(), parent}),
      "increment pipeline attempts", parent);
}

Status Store::IncrementContinuations(std::string_view parent) {
  return ChangedOne(db_->Exec("UPDATE pipelines SET continuations = continuations + 1, "
                              "updated = ? WHERE parent_task = ?",
                              {unixNow(), parent}),
                    "increment pipeline continuations", parent);
}

// A list that cannot be encoded fails before any write.
Status Store::SetSubtasks(std::string_view parent, const StrList& subtasks) {
  auto text = StrListValue(subtasks);
  if (!text) return fail(wrap("set pipeline subtasks", text.error()));
  return ChangedOne(
      db_->Exec("UPDATE pipelines SET subtasks = ?, updated = ? WHERE parent_task = ?",
                {*text, unixNow(), parent}),
      "set pipeline subtasks", parent);
}

// Answers the draft task's result_ref, which is what the parent is completed with.
Result<std::string> Store::LandPipeline(std::string_view parent) {
  std::string result;
  // One transaction: a land that answers an error leaves the parent unfinished, so landing again
  // does not complete it twice.
  auto st = db_->Transaction([&]() -> Status {
    auto p = PipelineFor(parent);
    if (!p) return fail(p.error());
    // A pipeline in any other status, such as one still active, gives a conflict and changes
    // nothing.
    if (p->status != kPipelineApproved) {
      return fail(Errc::conflict, "pipeline for " + fmt::quote(parent) + " is " +
                                      fmt::quote(p->status) + ", not approved — nothing to land");
    }
    // A missing or unreadable draft task does not stop the land; the result is then empty.
    if (!p->draft_task.empty()) {
      // A failed lookup is ignored on purpose: the result stays empty and the land goes on.
      auto draft = GetTask(p->draft_task);
      if (draft) result = draft->result_ref;
    }
    return FinishPipeline(parent, result);
  });
  if (!st) return fail(st.error());
  return result;
}

// ---- the reactor's moves ----

Result<std::string> Store::ContinueDraft(std::string_view parent, Task continuation) {
  std::string id;
  auto st = db_->Transaction([&]() -> Status {
    auto created = CreateTask(std::move(continuation));
    if (!created) {
      return fail(wrap("create continuation for " + fmt::quote(parent), created.error()));
    }
    id = std::move(*created);
    if (auto s = IncrementContinuations(parent); !s) return s;
    return SetDraftTask(parent, id);
  });
  if (!st) return fail(st.error());
  return id;
}

// The stored list is `recorded` plus the new id, written over whatever the row held. It is not
// read back from the row first. For example, recorded [a, b] gives [a, b, new]. `shared` changes
// only the error text.
Result<std::string> Store::AddSubtask(std::string_view parent, Task subtask,
                                      const StrList& recorded, bool shared) {
  std::string id;
  auto st = db_->Transaction([&]() -> Status {
    auto created = CreateTask(std::move(subtask));
    if (!created) {
      return fail(wrap(std::string(shared ? "create shared subtask for " : "create subtask for ") +
                           fmt::quote(parent),
                       created.error()));
    }
    id = std::move(*created);
    // Starts from StrList::Empty() and copies the caller's list in, leaving `recorded` itself
    // untouched.
    auto ids = StrList::Empty();
    ids.assign(recorded.begin(), recorded.end());
    ids.push_back(id);
    return SetSubtasks(parent, ids);
  });
  if (!st) return fail(st.error());
  return id;
}

Result<std::string> Store::StartReview(std::string_view parent, Task review) {
  std::string id;
  auto st = db_->Transaction([&]() -> Status {
    auto created = CreateTask(std::move(review));
    if (!created) return fail(wrap("create review for " + fmt::quote(parent), created.error()));
    id = std::move(*created);
    return SetReviewTask(parent, id);
  });
  if (!st) return fail(st.error());
  return id;
}

// The draft points at last_part before the review is linked, and both changes are made in the same
// transaction.
Result<std::string> Store::StartSharedReview(std::string_view parent, std::string_view last_part,
                                             Task review) {
  std::string id;
  auto st = db_->Transaction([&]() -> Status {
    auto created = CreateTask(std::move(review));
    if (!created) {
      return fail(wrap("create shared review for " + fmt::quote(parent), created.error()));
    }
    id = std::move(*created);
    if (auto s = SetDraftTask(parent, last_part); !s) return s;
    return SetReviewTask(parent, id);
  });
  if (!st) return fail(st.error());
  return id;
}

// Clearing the review task to "" leaves the new stage with no review until StartReview sets one.
Status Store::NextReviewStage(std::string_view parent, int64_t index) {
  return db_->Transaction([&]() -> Status {
    if (auto s = SetReviewStage(parent, index); !s) return s;
    return SetReviewTask(parent, "");
  });
}

Result<std::string> Store::RerunFirstStage(std::string_view parent, Task first_stage) {
  std::string id;
  auto st = db_->Transaction([&]() -> Status {
    // The count is raised before any task is created, so a parent with no row fails with not-found
    // before a task is added.
    if (auto s = IncrementAttempts(parent); !s) return s;
    auto created = CreateTask(std::move(first_stage));
    if (!created) {
      return fail(wrap("re-run first stage for " + fmt::quote(parent), created.error()));
    }
    id = std::move(*created);
    if (auto s = SetDraftTask(parent, id); !s) return s;
    // Review task and stage are reset too, so the rerun starts from stage 0 with no review.
    if (auto s = SetReviewTask(parent, ""); !s) return s;
    return SetReviewStage(parent, 0);
  });
  if (!st) return fail(st.error());
  return id;
}

// The refs are stored before the part is queued, and both steps sit in one transaction.
Status Store::ReadyPart(std::string_view part, const StrList& context_refs) {
  return db_->Transaction([&]() -> Status {
    if (auto s = SetTaskContextRefs(part, context_refs); !s) return s;
    return SetTaskStatus(part, kTaskQueued);
  });
}

// A failure to complete the task is wrapped with the quoted parent, and the status is then left as
// it was.
Status Store::FinishPipeline(std::string_view parent, std::string_view result) {
  return db_->Transaction([&]() -> Status {
    if (auto s = CompleteTask(parent, result); !s) {
      return fail(wrap("complete parent " + fmt::quote(parent), s.error()));
    }
    return SetPipelineStatus(parent, kPipelineDone);
  });
}

// The same as FinishPipeline, but it fails the parent task with `reason` and marks the row failed.
Status Store::FailPipeline(std::string_view parent, std::string_view reason) {
  return db_->Transaction([&]() -> Status {
    if (auto s = FailTask(parent, reason); !s) {
      return fail(wrap("fail parent " + fmt::quote(parent), s.error()));
    }
    return SetPipelineStatus(parent, kPipelineFailed);
  });
}

}  // namespace ludra::store
