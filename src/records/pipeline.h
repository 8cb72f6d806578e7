// The stage record of a pipeline parent task: one row of `pipelines`.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "records/codecs.h"

namespace ludra::records {

struct Pipeline {
  std::string parent_task;
  std::string template_name;  // the pipeline's name, copied from the parent task at start
  std::string draft_task;     // current draft, execute or plan stage task; empty when none
  std::string review_task;    // current review stage task; empty when none
  int64_t attempts = 0;
  std::string status;  // "active", "approved", "done" or "failed"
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
