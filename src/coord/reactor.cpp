// The reactor's tick and its first three passes: start pipelines, drafts to reviews, verdicts.
// Decomposition and the progress of plans live in decompose.cpp.
#include "coord/reactor.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/log.h"
#include "coord/parse.h"

namespace ludra::coord {

namespace {

records::StrList Caps(std::initializer_list<std::string> words) {
  return records::StrList(std::vector<std::string>(words));
}

Status FailWith(std::string_view prefix, const Error& cause) { return fail(wrap(prefix, cause)); }

}  // namespace

bool isPlanExecute(std::string_view template_name) {
  return template_name == records::kPlanExecute || template_name == records::kPlanExecuteShared;
}

Reactor::Reactor(store::Store& st)
    : st_(st),
      local_caps_(Caps({std::string(records::kCapCode)})),
      execute_caps_(Caps({std::string(records::kCapExecute)})),
      review_chain_{Caps({std::string(records::kCapReview)})} {}

StageKind Reactor::firstStageSpec(std::string_view template_name,
                                  std::string_view parent_type) const {
  if (template_name == records::kExecuteReview) return {"execute", execute_caps_};
  if (isPlanExecute(template_name)) return {"plan", local_caps_};
  return {std::string(parent_type), local_caps_};
}

records::StrList Reactor::reviewCapsFor(int64_t stage) const {
  int64_t last = static_cast<int64_t>(review_chain_.size()) - 1;
  return review_chain_[static_cast<size_t>(std::clamp<int64_t>(stage, 0, last))];
}

void Reactor::Run(std::stop_token stop, SteadyDuration interval) {
  static const log::Logger logger("reactor tick: ");
  run_every(
      stop, interval, [this] { return Tick(); }, [](const Error& e) { logger.line(e.message); });
}

Status Reactor::Tick() {
  if (auto s = StartPipelines(); !s) return s;
  // Passes 2 to 6 all work on this one reading, so each pipeline moves at most one step a tick.
  auto active = st_.ActivePipelines();
  if (!active) return FailWith("active pipelines", active.error());
  if (auto s = DraftsToReviews(*active); !s) return s;
  if (auto s = Verdicts(*active); !s) return s;
  std::set<std::string> incomplete;
  if (auto s = Decompositions(*active, incomplete); !s) return s;
  if (auto s = PlanProgress(*active, incomplete); !s) return s;
  return SharedProgress(*active, incomplete);
}

// ---- stage tasks ----

records::Task Reactor::FirstStage(const records::Task& parent, std::string_view template_name,
                                  std::string brief) const {
  StageKind stage = firstStageSpec(template_name, parent.type);
  records::Task t;
  t.brief = std::move(brief);
  t.type = std::move(stage.type);
  t.priority = parent.priority;
  t.required_caps = std::move(stage.caps);
  t.context_refs = parent.context_refs;
  t.project = parent.project;
  return t;
}

records::Task Reactor::ReviewOf(const records::Task& parent, std::string brief,
                                const records::Task& reviewed, int64_t stage) const {
  records::Task t;
  t.brief = std::move(brief);
  t.type = "review";
  t.priority = parent.priority;
  t.required_caps = reviewCapsFor(stage);
  t.deps = Caps({reviewed.id});
  t.context_refs = Caps({reviewed.result_ref});
  t.project = parent.project;
  return t;
}

Status Reactor::FailParent(const records::Pipeline& p, std::string_view reason) {
  return st_.FailPipeline(p.parent_task, reason);
}

// ---- pass 1: start pipelines ----

Status Reactor::StartPipelines() {
  auto tasks = st_.QueuedPipelineParents();
  if (!tasks) return FailWith("list queued tasks", tasks.error());
  for (const records::Task& t : *tasks) {
    if (auto s = StartPipeline(t); !s) return s;
  }
  return {};
}

Status Reactor::StartPipeline(const records::Task& parent) {
  // A row, whatever its state, means the parent was taken up before: it is never started again.
  auto row = st_.PipelineFor(parent.id);
  if (row) return {};
  if (!row.error().is_not_found())
    return FailWith("pipeline for " + fmt::quote(parent.id), row.error());
  auto deps = st_.DepsDone(parent.deps);
  if (!deps) return FailWith("deps for " + fmt::quote(parent.id), deps.error());
  if (!*deps) return {};
  std::string brief = isPlanExecute(parent.pipeline) ? planPrompt(parent.brief) : parent.brief;
  // Row, first stage and the parent's block in one transaction: a worker never sees a started
  // parent still queued, and a parent a worker claimed first is never started.
  auto started = st_.TakeUpPipeline(parent.id, parent.pipeline,
                                    FirstStage(parent, parent.pipeline, std::move(brief)));
  if (!started) return FailWith("start pipeline for " + fmt::quote(parent.id), started.error());
  return {};
}

// ---- pass 2: drafts to reviews ----

Status Reactor::DraftsToReviews(const Pipelines& active) {
  for (const records::Pipeline& p : active) {
    if (isPlanExecute(p.template_name) || p.draft_task.empty() || !p.review_task.empty()) continue;
    if (auto s = AdvanceDraft(p); !s) return s;
  }
  return {};
}

Status Reactor::AdvanceDraft(const records::Pipeline& p) {
  auto draft = st_.GetTask(p.draft_task);
  if (!draft) return FailWith("get draft " + fmt::quote(p.draft_task), draft.error());
  if (draft->status != records::kTaskDone) return {};
  auto parent = st_.GetTask(p.parent_task);
  if (!parent) return FailWith("get parent " + fmt::quote(p.parent_task), parent.error());

  std::optional<std::string> branch = draftNeedsContinuation(*draft);
  if (branch && p.continuations < max_continuations_) {
    records::Task t;
    t.brief = draft->brief;
    t.type = draft->type;
    t.priority = draft->priority;
    t.required_caps = draft->required_caps;
    t.context_refs = continuationRefs(*branch, draft->context_refs);
    t.project = parent->project;
    auto id = st_.ContinueDraft(p.parent_task, std::move(t));
    if (!id) return fail(id.error());
    log::line("continuation " + std::to_string(p.continuations + 1) + "/" +
              std::to_string(max_continuations_) + " for pipeline " + p.parent_task + ": draft " +
              draft->id + " incomplete -> continue on " + *branch + " (new draft " + *id + ")");
    return {};
  }
  auto review = st_.StartReview(
      p.parent_task,
      ReviewOf(*parent, "Review the draft for task " + p.parent_task, *draft, p.review_stage));
  if (!review) return fail(review.error());
  return {};
}

// ---- pass 3: verdicts ----

Status Reactor::Verdicts(const Pipelines& active) {
  for (const records::Pipeline& p : active) {
    if (p.review_task.empty()) continue;
    if (auto s = JudgeReview(p); !s) return s;
  }
  return {};
}

Status Reactor::JudgeReview(const records::Pipeline& p) {
  auto review = st_.GetTask(p.review_task);
  if (!review) return FailWith("get review " + fmt::quote(p.review_task), review.error());
  if (review->status != records::kTaskDone) return {};
  if (!isApproval(review->result_ref)) return RejectReview(p);

  auto draft = st_.GetTask(p.draft_task);
  if (!draft) return FailWith("get draft " + fmt::quote(p.draft_task), draft.error());
  // The stored counters are compared without adding to them, so that no value read from a row
  // can wrap around.
  if (p.review_stage < static_cast<int64_t>(review_chain_.size()) - 1) {
    // The next tick's pass 2 takes the finished draft up again for the next review stage.
    return st_.NextReviewStage(p.parent_task, p.review_stage + 1);
  }
  // A change on a branch waits for a user to land it; a draft's text is the parent's result.
  if (p.template_name == records::kExecuteReview ||
      p.template_name == records::kPlanExecuteShared) {
    return st_.SetPipelineStatus(p.parent_task, records::kPipelineApproved);
  }
  return st_.FinishPipeline(p.parent_task, draft->result_ref);
}

Status Reactor::RejectReview(const records::Pipeline& p) {
  if (p.template_name == records::kPlanExecuteShared) {
    return FailParent(p, "decomposition(shared): review rejected");
  }
  if (p.attempts >= max_attempts_ - 1) return FailParent(p, "review rejected after max attempts");
  auto parent = st_.GetTask(p.parent_task);
  if (!parent) return FailWith("get parent " + fmt::quote(p.parent_task), parent.error());
  // The work starts over from the parent's own references, without a "continue=".
  auto id = st_.RerunFirstStage(p.parent_task, FirstStage(*parent, p.template_name, parent->brief));
  if (!id) return fail(id.error());
  return {};
}

}  // namespace ludra::coord
