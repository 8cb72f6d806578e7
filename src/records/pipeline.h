// The stage record of a pipeline parent task: one row of `pipelines`.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "records/codecs.h"

namespace ludra::records {

// The pipeline templates. A task whose pipeline names one is a parent that the reactor turns into
// stage tasks, and dispatch holds it back until the reactor has; any other pipeline text leaves it
// a plain task. Both read this one list, so a parent can never be held by one and skipped by the
// other.
inline constexpr std::string_view kDraftReview = "draft-review";
inline constexpr std::string_view kExecuteReview = "execute-review";
inline constexpr std::string_view kPlanExecute = "plan-execute";
inline constexpr std::string_view kPlanExecuteShared = "plan-execute-shared";
inline constexpr std::array kPipelineTemplates{kDraftReview, kExecuteReview, kPlanExecute,
                                               kPlanExecuteShared};

constexpr bool IsPipelineTemplate(std::string_view pipeline) {
  return std::ranges::find(kPipelineTemplates, pipeline) != kPipelineTemplates.end();
}

// The states of a pipeline row.
inline constexpr std::string_view kPipelineActive = "active";
inline constexpr std::string_view kPipelineApproved = "approved";
inline constexpr std::string_view kPipelineDone = "done";
inline constexpr std::string_view kPipelineFailed = "failed";

struct Pipeline {
  std::string parent_task;
  std::string template_name;  // one of kPipelineTemplates, copied from the parent task at start
  std::string draft_task;     // current draft, execute or plan stage task; empty when none
  std::string review_task;    // current review stage task; empty when none
  int64_t attempts = 0;
  std::string status;  // one of the kPipeline... states
  int64_t updated = 0;
  int64_t review_stage = 0;
  int64_t continuations = 0;
  StrList subtasks;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("parentTask", &Pipeline::parent_task),
        json::field("template", &Pipeline::template_name),
        json::field("draftTask", &Pipeline::draft_task),
        json::field("reviewTask", &Pipeline::review_task),
        json::field("attempts", &Pipeline::attempts),
        json::field("status", &Pipeline::status),
        json::field("updated", &Pipeline::updated),
        json::field("reviewStage", &Pipeline::review_stage),
        json::field("continuations", &Pipeline::continuations),
        json::field("subtasks", &Pipeline::subtasks),
    };
  }
};

}  // namespace ludra::records
