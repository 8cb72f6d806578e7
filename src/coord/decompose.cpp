// The reactor's plan passes: decomposing a finished plan into subtasks, and following the
// subtasks of "plan-execute" and the parts of "plan-execute-shared" to their end.
#include "base/fmt.h"
#include "base/log.h"
#include "coord/parse.h"
#include "coord/reactor.h"

namespace ludra::coord {

namespace {

Status FailWith(std::string_view prefix, const Error& cause) { return fail(wrap(prefix, cause)); }

records::StrList ListOf(std::string id) {
  records::StrList l{std::vector<std::string>{std::move(id)}};
  return l;
}

}  // namespace

// ---- pass 4: decomposition ----

Status Reactor::Decompositions(const Pipelines& active, std::set<std::string>& incomplete) {
  for (const records::Pipeline& p : active) {
    if (!isPlanExecute(p.template_name) || !p.review_task.empty()) continue;
    // No plan stage was recorded (its creation failed): there is nothing to decompose, and
    // reading an empty id would fail every tick for every pipeline.
    if (p.draft_task.empty()) continue;
    // Once every shared part has passed, the draft is the last part, not the plan.
    if (records::Contains(p.subtasks, p.draft_task)) continue;
    if (auto s = Decompose(p, incomplete); !s) return s;
  }
  return {};
}

Status Reactor::Decompose(const records::Pipeline& p, std::set<std::string>& incomplete) {
  auto plan = st_.GetTask(p.draft_task);
  if (!plan) return FailWith("get plan " + fmt::quote(p.draft_task), plan.error());
  if (plan->status != records::kTaskDone) return {};
  std::vector<std::string> texts = parseSubtasks(plan->result_ref);
  // Subtasks are recorded one by one as they are made, so a decomposition cut short by a failure
  // resumes after the last recorded one instead of making them all again.
  if (!p.subtasks.empty() && texts.size() <= p.subtasks.size()) return {};
  incomplete.insert(p.parent_task);
  auto parent = st_.GetTask(p.parent_task);
  if (!parent) return FailWith("get parent " + fmt::quote(p.parent_task), parent.error());
  if (texts.empty()) return FailParent(p, "decomposition: planner produced no usable subtasks");
  return CreateSubtasks(p, *parent, texts);
}

Status Reactor::CreateSubtasks(const records::Pipeline& p, const records::Task& parent,
                               const std::vector<std::string>& texts) {
  const bool shared = p.template_name == records::kPlanExecuteShared;
  auto ids = records::StrList::Empty();
  ids.assign(p.subtasks.begin(), p.subtasks.end());
  for (size_t i = ids.size(); i < texts.size(); ++i) {
    records::Task t;
    t.brief = texts[i];
    t.priority = parent.priority;
    t.context_refs = parent.context_refs;
    t.project = parent.project;
    if (shared) {
      // Parts run one after the other on one branch: only the first may start now.
      t.type = "execute";
      t.required_caps = execute_caps_;
      t.status = i == 0 ? records::kTaskQueued : records::kTaskBlocked;
    } else {
      // Each subtask is a change of its own, landed before the next one starts.
      t.type = "coding";
      t.pipeline = std::string(records::kExecuteReview);
      if (!ids.empty()) t.deps = ListOf(ids.back());
    }
    auto id = st_.AddSubtask(p.parent_task, std::move(t), ids, shared);
    if (!id) return fail(id.error());
    ids.push_back(*id);
  }
  log::line("decomposed pipeline " + p.parent_task + " (" + p.template_name + ") into " +
            std::to_string(ids.size()) + " subtasks: " + fmt::list(ids));
  return {};
}

// ---- pass 5: progress of "plan-execute" ----

Status Reactor::PlanProgress(const Pipelines& active, const std::set<std::string>& incomplete) {
  for (const records::Pipeline& p : active) {
    if (p.template_name != records::kPlanExecute || p.subtasks.empty()) continue;
    if (incomplete.contains(p.parent_task)) continue;
    if (auto s = CheckPlanSubtasks(p); !s) return s;
  }
  return {};
}

Status Reactor::CheckPlanSubtasks(const records::Pipeline& p) {
  bool any_failed = false;
  bool all_done = true;
  for (const std::string& id : p.subtasks) {
    auto sub = st_.GetTask(id);
    if (!sub) return FailWith("get subtask " + fmt::quote(id), sub.error());
    any_failed = any_failed || sub->status == records::kTaskFailed;
    all_done = all_done && sub->status == records::kTaskDone;
  }
  if (any_failed) return FailParent(p, "decomposition: a subtask failed");
  if (!all_done) return {};
  const std::string count = std::to_string(p.subtasks.size());
  auto finished =
      st_.FinishPipeline(p.parent_task, "decomposed into " + count + " subtasks, all landed");
  if (!finished) return finished;
  log::line("decomposition " + p.parent_task + " complete: all " + count + " subtasks done");
  return {};
}

// ---- pass 6: progress of "plan-execute-shared" ----

Status Reactor::SharedProgress(const Pipelines& active, const std::set<std::string>& incomplete) {
  for (const records::Pipeline& p : active) {
    if (p.template_name != records::kPlanExecuteShared || p.subtasks.empty() ||
        !p.review_task.empty()) {
      continue;
    }
    if (incomplete.contains(p.parent_task)) continue;
    if (auto s = CheckSharedParts(p); !s) return s;
  }
  return {};
}

Status Reactor::CheckSharedParts(const records::Pipeline& p) {
  size_t passed = 0;
  std::string reason;
  for (const std::string& id : p.subtasks) {
    auto part = st_.GetTask(id);
    if (!part) return FailWith("get shared subtask " + fmt::quote(id), part.error());
    if (part->status == records::kTaskFailed) {
      reason = "a subtask failed";
      break;
    }
    if (part->status != records::kTaskDone) break;
    // A part that reports no outcome at all counts as passing.
    ExecOutcome o = parseExecOutcome(part->result_ref);
    if (o.ok && !(o.committed && o.passed)) {
      reason = "a subtask did not reach a passing build";
      break;
    }
    ++passed;
  }
  if (!reason.empty()) return FailParent(p, "decomposition(shared): " + reason);
  if (passed == 0) return {};
  if (passed < p.subtasks.size()) return ReadyNextPart(p, passed);

  const std::string& last_id = p.subtasks.back();
  auto last = st_.GetTask(last_id);
  if (!last) return FailWith("get shared subtask " + fmt::quote(last_id), last.error());
  std::string branch = parseExecOutcome(last->result_ref).branch;
  auto parent = st_.GetTask(p.parent_task);
  if (!parent) return FailWith("get parent " + fmt::quote(p.parent_task), parent.error());
  auto review = st_.StartSharedReview(
      p.parent_task, last_id,
      ReviewOf(*parent, "Review the decomposed change for task " + p.parent_task, *last,
               p.review_stage));
  if (!review) return fail(review.error());
  log::line("decomposition(shared) " + p.parent_task + ": all " +
            std::to_string(p.subtasks.size()) + " parts passed on " + branch + " -> review");
  return {};
}

Status Reactor::ReadyNextPart(const records::Pipeline& p, size_t passed) {
  const std::string& last_id = p.subtasks[passed - 1];
  auto last = st_.GetTask(last_id);
  if (!last) return FailWith("get shared subtask " + fmt::quote(last_id), last.error());
  std::string branch = parseExecOutcome(last->result_ref).branch;
  auto next = st_.GetTask(p.subtasks[passed]);
  if (!next) return FailWith("get next shared subtask", next.error());
  // Only a part still held back is readied; one already queued or running is left alone.
  if (next->status != records::kTaskBlocked) return {};
  if (auto s = st_.ReadyPart(next->id, continuationRefs(branch, next->context_refs)); !s) return s;
  log::line("decomposition(shared) " + p.parent_task + ": part " + std::to_string(passed - 1) +
            " passed on " + branch + " -> readied part " + std::to_string(passed));
  return {};
}

}  // namespace ludra::coord
