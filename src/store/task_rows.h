// Reading task rows, shared by the task operations and dispatch.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace ludra::store
