// Reading task rows, shared by the task operations and dispatch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/task.h"
#include "store/db.h"
#include "store/records_names.h"

namespace ludra::store {

// Selects the fourteen columns in the order scanTask reads them.
inline constexpr std::string_view kTaskSelect =
    "SELECT id, brief, type, priority, required_caps, pipeline, status, assigned_worker, deps, "
    "context_refs, result_ref, created, updated, project FROM tasks";

[[nodiscard]] Status scanTask(Row& r, Task& t);

// The pipeline templates as an SQL list for "pipeline IN" terms: "('draft-review', ...)".
const std::string& PipelineTemplatesSql();

// The reactor's read of queued parents (QueuedPipelineParents), kTaskSelect's columns.
const std::string& QueuedPipelineParentsSql();

// Every statement a poll reads the queue with before it claims (the streams' pages, the steps from
// project to project). Each reads its index alone, never a task's row: a queue of large briefs
// costs a poll what a queue of small ones does.
std::vector<std::string> DispatchReadsSql();

}  // namespace ludra::store
