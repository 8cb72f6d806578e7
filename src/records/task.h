// The unit of work on the board and the filter of task lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "records/codecs.h"

namespace ludra::records {

// The states of a task. The store's statements and the reactor's decisions are built from these,
// so that both always mean the same rows.
inline constexpr std::string_view kTaskQueued = "queued";
inline constexpr std::string_view kTaskClaimed = "claimed";
inline constexpr std::string_view kTaskBlocked = "blocked";
inline constexpr std::string_view kTaskDone = "done";
inline constexpr std::string_view kTaskFailed = "failed";

// Capability words more than one area depends on: the tier that frontier-cost work requires, and
// what the reactor's stages require of a worker.
inline constexpr std::string_view kCapFrontier = "frontier";
inline constexpr std::string_view kCapCode = "can-code";
inline constexpr std::string_view kCapExecute = "can-execute";
inline constexpr std::string_view kCapReview = "can-review";

// The most context references a posted task may carry: each names a file a runner reads into
// the prompt, and a long list only multiplies what one task costs a runner.
inline constexpr size_t kMaxContextRefs = 256;

struct Task {
  std::string id;
  std::string brief;
  std::string type;
  int64_t priority = 0;   // 1 most urgent to 4; neither defaulted nor bounded by the store
  StrList required_caps;  // a worker must offer all of them; kCapFrontier marks frontier-cost work
  std::string pipeline;   // name of the pipeline this task is the parent of, or empty
  std::string status;     // one of the kTask... states
  std::string assigned_worker;
  StrList deps;  // ids of tasks that must be done before this one is dispatched
  StrList context_refs;
  std::string result_ref;
  int64_t created = 0;
  int64_t updated = 0;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Task::id),
        json::field("brief", &Task::brief),
        json::field("type", &Task::type),
        json::field("priority", &Task::priority),
        json::field("requiredCaps", &Task::required_caps),
        json::field("pipeline", &Task::pipeline),
        json::field("status", &Task::status),
        json::field("assignedWorker", &Task::assigned_worker),
        json::field("deps", &Task::deps),
        json::field("contextRefs", &Task::context_refs),
        json::field("resultRef", &Task::result_ref),
        json::field("created", &Task::created),
        json::field("updated", &Task::updated),
        json::field("project", &Task::project),
    };
  }
};

// The bytes a task's texts hold: what pages of tasks are bounded and charged by.
inline size_t TextBytes(const Task& t) {
  size_t n = sizeof(Task) + t.id.size() + t.brief.size() + t.type.size() + t.pipeline.size() +
             t.status.size() + t.assigned_worker.size() + t.result_ref.size() + t.project.size();
  for (const StrList* list : {&t.required_caps, &t.deps, &t.context_refs}) {
    for (const std::string& item : *list) n += sizeof(std::string) + item.size();
  }
  return n;
}

// Filter of ListTasks; an empty field does not filter.
struct TaskFilter {
  std::string status;
  std::string worker;  // matched against the assigned worker
  std::string project;
};

}  // namespace ludra::records
