#include "executor/workspace.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/text.h"
#include "executor/agent.h"
#include "executor/git_guard.h"

namespace ludra::executor {

namespace {

// Git names a component ending in ".lock" for its own lock files.
bool BadComponent(std::string_view c) {
  return c.empty() || c.front() == '.' || c.ends_with(".lock");
}

bool BadByte(unsigned char ch) {
  if (ch < 0x20 || ch == 0x7f) return true;
  switch (ch) {
    case ' ':
    case '~':
    case '^':
    case ':':
    case '?':
    case '*':
    case '[':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool ValidRefName(std::string_view name) {
  if (name.empty() || name == "@") return false;
  if (name.front() == '-' || name.front() == '+') return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  for (unsigned char ch : name) {
    if (BadByte(ch)) return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (BadComponent(name.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// Whether the repository has an "origin" remote.
bool HasOrigin(std::stop_token stop, const std::string& repo) {
  return git(stop, repo, {"remote", "get-url", "origin"}).ok();
}

// The worktree folder is removed on every way out once it was added, without the caller's
// cancellation so that a stopped run still cleans up. The agent can lock its worktree (it may run
// git) or leave something git refuses to remove; the folder is ours alone, so it goes anyway.
class WorktreeGuard {
 public:
  WorktreeGuard(std::string repo, std::string dir) : repo_(std::move(repo)), dir_(std::move(dir)) {}
  ~WorktreeGuard() {
    const std::stop_token none;
    (void)git(none, repo_, {"worktree", "remove", "--force", "--", dir_});
    std::error_code ec;
    if (!std::filesystem::exists(dir_, ec)) return;
    (void)git(none, repo_, {"worktree", "remove", "--force", "--force", "--", dir_});
    if (!std::filesystem::exists(dir_, ec)) return;
    std::filesystem::remove_all(dir_, ec);
    (void)git(none, repo_, {"worktree", "prune"});
  }
  WorktreeGuard(const WorktreeGuard&) = delete;
  WorktreeGuard& operator=(const WorktreeGuard&) = delete;

 private:
  std::string repo_;
  std::string dir_;
};

// Takes every non-text file out of the index: "--numstat" counts no lines for them ("-\t-\t").
// NUL-separated records without rename pairs keep odd file names intact, and literal pathspecs
// keep a name such as "*" from unstaging other files.
void UnstageBinaries(std::stop_token stop, const GitWorktree& wt) {
  CmdResult numstat = gitIn(stop, wt, {"diff", "--cached", "--numstat", "--no-renames", "-z"});
  if (!numstat.ok()) return;
  const std::string& out = numstat.output;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    std::string_view rec(out.data() + start, end - start);
    start = end + 1;
    size_t t1 = rec.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    if (rec.substr(0, t1) == "-" && rec.substr(t1 + 1, t2 - t1 - 1) == "-") {
      (void)gitIn(stop, wt, {"reset", "-q", "--", std::string(rec.substr(t2 + 1))},
                  {"--literal-pathspecs"});
    }
  }
}

// The id of the commit a reference names, or "" when it names none.
std::string CommitOf(std::stop_token stop, const GitWorktree& wt, const std::string& ref) {
  CmdResult r = gitIn(stop, wt, {"rev-parse", "--verify", "-q", ref + "^{commit}"});
  return r.ok() ? r.output : "";
}

// Pushes the branch and reads origin's branch back: pushed only when it holds commit.
void Push(std::stop_token stop, const TaskSpec& job, const std::string& commit, TaskResult& res) {
  if (!HasOrigin(stop, job.repo_dir)) return;
  CmdResult push = git(stop, job.repo_dir, {"push", "origin", "--", job.branch});
  if (!push.ok()) {
    res.push_error = push.output.empty() ? push.error->message : push.output;
    return;
  }
  const std::string ref = "refs/heads/" + job.branch;
  CmdResult remote = git(stop, job.repo_dir, {"ls-remote", "origin", ref});
  std::string held;
  // Lines of "<id>\t<name>"; names never hold white space.
  std::vector<std::string> words = text::fields(remote.output);
  for (size_t i = 0; remote.ok() && i + 1 < words.size(); i += 2) {
    if (words[i + 1] == ref) held = words[i];
  }
  if (remote.ok() && held == commit) {
    res.pushed = true;
    return;
  }
  res.push_error = "origin's " + ref + " does not hold the new commit " + commit;
  if (!remote.ok()) {
    res.push_error += ": " + (remote.output.empty() ? remote.error->message : remote.output);
  }
}

void TakeLoop(LoopResult loop, TaskResult& res) {
  res.summary = std::move(loop.summary);
  res.done = loop.done;
  res.turns = loop.turns;
  res.tokens_in = loop.tokens_in;
  res.tokens_out = loop.tokens_out;
  res.messages = std::move(loop.messages);
}

// Steps after the worktree exists: the loop, verification, staging, commit and push.
TaskOutcome WorkInTree(std::stop_token stop, const llm::ToolCaller& model, const Registry& tools,
                       const TaskSpec& job, const GitWorktree& wt) {
  TaskOutcome out;
  TaskResult& res = out.result;
  res.branch = job.branch;

  LoopOutcome loop = executor::Run(stop, model, tools, wt.dir, SystemPrompt(job.build_test),
                                   job.task, job.max_iters, job.max_tokens);
  std::optional<Error> loop_error = std::move(loop.error);
  TakeLoop(std::move(loop.result), res);

  if (!job.build_test.empty()) {
    CmdResult verify = runShell(stop, wt.dir, job.build_test, job.verify_limit, job.box);
    res.build_output = std::move(verify.output);
    res.passed = verify.ok();
  }

  // The task's commands may have rewritten .git and the repository's configuration: git goes on
  // only with the git folder worktree add made and with no command configured that it would run.
  if (auto st = CheckDotGit(wt); !st) {
    out.error = st.error();
    return out;
  }
  if (auto st = CheckGitConfig(stop, wt.dir, &wt); !st) {
    out.error = st.error();
    return out;
  }
  // The commit goes to the task's branch whatever the agent did with HEAD, as long as the branch
  // is there to take it.
  const std::string ref = "refs/heads/" + job.branch;
  if (CmdResult tip = gitIn(stop, wt, {"rev-parse", "--verify", "-q", ref + "^{commit}"});
      !tip.ok()) {
    out.error = stop.stop_requested() ? wrap("git rev-parse", *tip.error)
                                      : Error::other("the task's branch " + ref + " is gone");
    return out;
  }
  if (CmdResult head = gitIn(stop, wt, {"symbolic-ref", "HEAD", ref}); !head.ok()) {
    out.error = wrap("git symbolic-ref", *head.error);
    return out;
  }
  if (CmdResult add = gitIn(stop, wt, {"add", "-A"}); !add.ok()) {
    out.error = wrap("git add", *add.error);
    return out;
  }
  UnstageBinaries(stop, wt);
  CmdResult stat = gitIn(stop, wt, {"diff", "--cached", "--stat"});
  // An empty stat means "no change" only when git said so: a failed or stopped diff must not be
  // reported as a run that finished without a change.
  if (!stat.ok()) {
    out.error = wrap("git diff", *stat.error);
    return out;
  }
  res.diff_stat = stat.output;

  if (text::trim_space(res.diff_stat).empty()) {
    res.no_change = true;
    res.passed = false;
    if (text::trim_space(res.build_output).empty()) res.build_output = std::string(kNoChangeText);
    out.error = std::move(loop_error);
    return out;
  }

  std::string msg = job.commit_msg.empty() ? firstLine(job.task) : job.commit_msg;
  const std::string before = CommitOf(stop, wt, ref);
  if (CmdResult commit = gitIn(stop, wt, {"commit", "-q", "-m", msg}, IdentityArgs(stop, wt));
      !commit.ok()) {
    out.error = wrap("git commit", *commit.error);
    out.error->message += ": " + commit.output;
    return out;
  }
  const std::string after = CommitOf(stop, wt, ref);
  if (after.empty() || after == before) {
    out.error = Error::other("git commit: no new commit on " + ref);
    return out;
  }
  res.committed = true;
  if (job.push) Push(stop, job, after, res);
  out.error = std::move(loop_error);
  return out;
}

}  // namespace

CmdResult runShell(std::stop_token stop, const std::string& dir, const std::string& command,
                   std::chrono::milliseconds limit, const Box& box) {
  proc::Options opts;
  opts.dir = dir;
  opts.env = CommandEnv(box);
  opts.stop = std::move(stop);
  opts.timeout = limit;
  return RunCapped(Boxed(box, dir, {"bash", "-lc", command}), opts, false);
}

std::string sanitizeBranch(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == ' ' || c == ':') c = '-';
  }
  return out;
}

std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(text::trim_space(text));
}

Status CheckRefName(std::string_view name) {
  if (ValidRefName(name)) return {};
  return fail(Errc::bad_input, "invalid git reference " + fmt::quote(name));
}

std::string SystemPrompt(std::string_view build_test) {
  std::string p =
      "You are an autonomous coding executor working on a checked-out git repository in a "
      "sandboxed workspace. You have tools to read, write, and edit files, list directories, "
      "grep, and run shell commands. Make the change the task asks for, then run the "
      "verification command and iterate until it passes with exit 0. Verification command:\n\n"
      "    ";
  p += build_test;
  p += "\n\n";
  p += "Use one tool per step. For a large file, do NOT try to read it all at once \u2014 `grep` "
       "for the target, ";
  p += "then `read_file` that line range with `offset`/`limit` before editing. Base every `edit` "
       "on text you ";
  p += "actually read this session (exact whitespace). When the change is made and the "
       "verification command ";
  p += "passes, call `done` with a one-line summary. Never ask questions \u2014 you cannot "
       "receive answers.";
  return p;
}

TaskOutcome ExecuteTask(std::stop_token stop, const llm::ToolCaller& model, const Registry& tools,
                        const TaskSpec& job) {
  TaskOutcome out;
  if (job.repo_dir.empty() || job.branch.empty() || job.task.empty()) {
    out.error = Error::bad_input("ExecuteTask: RepoDir, Branch and Task are required");
    return out;
  }
  // References may come from a task; none may turn into a git option or a refspec.
  for (const std::string* ref : {&job.branch, &job.base_ref}) {
    if (ref->empty()) continue;
    if (auto st = CheckRefName(*ref); !st) {
      out.error = wrap("ExecuteTask", st.error());
      return out;
    }
  }

  // Configuration an earlier task left behind must not run in this one's git calls either.
  if (auto st = CheckGitConfig(stop, job.repo_dir); !st) {
    out.error = wrap("ExecuteTask", st.error());
    return out;
  }

  std::string fork_point;
  if (!HasOrigin(stop, job.repo_dir)) {
    fork_point = job.base_ref.empty() ? "HEAD" : job.base_ref;
  } else {
    std::string ref = job.base_ref.empty() ? "main" : job.base_ref;
    CmdResult fetch = git(stop, job.repo_dir, {"fetch", "origin", "--", ref});
    if (!fetch.ok()) {
      // The output is left out: it may show the remote's address with its credentials.
      out.error = wrap("ExecuteTask: fetch origin/" + ref +
                           " failed; refusing to fork from a possibly-stale local base (a6db0459)",
                       *fetch.error);
      return out;
    }
    fork_point = "origin/" + ref;
  }

  std::string wt = job.worktree_dir.empty()
                       ? path::join(fs::temp_dir(), "ludra-wt-" + sanitizeBranch(job.branch))
                       : job.worktree_dir;
  CmdResult add =
      git(stop, job.repo_dir, {"worktree", "add", "-b", job.branch, "--", wt, fork_point});
  if (!add.ok()) {
    out.error = wrap("worktree add", *add.error);
    out.error->message += ": " + add.output;
    return out;
  }
  WorktreeGuard guard(job.repo_dir, wt);
  auto tree = AttachWorktree(stop, wt);
  if (!tree) {
    out.error = wrap("worktree add", tree.error());
    return out;
  }
  return WorkInTree(stop, model, tools, job, *tree);
}

CmdResult RunCapped(const std::vector<std::string>& argv, proc::Options opts, bool trim) {
  constexpr size_t kMaxCommandOutput = size_t{1} << 20;
  opts.output_cap = std::min(opts.output_cap, kMaxCommandOutput);
  auto out = proc::run(argv, opts);
  if (!out) return {"", out.error()};
  CmdResult r;
  r.output = trim ? std::string(text::trim_space(out->output)) : std::move(out->output);
  if (!out->success()) r.error = Error::other(out->status_text());
  return r;
}

}  // namespace ludra::executor
