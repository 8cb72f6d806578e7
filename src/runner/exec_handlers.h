// The handlers that make a runner a code-change worker. An execute task runs the agent executor in
// a fresh git worktree and completes with the execute result, whose first line tells the pipeline
// which branch holds the change and whether it was committed and passed verification. A review
// task asks a model to judge that branch's diff and completes with a verdict. Both post one
// metadata-only diagnostic entry and, once the completion is accepted, a ledger entry.
//
// A runner uses them through its options: handlers.execute = handleExecute and
// handlers.review = handleReview.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "executor/box.h"
#include "executor/workspace.h"
#include "llm/llm.h"
#include "records/codecs.h"
#include "records/diag.h"
#include "records/task.h"
#include "runner/config.h"

namespace ludra::runner {

class Runner;

// The runner's name as a branch element: every "/" and " " made "-".
std::string sanitizeName(std::string_view name);

// "co/<sanitized runner name>/<first 8 characters of the task id>" (the whole id when shorter).
std::string BranchName(std::string_view runner_name, std::string_view task_id);

// The branch after the first reference beginning with "continue=", trimmed; "" when none.
std::string continueBranch(const records::StrList& refs);

// What an execute task produced.
struct ExecuteOutcome {
  std::string text;  // the execute result
  bool committed = false;
  bool passed = false;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
};

// Runs the task in a worktree of the resolved repository on the branch BranchName gives, forked
// from the "continue=" branch when the task names one, else from the resolved base, with the
// hardened tool policy, and pushes the branch. The agent's commands and buildTest run in box, which
// also shows the repository's git folder. An error of the executor comes back unchanged (the
// outcome, even a pushed commit, is dropped), except that a base the repository or origin lacks
// also names the setting that chose it ("baseRef"). A commit that origin does not hold afterwards
// fails with "push BRANCH: " and why. pin is the repository as read at start (none: read now);
// files over max_file_bytes stay out of the commit; the worktree lies in worktree_root (empty: a
// folder made for the task).
[[nodiscard]] Result<ExecuteOutcome> runExecute(
    std::stop_token stop, const llm::ToolCaller& model,
    const std::optional<ExecutorConfig>& section, const std::string& runner_name,
    const records::Task& task, std::optional<executor::RepoPin> pin = std::nullopt,
    uint64_t max_file_bytes = executor::kDefaultMaxFileBytes, const executor::Box& box = {},
    const std::string& worktree_root = "");

// Reads, before any task runs, where origin is for each repository of the executor section (its
// own and every project's) and which configuration entries the git guard lets stand
// (executor::PinRepository), and sets the deadline of the runner's git calls. A repository that
// cannot be read then is read at its first task. The worktrees a stopped run left are removed and
// the runner's own folder for worktrees is made.
void PrepareExecutor(Runner& runner, std::stop_token stop);

// What to set when git has no identity to commit with in one of the section's repositories (or,
// without one, outside any): the first such repository, git's reason, the two keys and the
// commands that set them; "" when every commit has an author. PrepareExecutor logs it.
std::string GitIdentityNotice(std::stop_token stop, const ExecutorConfig& section);

// The handlers; each reports its task itself, completed or failed.
void handleExecute(Runner& runner, std::stop_token stop, const records::Task& task);
void handleReview(Runner& runner, std::stop_token stop, const records::Task& task);

}  // namespace ludra::runner
