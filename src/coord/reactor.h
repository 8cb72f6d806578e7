// The pipeline reactor: turns a parent task that names a pipeline template into stage tasks, reads
// each finished stage's result and decides what comes next.
//
// The reactor keeps no state of its own: every decision is taken from the task rows and the
// parent's pipeline row, read afresh on every tick, so it can stop and restart at any time. One
// thread runs Run and every Tick; the store's connection serialises its statements with the API's.
#pragma once

#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "store/store.h"

namespace ludra::coord {

// "plan-execute" or "plan-execute-shared".
bool isPlanExecute(std::string_view template_name);

// Type and required capabilities of a stage task.
struct StageKind {
  std::string type;
  records::StrList caps;
};

class Reactor {
 public:
  // The coordinator's reactor over st, with its fixed capabilities and limits.
  explicit Reactor(store::Store& st);

  // One pass over every queued parent and every active pipeline; the first failure ends the pass
  // and is returned. Each move is one store transaction, so the failing one leaves nothing; the
  // moves made before it stay, and the next pass sees them in the rows.
  [[nodiscard]] Status Tick();

  // Ticks every interval until a stop is requested; the first tick comes one interval after the
  // start. A failed tick is logged as "reactor tick: " and the cause, and the next one starts anew.
  void Run(std::stop_token stop, SteadyDuration interval);

  // The first stage of a template for a parent of the given type.
  StageKind firstStageSpec(std::string_view template_name, std::string_view parent_type) const;
  // The capabilities of a review stage; the index is clamped into the review chain.
  records::StrList reviewCapsFor(int64_t stage) const;

  int64_t maxAttempts() const { return max_attempts_; }
  int64_t maxContinuations() const { return max_continuations_; }

 private:
  using Pipelines = std::vector<records::Pipeline>;

  Status StartPipelines();
  Status DraftsToReviews(const Pipelines& active);
  Status Verdicts(const Pipelines& active);
  // Fills incomplete with the parents whose decomposition is still short of its plan.
  Status Decompositions(const Pipelines& active, std::set<std::string>& incomplete);
  Status PlanProgress(const Pipelines& active, const std::set<std::string>& incomplete);
  Status SharedProgress(const Pipelines& active, const std::set<std::string>& incomplete);

  // One step of a pipeline; each returns the first failure.
  Status StartPipeline(const records::Task& parent);
  Status AdvanceDraft(const records::Pipeline& p);
  Status JudgeReview(const records::Pipeline& p);
  Status RejectReview(const records::Pipeline& p);
  Status Decompose(const records::Pipeline& p, std::set<std::string>& incomplete);
  Status CreateSubtasks(const records::Pipeline& p, const records::Task& parent,
                        const std::vector<std::string>& texts);
  Status CheckPlanSubtasks(const records::Pipeline& p);
  Status CheckSharedParts(const records::Pipeline& p);
  Status ReadyNextPart(const records::Pipeline& p, size_t passed);

  // The first stage of the stage table, not yet created.
  records::Task FirstStage(const records::Task& parent, std::string_view template_name,
                           std::string brief) const;
  // A review of the stage table, not yet created.
  records::Task ReviewOf(const records::Task& parent, std::string brief,
                         const records::Task& reviewed, int64_t stage) const;

  // Ends a pipeline with the parent failed for reason.
  Status FailParent(const records::Pipeline& p, std::string_view reason);

  store::Store& st_;
  records::StrList local_caps_;    // draft and plan stages
  records::StrList execute_caps_;  // execute stages and shared parts
  std::vector<records::StrList> review_chain_;
  int64_t max_attempts_ = 2;       // runs of the first stage before a rejection fails the parent
  int64_t max_continuations_ = 2;  // continuation drafts one pipeline may get
};

}  // namespace ludra::coord
