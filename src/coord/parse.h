// The texts that pass between the reactor and the workers' stages: the execute result line, the
// review verdict, the planner's list of subtasks and the "continue=" reference. Pure functions, so
// that every rule can be tested from a table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codecs.h"
#include "records/task.h"

namespace ludra::coord {

// Marks the first context reference of a task that goes on with an existing branch.
inline constexpr std::string_view kContinuePrefix = "continue=";

// The only review verdict that approves; any other text, even with a blank or another case,
// rejects.
inline constexpr std::string_view kApproveVerdict = "approve";

// The most subtasks one plan may give; the planner prompt names the same number.
inline constexpr size_t kMaxSubtasks = 20;

// The first line of an execute task's result: "branch=<name> committed=<bool> passed=<bool>".
struct ExecOutcome {
  std::string branch;
  bool committed = false;
  bool passed = false;
  bool ok = false;  // "committed=" or "passed=" was seen; a branch alone is not an outcome
};

// Reads the words of the first line; a flag is true only for the exact value "true", unknown keys
// and words without "=" are ignored, and a later word overrides an earlier one.
ExecOutcome parseExecOutcome(std::string_view text);

// Whether the verdict of a review approves.
inline bool isApproval(std::string_view verdict) { return verdict == kApproveVerdict; }

// The branch to continue on, when a finished draft committed without passing.
std::optional<std::string> draftNeedsContinuation(const records::Task& draft);

// The subtasks of a planner answer: the JSON array of strings between the first "[" and the last
// "]", each trimmed, empty ones dropped, at most kMaxSubtasks. Anything else gives none.
std::vector<std::string> parseSubtasks(std::string_view text);

// "continue=" + branch first, then every reference of refs that is not itself a continuation.
records::StrList continuationRefs(std::string_view branch, const records::StrList& refs);

// The brief of a plan stage: what to plan, the output rule, then the task itself.
std::string planPrompt(std::string_view brief);

}  // namespace ludra::coord
