#include "executor/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/text.h"
#include "executor/agent.h"
#include "executor/git_guard.h"
#include "executor/paths.h"
#include "executor/snapshot.h"
#include "executor/tree.h"
#include "executor/worktree_root.h"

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
  return !path::any_element(name, BadComponent);
}

// Refuses a worktree that takes more than limit bytes of disk (0: no limit).
Status CheckWorktreeSize(const std::string& dir, uint64_t limit) {
  if (limit == 0) return ok();
  auto used = TreeBytes(dir, limit);
  if (!used) return fail(used.error());
  if (*used <= limit) return ok();
  return fail(Error::other("the worktree grew past " + std::to_string(limit >> 20) +
                           " MiB (\"worktreeMaxMiB\" of the executor section)"));
}

// Removes the task's folder (its worktree and object store) and git's record of the worktree,
// without any cancellation so that a stopped run still cleans up. Git never looks at the
// worktree for it (a removal through git reads its status). What cannot go stays in the runner's
// own folder, removed at its next start.
void RemoveTaskFolder(const std::string& repo, const std::string& folder,
                      const std::string& git_dir) {
  if (auto st = RemoveTree(folder); !st) {
    log::line("executor: the task's folder " + folder +
              " could not be removed: " + st.error().message);
  }
  // A locked worktree's record outlives a prune.
  if (!git_dir.empty()) {
    if (auto st = RemoveTree(git_dir); !st) log::line("executor: " + st.error().message);
  }
  CmdResult pruned = git(std::stop_token{}, repo, {"worktree", "prune"});
  if (!pruned.ok()) log::line("executor: git worktree prune: " + pruned.output);
}

// The worktree folder is removed on every way out once it was added.
class WorktreeGuard {
 public:
  WorktreeGuard(std::string repo, std::string dir) : repo_(std::move(repo)), dir_(std::move(dir)) {}
  ~WorktreeGuard() { RemoveTaskFolder(repo_, dir_, git_dir_); }
  // The worktree's own git folder, as read right after it was made.
  void SetGitDir(std::string git_dir) { git_dir_ = std::move(git_dir); }
  WorktreeGuard(const WorktreeGuard&) = delete;
  WorktreeGuard& operator=(const WorktreeGuard&) = delete;

 private:
  std::string repo_;
  std::string dir_;
  std::string git_dir_;
};

// A worktree folder made for one task goes with it.
class RootGuard {
 public:
  explicit RootGuard(std::string root) : root_(std::move(root)) {}
  ~RootGuard() {
    if (auto st = RemoveTree(root_); !st) log::line("executor: " + st.error().message);
  }
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;

 private:
  std::string root_;
};

// A branch "worktree add" made is deleted again unless the worktree came up whole: a task that
// never started leaves nothing behind. Declared before the WorktreeGuard, so the worktree that has
// the branch checked out is gone first.
class NewBranchGuard {
 public:
  NewBranchGuard(std::string repo, std::string branch, std::string commit)
      : repo_(std::move(repo)), ref_("refs/heads/" + branch), commit_(std::move(commit)) {}
  ~NewBranchGuard() {
    // Only while it still names the fork point: then it holds nothing of anyone's.
    if (!keep_) (void)git(std::stop_token{}, repo_, {"update-ref", "-d", ref_, commit_});
  }
  void Keep() { keep_ = true; }
  NewBranchGuard(const NewBranchGuard&) = delete;
  NewBranchGuard& operator=(const NewBranchGuard&) = delete;

 private:
  std::string repo_;
  std::string ref_;
  std::string commit_;
  bool keep_ = false;
};

// The branch names an ls-remote listing holds, a few of them, for a message: " (origin has: a,
// b)"; "" when it lists none.
std::string BranchesNamed(std::string_view listing) {
  constexpr size_t kShown = 8;
  std::vector<std::string> names;
  size_t total = 0;
  for (const std::string& word : text::fields(listing)) {
    if (!word.starts_with("refs/heads/")) continue;
    if (++total <= kShown) names.push_back(word.substr(11));
  }
  if (names.empty()) return "";
  std::string out = " (it has: ";
  for (size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
  if (total > kShown) out += ", …";
  return out + ")";
}

// The commit a task forks from. With origin: base (or "main") fetched from origin's pinned address
// into kBaseRef, which is deleted first so that nothing a task left there survives a failed fetch.
// Without origin: base (or HEAD) in the repository.
Result<std::string> ForkPoint(std::stop_token stop, const TaskSpec& job, const RepoPin& pin) {
  if (!pin.has_origin()) {
    std::string ref = job.base_ref.empty() ? "HEAD" : job.base_ref;
    CmdResult id = git(stop, job.repo_dir, {"rev-parse", "--verify", "-q", ref + "^{commit}"});
    if (id.ok()) return std::move(id.output);
    if (stop.stop_requested()) return fail(wrap("git rev-parse", *id.error));
    CmdResult local =
        git(stop, job.repo_dir, {"for-each-ref", "--format=%(refname)", "refs/heads"});
    return fail(Errc::not_found, "ExecuteTask: the repository has no branch " + fmt::quote(ref) +
                                     " to fork from" +
                                     BranchesNamed(local.ok() ? local.output : ""));
  }
  const std::string ref = job.base_ref.empty() ? "main" : job.base_ref;
  const std::string source = ref.starts_with("refs/") ? ref : "refs/heads/" + ref;
  const std::string base(kBaseRef);
  const std::string why = "ExecuteTask: fetch origin/" + ref +
                          " failed; refusing to fork from a possibly-stale local base (a6db0459)";
  (void)git(stop, job.repo_dir, {"update-ref", "--no-deref", "-d", base});
  CmdResult fetch = git(stop, job.repo_dir,
                        {"fetch", "--no-tags", "--no-write-fetch-head", "--", pin.fetch_url,
                         "+" + source + ":" + base});
  if (!fetch.ok()) {
    // Origin answering without the branch is a setting to mend, not a network failure. The
    // output is left out: it may show the remote's address with its credentials.
    CmdResult heads = git(stop, job.repo_dir, {"ls-remote", "--heads", "--", pin.fetch_url});
    if (heads.ok()) {
      std::vector<std::string> words = text::fields(heads.output);
      if (std::find(words.begin(), words.end(), source) == words.end()) {
        return fail(Errc::not_found, why + ": origin has no branch " + fmt::quote(ref) +
                                         BranchesNamed(heads.output));
      }
    }
    return fail(wrap(why, *fetch.error));
  }
  CmdResult id = git(stop, job.repo_dir, {"rev-parse", "--verify", "-q", base + "^{commit}"});
  if (!id.ok()) return fail(wrap(why, *id.error));
  return std::move(id.output);
}

// A line naming the files left out for why, after the diff stat; none without files. Names with
// control characters are quoted, so each stays on the line.
void NameLeftOut(std::string& stat, const std::string& why, const std::vector<std::string>& names) {
  if (names.empty()) return;
  if (!stat.empty()) stat += "\n";
  stat += "left out of the commit (" + why + "):";
  for (size_t i = 0; i < names.size(); ++i) {
    const bool plain = std::none_of(names[i].begin(), names[i].end(), [](unsigned char c) {
      return c < 0x20 || c == 0x7f || c == '"';
    });
    stat += (i == 0 ? " " : ", ") + (plain ? names[i] : fmt::quote(names[i]));
  }
}

// The id of the commit a reference names, or "" when it names none.
std::string CommitOf(std::stop_token stop, const GitWorktree& wt, const std::string& ref) {
  CmdResult r = gitIn(stop, wt, {"rev-parse", "--verify", "-q", ref + "^{commit}"});
  return r.ok() ? r.output : "";
}

// Pushes commit to the branch at origin's pinned address from the worktree (whose configuration
// was just checked with its own HEAD) and reads origin's branch back: pushed only when it holds
// commit.
void Push(std::stop_token stop, const TaskSpec& job, const RepoPin& pin, const GitWorktree& wt,
          const std::string& commit, TaskResult& res) {
  if (!pin.has_origin()) return;
  const std::string ref = "refs/heads/" + job.branch;
  CmdResult push = gitIn(stop, wt, {"push", "--", pin.push_url, commit + ":" + ref});
  if (!push.ok()) {
    res.push_error = push.output.empty() ? push.error->message : push.output;
    return;
  }
  CmdResult remote = gitIn(stop, wt, {"ls-remote", "--", pin.push_url, ref});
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

// Commits tree onto before with plumbing: the message goes through standard input and no file in
// the git folder is written but the ref's own (through a lock file git makes anew), so nothing
// planted there decides where our git writes. With ref, the reference moves to the new commit;
// without, the commit is only in the task's object store until it is pushed.
Error CommitFailed(const CmdResult& r) {
  Error e = wrap("git commit", *r.error);
  e.message += ": " + r.output;
  return e;
}

Result<std::string> Commit(std::stop_token stop, const GitWorktree& wt, const std::string& tree,
                           const std::string& ref, const std::string& before,
                           const std::string& msg) {
  // commit-tree takes any message; porcelain's refusal is kept.
  if (text::trim_space(msg).empty()) {
    return fail(
        Error::other("git commit: exit status 1: Aborting commit due to empty commit "
                     "message."));
  }
  std::vector<std::string> args{"commit-tree", tree};
  if (!before.empty()) args.insert(args.end(), {"-p", before});
  CmdResult made = gitIn(stop, wt, args, IdentityArgs(stop, wt), msg + "\n");
  if (!made.ok()) return fail(CommitFailed(made));
  if (made.output.empty()) return fail(Error::other("git commit: no new commit"));
  if (ref.empty()) return std::move(made.output);
  CmdResult moved =
      gitIn(stop, wt, {"update-ref", "-m", "commit: " + msg, ref, made.output, before});
  if (!moved.ok()) return fail(CommitFailed(moved));
  if (CommitOf(stop, wt, ref) != made.output) {
    return fail(Error::other("git commit: no new commit on " + ref));
  }
  return std::move(made.output);
}

void TakeLoop(LoopResult loop, TaskResult& res) {
  res.summary = std::move(loop.summary);
  res.done = loop.done;
  res.turns = loop.turns;
  res.tokens_in = loop.tokens_in;
  res.tokens_out = loop.tokens_out;
  res.messages = std::move(loop.messages);
}

// The tree of the worktree's files read as data (SnapshotTree), its diff stat against before and
// the lines naming what was left out, into res; no change sets res.no_change.
Result<std::string> Stage(std::stop_token stop, const TaskSpec& job, const GitWorktree& wt,
                          const std::string& before, TaskResult& res) {
  auto snap = SnapshotTree(stop, wt, before, job.max_file_bytes, job.max_worktree_bytes);
  if (!snap) return fail(snap.error());
  CmdResult stat = gitIn(stop, wt, {"diff", "--stat", before, snap->tree});
  // An empty stat means "no change" only when git said so: a failed or stopped diff must not be
  // reported as a run that finished without a change.
  if (!stat.ok()) return fail(wrap("git diff", *stat.error));
  res.diff_stat = stat.output;
  res.no_change = text::trim_space(res.diff_stat).empty();
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  NameLeftOut(res.diff_stat,
              "larger than " + (job.max_file_bytes % kMiB == 0
                                    ? std::to_string(job.max_file_bytes / kMiB) + " MiB"
                                    : std::to_string(job.max_file_bytes) + " bytes"),
              snap->large);
  NameLeftOut(res.diff_stat, "not text", snap->not_text);
  NameLeftOut(res.diff_stat, "nested repositories", snap->nested);
  res.left_out = std::move(snap->large);
  res.not_text = std::move(snap->not_text);
  res.nested = std::move(snap->nested);
  return std::move(snap->tree);
}

// Steps after the worktree exists: the loop, verification, staging, commit and push.
TaskOutcome WorkInTree(std::stop_token stop, const llm::ToolCaller& model, const Registry& tools,
                       const TaskSpec& job, const RepoPin& pin, const GitWorktree& wt) {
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
  // only with the git folder worktree add made and, once HEAD names the task's branch again, with
  // no command configured that it would run and no include or redirection added.
  if (auto st = CheckDotGit(wt); !st) {
    out.error = st.error();
    return out;
  }
  if (auto st = CheckGitFolder(wt, job.branch); !st) {
    out.error = st.error();
    return out;
  }
  if (auto st = CheckWorktreeSize(wt.dir, job.max_worktree_bytes); !st) {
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
  if (auto st = CheckGitConfig(stop, wt.dir, pin, &wt); !st) {
    out.error = st.error();
    return out;
  }
  const std::string before = CommitOf(stop, wt, ref);
  auto tree = Stage(stop, job, wt, before, res);
  if (!tree) {
    out.error = tree.error();
    return out;
  }
  if (res.no_change) {
    res.passed = false;
    if (text::trim_space(res.build_output).empty()) res.build_output = std::string(kNoChangeText);
    out.error = std::move(loop_error);
    return out;
  }

  std::string msg = job.commit_msg.empty() ? firstLine(job.task) : job.commit_msg;
  // A commit in the task's own store is only pushed; the branch stays where it forked.
  auto after = Commit(stop, wt, *tree, wt.objects.empty() ? ref : "", before, msg);
  if (!after) {
    out.error = after.error();
    return out;
  }
  res.committed = true;
  if (job.push) Push(stop, job, pin, wt, *after, res);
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
  return CappedResult(RunInBox(box, dir, {"bash", "-lc", command}, LimitOutput(opts)), opts, false);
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

  RepoPin pin;
  if (job.pin) {
    pin = *job.pin;
  } else {
    auto read = PinRepository(stop, job.repo_dir);
    if (!read) {
      out.error = wrap("ExecuteTask", read.error());
      return out;
    }
    pin = std::move(*read);
  }
  // Configuration an earlier task left behind must not run in this one's git calls either.
  if (auto st = CheckGitConfig(stop, job.repo_dir, pin); !st) {
    out.error = wrap("ExecuteTask", st.error());
    return out;
  }
  auto fork_point = ForkPoint(stop, job, pin);
  if (!fork_point) {
    out.error = std::move(fork_point.error());
    return out;
  }

  // The worktree lies in a folder of the runner's own, at a name no one could choose first.
  std::optional<RootGuard> own_root;
  std::string root = job.worktree_root;
  if (root.empty()) {
    auto made = MakeWorktreeRoot("task", job.box);
    if (!made) {
      out.error = made.error();
      return out;
    }
    root = *made;
    own_root.emplace(root);
  }
  auto folder = NewTaskFolder(root);
  if (!folder) {
    out.error = folder.error();
    return out;
  }
  const std::string wt = path::join(*folder, "work");
  // Nothing is checked out before the configuration is checked with the new worktree's own git
  // folder and HEAD: checking out runs the filters the configuration names.
  const bool had_branch =
      git(stop, job.repo_dir, {"rev-parse", "--verify", "-q", "refs/heads/" + job.branch}).ok();
  std::optional<NewBranchGuard> branch_guard;
  WorktreeGuard guard(job.repo_dir, *folder);
  CmdResult add =
      git(stop, job.repo_dir,
          {"worktree", "add", "--no-checkout", "-b", job.branch, "--", wt, *fork_point});
  if (!had_branch) branch_guard.emplace(job.repo_dir, job.branch, *fork_point);
  if (!add.ok()) {
    out.error = wrap("worktree add", *add.error);
    out.error->message += ": " + add.output;
    return out;
  }
  auto tree = AttachWorktree(stop, wt);
  if (!tree) {
    out.error = wrap("worktree add", tree.error());
    return out;
  }
  if (path::within(path::join(tree->common_dir, "worktrees"), tree->git_dir)) {
    guard.SetGitDir(tree->git_dir);
  }
  if (auto st = CheckGitConfig(stop, wt, pin, &*tree); !st) {
    out.error = wrap("worktree add", st.error());
    return out;
  }
  if (CmdResult co = gitIn(stop, *tree, {"reset", "-q", "--hard"}); !co.ok()) {
    out.error = wrap("worktree add", *co.error);
    out.error->message += ": " + co.output;
    return out;
  }
  if (auto st = GiveWorktreeToBox(job.box, wt); !st) {
    out.error = st.error();
    return out;
  }
  // Pushed, the task's objects live in a store of its own that goes with it, and so does the
  // branch; kept here, they are the only copy.
  if (pin.has_origin() && job.push) {
    tree->objects = path::join(*folder, "objects");
    if (::mkdir(tree->objects.c_str(), 0700) != 0) {
      out.error = fs::os_failure("mkdir", tree->objects, errno);
      return out;
    }
  } else if (branch_guard) {
    branch_guard->Keep();
  }
  return WorkInTree(stop, model, tools, job, pin, *tree);
}

CmdResult RunCapped(const std::vector<std::string>& argv, proc::Options opts, bool trim) {
  opts = LimitOutput(std::move(opts));
  return CappedResult(proc::run(argv, opts), opts, trim);
}

proc::Options LimitOutput(proc::Options opts) {
  constexpr size_t kMaxCommandOutput = size_t{1} << 20;
  opts.output_cap = std::min(opts.output_cap, kMaxCommandOutput);
  return opts;
}

CmdResult CappedResult(Result<proc::Outcome> out, const proc::Options& opts, bool trim) {
  if (!out) return {"", out.error()};
  CmdResult r;
  r.output = trim ? std::string(text::trim_space(out->output)) : std::move(out->output);
  if (out->timed_out) {
    r.error = Error::other("timed out after " + duration::format(opts.timeout));
  } else if (!out->success()) {
    r.error = Error::other(out->status_text());
  }
  return r;
}

}  // namespace ludra::executor
