/*
 * Runs the runner's execute and review tasks, and prepares what they need. PrepareExecutor runs
 * before any task and fills the runner's repository pins and worktree root. handleExecute and
 * handleReview later read these through PinOf and runExecute. handleExecute checks the agent box,
 * the model's provider and its support for tool calls, then runExecute builds a TaskSpec and runs
 * the executor. handleReview takes the execute result from the task's references, diffs that
 * branch against the base and asks the model for a verdict. Each failing path posts one diagnostic
 * through DiagContext and reports the failure, while a success posts its diagnostic and reports
 * completion with a ledger charge.
 */
#include "runner/exec_handlers.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fmt.h"
#include "base/log.h"
#include "base/text.h"
#include "executor/git_guard.h"
#include "executor/review.h"
#include "executor/tools.h"
#include "executor/workspace.h"
#include "executor/worktree_root.h"
#include "runner/runner.h"

namespace ludra::runner {

namespace {

// These prefixes tag entries of a task's context_refs: a "continue=" value names the branch an
// execute task forks from, and a reference starting with "branch=" carries an execute result.
constexpr std::string_view kContinuePrefix = "continue=";
constexpr std::string_view kBranchPrefix = "branch=";

using SteadyClock = std::chrono::steady_clock;

// Elapsed whole milliseconds, truncated by duration_cast; for example, 1.9 ms gives 1.
int64_t MillisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// What one handler knows about its task while it runs, for its diagnostic entries.
struct DiagContext {
  Runner& runner;
  std::stop_token stop;
  const records::Task& task;
  std::string model;
  // start is taken when the context is built at the top of a handler, so each entry's dur_ms
  // covers the handling up to that Post.
  SteadyClock::time_point start = SteadyClock::now();

  // Fills one DiagEntry with the task's identity, the worker name and the duration at the moment
  // of the call, then sends it through runner.reportDiag. The four wrappers below fix event, level
  // and stage, and the failure entries always carry zero tokens.
  void Post(std::string event, std::string level, std::string stage, int64_t tokens_in,
            int64_t tokens_out, std::string err_class, std::string detail) const {
    records::DiagEntry e;
    e.level = std::move(level);
    e.event = std::move(event);
    e.task_id = task.id;
    e.task_type = task.type;
    e.project = task.project;
    e.worker = runner.config().name;
    e.model = model;
    e.stage = std::move(stage);
    e.dur_ms = MillisSince(start);
    e.tokens_in = tokens_in;
    e.tokens_out = tokens_out;
    e.err_class = std::move(err_class);
    e.detail = std::move(detail);
    runner.reportDiag(stop, e);
  }

  void ExecuteOK(int64_t in, int64_t out) const {
    Post("execute_ok", "info", "execute", in, out, "", "");
  }
  void ExecuteFail(std::string err_class, std::string detail) const {
    Post("execute_fail", "error", "execute", 0, 0, std::move(err_class), std::move(detail));
  }
  void ReviewOK(int64_t in, int64_t out) const {
    Post("review_ok", "info", "review", in, out, "", "");
  }
  void ReviewFail(std::string err_class, std::string detail) const {
    Post("review_fail", "error", "review", 0, 0, std::move(err_class), std::move(detail));
  }
};

// The execute result a review task carries: the first reference that is one (the coordinator puts
// it there alone). Only its first line counts; see parseExecResult.
executor::ExecResult ExecResultOf(const records::StrList& refs) {
  // Only the first reference starting with "branch=" is parsed, and later ones are ignored. With
  // none, the default ExecResult has an empty branch, which handleReview reports as a missing
  // execute branch.
  for (const std::string& ref : refs) {
    if (ref.starts_with(kBranchPrefix)) return executor::parseExecResult(ref);
  }
  return {};
}

// The repository as the runner read it at start, or now when it could not be read then.
Result<executor::RepoPin> PinOf(Runner& runner, std::stop_token stop, const std::string& repo) {
  // A pin read earlier, by PrepareExecutor or a previous task, comes from the runner's map.
  // Otherwise the repository is read now and stored only on success, so a failed read is tried
  // again by the next task.
  auto& pins = runner.repoPins();
  if (auto it = pins.find(repo); it != pins.end()) return it->second;
  auto pin = executor::PinRepository(stop, repo);
  if (!pin) return fail(pin.error());
  return pins.emplace(repo, std::move(*pin)).first->second;
}

// Reports the review's verdict with its ledger entry; the log line follows an accepted completion.
void CompleteReview(const DiagContext& dc, const std::string& verdict, int64_t in, int64_t out) {
  Runner& r = dc.runner;
  ReportOutcome sent =
      r.reportComplete(dc.stop, dc.task.id, verdict, "report review for " + dc.task.id,
                       Charge{r.endpointForModel(dc.model), in, out, "review"});
  // A dropped report ends here with no diagnostic. Any other outcome posts review_ok, and only a
  // delivered one is also logged.
  if (sent == ReportOutcome::dropped) return;
  dc.ReviewOK(in, out);
  if (sent == ReportOutcome::delivered) {
    log::line("reviewed task " + dc.task.id + " -> " + verdict + " (model=" + dc.model + ")");
  }
}

}  // namespace

// Each '/' and ' ' becomes '-' and every other character stays; for example, "build box/2" becomes
// "build-box-2".
std::string sanitizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == ' ') c = '-';
  }
  return out;
}

std::string BranchName(std::string_view runner_name, std::string_view task_id) {
  // substr(0, 8) takes the whole id when it is shorter. For example, runner "lab 1" and task
  // "a1b2c3d4e5" give "co/lab-1/a1b2c3d4".
  return "co/" + sanitizeName(runner_name) + "/" + std::string(task_id.substr(0, 8));
}

std::string continueBranch(const records::StrList& refs) {
  for (const std::string& ref : refs) {
    // Only the first "continue=" reference counts, and its value is trimmed, so "continue= co/x/1
    // " yields "co/x/1". A value that is empty after trimming gives "", the same as having no
    // reference.
    if (ref.starts_with(kContinuePrefix)) {
      return std::string(text::trim_space(std::string_view(ref).substr(kContinuePrefix.size())));
    }
  }
  return "";
}

Result<ExecuteOutcome> runExecute(std::stop_token stop, const llm::ToolCaller& model,
                                  const std::optional<ExecutorConfig>& section,
                                  const std::string& runner_name, const records::Task& task,
                                  std::optional<executor::RepoPin> pin, uint64_t max_file_bytes,
                                  const executor::Box& box, const std::string& worktree_root) {
  // ExecutorFor resolves the project's settings from the section; a continue branch, when the task
  // names one, replaces the configured base_ref.
  ExecutorConfig settings = ExecutorFor(section, task.project);
  std::string base = continueBranch(task.context_refs);
  // True only when the base came from settings rather than a continue reference; only then is the
  // hint about "baseRef" appended below.
  const bool configured_base = base.empty();
  if (base.empty()) base = settings.base_ref;

  executor::TaskSpec job;
  job.repo_dir = settings.repo_dir;
  job.branch = BranchName(runner_name, task.id);
  job.base_ref = base;
  job.task = task.brief;
  job.build_test = settings.build_test;
  job.push = true;
  job.max_iters = settings.max_iters;
  job.max_tokens = settings.max_tokens;
  job.max_file_bytes = max_file_bytes;
  job.max_worktree_bytes = settings.WorktreeMaxBytes();
  job.pin = std::move(pin);
  job.box = box;
  job.worktree_root = worktree_root;
  // git is asked for the common dir only when the task runs under bwrap and a repository is
  // configured. A failed rev-parse leaves git_common_dir as box gave it.
  if (!box.bwrap.empty() && !settings.repo_dir.empty()) {
    // Shown read-only in the box, so git in the worktree works even when the repository lies in a
    // hidden folder. Without it git there fails, and the task still runs.
    executor::CmdResult common = executor::git(
        stop, settings.repo_dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (common.ok()) job.box.git_common_dir = common.output;
  }

  // The policy takes the job's box, including the common git dir found above, so tool commands run
  // in the same box as the job.
  executor::RunPolicy policy = executor::HardenedPolicy();
  policy.box = job.box;
  executor::Registry tools = executor::ToolsWithPolicy(policy);
  executor::TaskOutcome out = executor::ExecuteTask(stop, model, tools, job);
  if (out.error && out.error->code == Errc::not_found && configured_base) {
    // Most often a repository whose first branch is not "main": say which setting names the base.
    out.error->message +=
        "; the base is " + fmt::quote(base) +
        " from \"baseRef\" (default \"main\"): set \"baseRef\" in the "
        "executor section of the runner's configuration, or in the project's "
        "entry under \"projects\", to the branch new work starts from, then "
        "restart the runner, which reads its configuration only at start "
        "(as a service: systemctl --user restart ludra-runner, or ludra-work for the "
        "worker app)";
  }
  if (out.error) return fail(std::move(*out.error));
  const executor::TaskResult& res = out.result;
  // A change counts as committed only once origin holds it: a review or continuation elsewhere
  // works from origin's branch.
  if (res.committed && !res.pushed && !res.push_error.empty()) {
    // Only a commit with a recorded push error fails here; a commit with an empty push_error falls
    // through and is reported as committed.
    return fail(Error::other("push " + res.branch + ": " + res.push_error));
  }
  // The text from ExecResultText is what gets reported as the task's result. committed and passed
  // are also returned on their own, so the handler need not parse the text.
  return ExecuteOutcome{
      executor::ExecResultText(res.branch, res.committed, res.passed, res.diff_stat), res.committed,
      res.passed, res.tokens_in, res.tokens_out};
}

std::string GitIdentityNotice(std::stop_token stop, const ExecutorConfig& section) {
  std::vector<std::string> repos{section.repo_dir};
  for (const auto& [name, project] : section.projects) repos.push_back(project.repo_dir);
  // Both the section's repository and each project's are checked. Empty entries and entries that
  // are not directories are dropped; the error_code form keeps is_directory from throwing.
  std::erase_if(repos, [](const std::string& repo) {
    std::error_code ec;
    return repo.empty() || !std::filesystem::is_directory(repo, ec);
  });
  // Without a repository to ask, the runner user's own identity is what a commit would use.
  if (repos.empty()) repos.push_back("");
  // Returns at the first repository with a missing identity. With repo "" (the runner user's own
  // case), the message names no repository.
  for (const std::string& repo : repos) {
    std::string missing = executor::MissingIdentity(stop, repo);
    if (missing.empty()) continue;
    return "git has no identity to commit with" + (repo.empty() ? "" : " in " + repo) + " (" +
           missing +
           "): every execute task fails at its commit until user.name and user.email are set "
           "for the user this runner runs as: git config --global user.name \"Your Name\" && "
           "git config --global user.email you@example.com";
  }
  return "";
}

void PrepareExecutor(Runner& runner, std::stop_token stop) {
  const std::optional<ExecutorConfig>& section = runner.config().executor;
  if (!section) return;
  // The deadline is set first, so the pin reads below already run under it.
  executor::SetGitDeadline(std::chrono::seconds(section->git_timeout_sec));
  std::vector<std::string> repos{section->repo_dir};
  for (const auto& [name, project] : section->projects) repos.push_back(project.repo_dir);
  // Clearing lets a second call rebuild the pins from the current section. contains() skips a
  // repository listed twice, for example a project that shares the section's repo_dir.
  runner.repoPins().clear();
  for (const std::string& repo : repos) {
    if (repo.empty() || runner.repoPins().contains(repo)) continue;
    auto pin = executor::PinRepository(stop, repo);
    // A failed read leaves no entry, which makes PinOf read the repository at its first task.
    if (!pin) {
      log::line("executor: read repository " + repo + ": " + pin.error().message +
                " (read again at its first task)");
      continue;
    }
    runner.repoPins().emplace(repo, std::move(*pin));
  }
  if (std::string notice = GitIdentityNotice(stop, *section); !notice.empty()) {
    log::line("executor: " + notice);
  }
  // A runner killed mid-task left its worktrees in its folder; no task of this runner runs yet.
  std::vector<std::string> known;
  // known holds each non-empty repository once, in listed order.
  for (const std::string& repo : repos) {
    if (!repo.empty() && std::find(known.begin(), known.end(), repo) == known.end()) {
      known.push_back(repo);
    }
  }
  const std::string& name = runner.config().name;
  executor::RemoveLeftWorktreeRoots(name, "", known);
  // The root is cleared before it is remade, so a failure below leaves it empty and runExecute
  // then receives "".
  runner.worktreeRoot().clear();
  // A root is made only when the agent box is ready, because it is made for that box.
  if (const AgentBox& ab = runner.agent_box(); ab.ready()) {
    auto root = executor::MakeWorktreeRoot(name, *ab.box);
    if (root) {
      runner.worktreeRoot() = *root;
    } else {
      log::line("executor: " + root.error().message + " (one is made for each task)");
    }
  }
}

void handleExecute(Runner& runner, std::stop_token stop, const records::Task& task) {
  // The model is chosen once, so the diagnostic, the provider and the ledger charge all name the
  // same one.
  DiagContext dc{runner, stop, task, runner.selectModelFor(task)};
  const AgentBox& agent_box = runner.agent_box();
  // The checks run in order: box, provider, then tool-call support. Each failure posts one
  // execute_fail entry and reports the task failed; the diagnostic gets the scrubbed detail and
  // the failure report the full message.
  if (!agent_box.ready()) {
    dc.ExecuteFail("config", agent_box.refusal);
    return runner.reportFail(stop, task.id, "execute: " + agent_box.refusal);
  }
  auto prov = runner.providerForModel(dc.model);
  if (!prov) {
    dc.ExecuteFail("provider", records::ScrubDetail(prov.error().message));
    return runner.reportFail(stop, task.id, "execute: " + prov.error().message);
  }
  // AsToolCaller gives nullptr for a provider that cannot call tools, and the executor works only
  // through tool calls.
  const llm::ToolCaller* caller = llm::AsToolCaller(**prov);
  if (caller == nullptr) {
    dc.ExecuteFail("config", "model " + fmt::quote(dc.model) + " does not support tool calls");
    return runner.reportFail(
        stop, task.id, "executor: model " + fmt::quote(dc.model) + " does not support tool calls");
  }
  ExecutorConfig settings = ExecutorFor(runner.config().executor, task.project);
  std::optional<executor::RepoPin> pin;
  // A failed read does not fail the task; pin stays empty and runExecute takes it from there.
  if (auto p = PinOf(runner, stop, settings.repo_dir); p) pin = std::move(*p);
  auto out = runExecute(stop, *caller, runner.config().executor, runner.config().name, task,
                        std::move(pin), runner.config().MaxFileBytes(), *agent_box.box,
                        runner.worktreeRoot());
  if (!out) {
    dc.ExecuteFail("executor", records::ScrubDetail(out.error().message));
    return runner.reportFail(stop, task.id, "execute: " + out.error().message);
  }
  // A run without a commit is reported as failed, with the trimmed result text in parentheses
  // after "execute: no change produced".
  if (!out->committed) {
    dc.ExecuteFail("executor", "no change produced");
    return runner.reportFail(
        stop, task.id,
        "execute: no change produced (" + std::string(text::trim_space(out->text)) + ")");
  }

  dc.ExecuteOK(out->tokens_in, out->tokens_out);
  // The result is reported even when the runner is being stopped: the change is pushed.
  ReportOutcome sent = runner.reportComplete(
      stop, task.id, out->text, "report execute completion for " + task.id,
      Charge{runner.endpointForModel(dc.model), out->tokens_in, out->tokens_out, "execute"});
  // Only a delivered report is logged; the execute_ok entry was already posted before reporting.
  if (sent != ReportOutcome::delivered) return;
  log::line("executed task " + task.id + " -> " + executor::firstLine(out->text) +
            " (passed=" + (out->passed ? "true" : "false") + ", model=" + dc.model + ")");
}

void handleReview(Runner& runner, std::stop_token stop, const records::Task& task) {
  DiagContext dc{runner, stop, task, runner.selectModelFor(task)};
  ExecutorConfig settings = ExecutorFor(runner.config().executor, task.project);

  executor::ExecResult exec = ExecResultOf(task.context_refs);
  // Without an execute branch there is nothing to diff.
  if (exec.branch.empty()) {
    dc.ReviewFail("config", "no execute branch in context");
    return runner.reportFail(stop, task.id, "review: no execute branch in context");
  }
  if (!exec.passed) {
    // Nothing to judge: the change never passed its own verification.
    dc.ReviewOK(0, 0);
    (void)runner.reportComplete(stop, task.id, "reject: build/test did not pass",
                                "report review for " + task.id);
    return;
  }

  // A pin failure becomes the diff's error, so both cases leave through the same git failure
  // report.
  auto pin = PinOf(runner, stop, settings.repo_dir);
  executor::ReviewDiffResult diff;
  if (pin) {
    // The diff is always taken against the resolved base_ref, even if the execute task forked from
    // a continue branch.
    diff = executor::ReviewDiff(stop, *pin, settings.base_ref, exec.branch);
  } else {
    diff.error = pin.error();
  }
  if (!diff.ok()) {
    dc.ReviewFail("git", records::ScrubDetail(diff.error->message));
    return runner.reportFail(
        stop, task.id,
        "review: git diff " + exec.branch + ": " + diff.error->message + ": " + diff.output);
  }
  if (diff.cut()) {
    // What lies past the cut could be anything: a model that saw part of it cannot approve it.
    dc.ReviewOK(0, 0);
    (void)runner.reportComplete(stop, task.id, std::string(executor::kCutDiffVerdict),
                                "report review for " + task.id);
    return;
  }
  std::string prompt = executor::ReviewPrompt(task.brief, diff.stat, diff.diff, exec.left_out);
  auto prov = runner.providerForModel(dc.model);
  if (!prov) {
    dc.ReviewFail("provider", records::ScrubDetail(prov.error().message));
    return runner.reportFail(stop, task.id, "review: " + prov.error().message);
  }
  // A review uses plain Complete rather than tool calls, so it needs no tool-call support from the
  // provider.
  auto reply = (*prov)->Complete(stop, prompt);
  if (!reply) {
    dc.ReviewFail("provider", records::ScrubDetail(reply.error().message));
    return runner.reportFail(stop, task.id, "review: " + reply.error().message);
  }
  // reviewVerdict turns the reply text into the verdict that is reported as the result; the
  // reply's token counts go to both review_ok and the ledger charge.
  CompleteReview(dc, executor::reviewVerdict(reply->text), reply->tokens_in, reply->tokens_out);
}

}  // namespace ludra::runner
