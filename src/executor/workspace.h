// One coding task end to end in a local git repository: a new branch forked from an up-to-date
// base into a temporary worktree, the agent loop changing the code there, the repository's
// verification command, one commit, a push to "origin", and the worktree removed again on every
// way out. Origin's branch is what a review and later continuations find; the repository keeps
// neither the pushed commit's objects nor a local branch (without origin, the branch stays).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/proc.h"
#include "executor/box.h"
#include "executor/tools.h"
#include "llm/llm.h"

namespace ludra::executor {

// The longest a verification command may run unless the task says otherwise.
inline constexpr std::chrono::seconds kVerifyLimit{600};

// Files larger than this are left out of a commit unless the task says otherwise: forges refuse
// them, and hashing one holds the runner's git for minutes.
inline constexpr uint64_t kDefaultMaxFileBytes = uint64_t{100} << 20;

// The reference the base a task forks from is fetched into: a ref of the runner's own, so no
// remote-tracking ref or fetch refspec a task rewrote decides where the next task starts.
inline constexpr std::string_view kBaseRef = "refs/ludra/base";
// Where a review fetches the branch it judges, likewise.
inline constexpr std::string_view kReviewRef = "refs/ludra/review";

// Put in place of blank verification output when the agent changed nothing.
inline constexpr std::string_view kNoChangeText =
    "no change produced: the task required an edit but the executor made none";

// What the runner reads from a repository before it runs any task there: where origin is, and
// the configuration entries that decide which files git reads or where it connects (include,
// includeIf, url.*.insteadOf, proxies). A task can rewrite the repository's configuration; from
// then on the runner names origin's address itself and refuses such entries it did not see here.
struct RepoPin {
  std::string repo;       // the repository's folder
  std::string fetch_url;  // origin's address; empty: the repository had no "origin" remote
  std::string push_url;   // where pushes went then (a configured push address, else fetch_url)
  std::vector<std::string> redirects;  // "key\nvalue" of each such entry, as git listed it

  bool has_origin() const { return !fetch_url.empty(); }
};

struct TaskSpec {
  std::string repo_dir{};  // the local repository; required
  std::string branch{};    // the new branch; required
  std::string base_ref{};  // fork point; empty: "main" with an "origin" remote, else HEAD
  // A folder of the runner's own (MakeWorktreeRoot) the task's folder is made in; empty: one
  // made for this task alone.
  std::string worktree_root{};
  std::string task{};        // what the model is asked to do; required
  std::string build_test{};  // shell line that builds and tests; empty: no verification
  std::string commit_msg{};  // empty: the task text's first line
  bool push = false;         // push the branch to "origin" after a commit
  int64_t max_iters = 0;     // 0: the loop's default
  int64_t max_tokens = 0;    // 0: no budget
  std::chrono::milliseconds verify_limit = kVerifyLimit;  // the longest build_test may run
  uint64_t max_file_bytes = kDefaultMaxFileBytes;         // larger files stay out of the commit
  uint64_t max_worktree_bytes = 0;  // a worktree larger than this fails the task; 0: no limit
  // The repository as the runner read it before any task ran there; empty: read now.
  std::optional<RepoPin> pin{};
  Box box{};  // where build_test runs and with which environment; no bwrap: unboxed
};

struct TaskResult {
  std::string branch{};
  bool passed = false;     // verification exited 0 in time; never without a command or a change
  bool committed = false;  // a commit was made
  bool pushed = false;
  std::string push_error{};  // the failed push's output, trimmed
  // the diff stat of the commit's tree against the fork point's, trimmed (empty without a
  // change), then a line for each reason
  // files were left out ("left out of the commit (larger than 100 MiB): a, b", "(not text)",
  // "(nested repositories)"), when there are any
  std::string diff_stat{};
  std::vector<std::string> left_out{};  // changed files larger than max_file_bytes, not committed
  std::vector<std::string> not_text{};  // changed files that are not text, not committed
  std::vector<std::string> nested{};    // nested repositories in the worktree, not committed
  std::string build_output{};           // the verification's combined output (or kNoChangeText)
  bool no_change = false;
  std::string summary{};
  bool done = false;  // the model called "done"
  int64_t turns = 0;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  std::vector<llm::Message> messages{};
};

// The result travels with the error too, so callers can account for a run that failed late.
struct TaskOutcome {
  TaskResult result;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Runs the task. tools work inside the worktree. The base is fetched from origin's address as the
// pin holds it into kBaseRef, and the branch forks from the commit that names. Errors:
// "ExecuteTask: RepoDir, Branch and Task are required"; a refused reference name; refused git
// configuration; the fetch of the base ("ExecuteTask: fetch origin/%s failed; refusing to fork
// from a possibly-stale local base (a6db0459): ...", not-found with "origin has no branch %q"
// when origin answered without it); not-found "ExecuteTask: the repository has no branch %q to
// fork from" without origin; "the worktree folder PATH is not the runner's own (...); refusing to
// use it"; "worktree add: ..." (a branch it made is deleted again); a worktree
// git folder holding a link; "the worktree grew past N MiB ..."; the agent loop's own error
// (after verification, commit and push still ran); the snapshot's ("the commit would hold N MiB,
// ...", the walk's, "git hash-object: ..."); "git commit: ...". A failed verification or push is
// not an error.
[[nodiscard]] TaskOutcome ExecuteTask(std::stop_token stop, const llm::ToolCaller& model,
                                      const Registry& tools, const TaskSpec& job);

// What one command gave: its output and, when it failed, why ("exit status 1", "signal: killed",
// or the reason it could not start).
struct CmdResult {
  std::string output;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Runs argv with opts, keeping the first MiB of its output: verification and git (a diff stat of
// many files) may print without end, and no reader of it uses more. trim drops the white space
// around the output.
[[nodiscard]] CmdResult RunCapped(const std::vector<std::string>& argv, proc::Options opts,
                                  bool trim);

// opts with its output cap lowered to RunCapped's.
proc::Options LimitOutput(proc::Options opts);

// What RunCapped makes of a run with opts.
CmdResult CappedResult(Result<proc::Outcome> out, const proc::Options& opts, bool trim);

// Runs "git" with args in dir under stop, GitEnv() and the pinned settings of GitArgv
// (git_guard.h); the output is stdout and stderr together, trimmed.
[[nodiscard]] CmdResult git(std::stop_token stop, const std::string& dir,
                            const std::vector<std::string>& args);

// The environment of our git calls: the minimal one commands get, no system or user git settings,
// no system attributes, no terminal prompt and no askpass program, so a push or fetch that needs
// credentials fails at once with git's own message instead of waiting for an answer.
std::vector<std::string> GitEnv();

// Runs "bash -lc command" in dir, in box and with CommandEnv(box), under stop and the time limit;
// the output is stdout and stderr together, unchanged.
[[nodiscard]] CmdResult runShell(std::stop_token stop, const std::string& dir,
                                 const std::string& command, std::chrono::milliseconds limit,
                                 const Box& box = {});

// Every "/", " " and ":" made "-".
std::string sanitizeBranch(std::string_view name);

// The text before the first line feed, trimmed.
std::string firstLine(std::string_view text);

// Refuses a reference name that git would not take as one, or that git could read as an option
// ("-" first) or as a forced refspec ("+" first). Names from tasks pass here before they reach a
// git command line. Error: "invalid git reference %q".
[[nodiscard]] Status CheckRefName(std::string_view name);

// The system prompt of the agent loop for a verification command.
std::string SystemPrompt(std::string_view build_test);

}  // namespace ludra::executor
