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
  uint64_t used = 0;
  fs::walk(dir, [&](const fs::WalkEntry& e) {
    struct stat st {};
    if (!e.error && ::lstat(e.path.c_str(), &st) == 0)
      used += static_cast<uint64_t>(st.st_blocks) * 512;
    return used > limit ? fs::WalkAction::stop : fs::WalkAction::next;
  });
  if (used <= limit) return ok();
  return fail(Error::other("the worktree grew past " + std::to_string(limit >> 20) +
                           " MiB (\"worktreeMaxMiB\" of the executor section)"));
}

// Gives the owner every right on dir and the folders below it (links are not followed), so that
// a folder the task made unreadable or unwritable can be removed.
void RestoreOwnerRights(const std::string& dir, int depth = 0) {
  struct stat st {};
  if (depth > fs::kMaxWalkDepth || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) RestoreOwnerRights(e.path().string(), depth + 1);
  }
}

// Removes the worktree dir of repo, without any cancellation so that a stopped run still cleans
// up. The agent can lock its worktree, leave something git refuses to remove or folders without
// rights; the folder is ours alone, so it goes anyway, and what cannot go is said in the log.
void RemoveWorktree(const std::string& repo, const std::string& dir) {
  const std::stop_token none;
  RestoreOwnerRights(dir);
  CmdResult removed = git(none, repo, {"worktree", "remove", "--force", "--force", "--", dir});
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) {
    RestoreOwnerRights(dir);
    std::filesystem::remove_all(dir, ec);
    if (ec) log::line("executor: remove worktree " + dir + ": " + ec.message());
  }
  CmdResult pruned = git(none, repo, {"worktree", "prune"});
  if (!pruned.ok()) log::line("executor: git worktree prune: " + pruned.output);
  if (std::filesystem::exists(dir, ec)) {
    log::line("executor: the worktree " + dir + " could not be removed" +
              (removed.ok() ? "" : ": " + removed.output));
  }
}

// The worktree folder is removed on every way out once it was added.
class WorktreeGuard {
 public:
  WorktreeGuard(std::string repo, std::string dir) : repo_(std::move(repo)), dir_(std::move(dir)) {}
  ~WorktreeGuard() { RemoveWorktree(repo_, dir_); }
  WorktreeGuard(const WorktreeGuard&) = delete;
  WorktreeGuard& operator=(const WorktreeGuard&) = delete;

 private:
  std::string repo_;
  std::string dir_;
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

// What of the worktree stays out of the commit, decided from the files themselves before git
// writes any object, so nothing left out ever reaches the shared object store: files larger than
// the limit, files that are not text (a NUL byte in the first 8000 bytes, as git itself judges,
// whatever ".gitattributes" says), and nested repositories, since git looks inside one by running
// git there with the configuration (filter drivers included) the task wrote. Those new or changed,
// and not ignored, are named in the result.
struct LeftOut {
  std::vector<std::string> excluded;  // every such path, kept out of "git add"
  std::vector<std::string> large;     // named: larger than the limit
  std::vector<std::string> not_text;  // named: not text
  std::vector<std::string> nested;    // named: nested repositories
};

// The bytes git reads to decide whether a file is text.
constexpr size_t kTextProbe = 8000;

// Whether the regular file name in the worktree holds a NUL byte in its first kTextProbe bytes,
// read without following any link on the way; one that cannot be read counts as not text.
bool NotText(const std::string& dir, const std::string& name) {
  const std::string full = path::join(dir, name);
  auto fd = OpenBeneath(WorkPath{dir, full, full}, O_RDONLY);
  if (!fd) return true;
  char buf[kTextProbe];
  size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd->get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return std::string_view(buf, have).find('\0') != std::string_view::npos;
}

// Whether name is folder or lies below it.
bool Within(std::string_view name, std::string_view folder) {
  return name.starts_with(folder) && (name.size() == folder.size() || name[folder.size()] == '/');
}

Result<LeftOut> FindLeftOut(std::stop_token stop, const GitWorktree& wt, uint64_t limit) {
  LeftOut out;
  std::vector<std::string> large, nested;
  fs::walk(wt.dir,
           [&](const fs::WalkEntry& e) {
             if (stop.stop_requested()) return fs::WalkAction::stop;
             if (e.error || e.path == wt.dir) return fs::WalkAction::next;
             struct stat st {};
             if (e.is_dir()) {
               // A ".git" of any kind makes the folder a repository to git.
               if (::lstat(path::join(e.path, ".git").c_str(), &st) != 0) {
                 return fs::WalkAction::next;
               }
               nested.push_back(e.path.substr(wt.dir.size() + 1));
               return fs::WalkAction::skip_dir;
             }
             // The worktree's own ".git" is a file; git never stages it.
             if (!e.is_regular() || e.name == ".git") return fs::WalkAction::next;
             if (::lstat(e.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
               large.push_back(e.path.substr(wt.dir.size() + 1));
             }
             return fs::WalkAction::next;
           },
           {.skip_git = true});
  if (stop.stop_requested()) return fail(Error::other("stopped"));
  std::sort(large.begin(), large.end());

  // The new files that are not ignored and the tracked ones that changed. Neither listing looks
  // inside a nested repository: "ls-files" names one as "folder/", and the comparison with the
  // worktree ignores submodules (GitArgv).
  auto untracked = gitNamesIn(stop, wt, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!untracked) return fail(untracked.error());
  auto changed = gitNamesIn(stop, wt, {"diff-files", "-z", "--name-only"});
  if (!changed) return fail(changed.error());
  std::vector<std::string> names = std::move(*untracked);
  names.insert(names.end(), changed->begin(), changed->end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  for (std::string& name : names) {
    if (name.ends_with('/')) {
      name.pop_back();
      if (std::find(nested.begin(), nested.end(), name) == nested.end()) nested.push_back(name);
      continue;
    }
    if (std::any_of(nested.begin(), nested.end(),
                    [&](const std::string& n) { return Within(name, n); })) {
      continue;
    }
    if (std::binary_search(large.begin(), large.end(), name)) {
      out.large.push_back(name);
    } else if (struct stat st{}; ::lstat(path::join(wt.dir, name).c_str(), &st) == 0 &&
                                 S_ISREG(st.st_mode) && NotText(wt.dir, name)) {
      // Only a file is judged: a link is text (git keeps its target), and a folder that replaced
      // a tracked file is a removal, its files listed on their own.
      out.not_text.push_back(name);
    }
  }
  // Naming an ignored path to "git add", even to exclude it, fails; git never takes one anyway.
  const auto ignored = [&](const std::string& p) {
    // (check-ignore takes path names, not pathspecs; a tracked path is never ignored.)
    return gitIn(stop, wt, {"check-ignore", "-q", "--", p}).ok();
  };
  for (const std::string& n : nested) {
    if (!ignored(n)) out.nested.push_back(n);
  }
  out.excluded = out.large;
  for (const std::string& f : large) {
    // A tracked large file the task left alone stays as the index has it, unhashed.
    if (std::find(out.large.begin(), out.large.end(), f) == out.large.end() &&
        gitIn(stop, wt, {"ls-files", "--error-unmatch", "--", ":(literal)" + f}).ok()) {
      out.excluded.push_back(f);
    }
  }
  out.excluded.insert(out.excluded.end(), out.not_text.begin(), out.not_text.end());
  out.excluded.insert(out.excluded.end(), out.nested.begin(), out.nested.end());
  return out;
}

// "git add -A" of everything but the given paths.
CmdResult AddAllBut(std::stop_token stop, const GitWorktree& wt,
                    const std::vector<std::string>& left_out) {
  if (left_out.empty()) return gitIn(stop, wt, {"add", "-A"});
  std::string paths(".");
  for (const std::string& f : left_out) paths += std::string(1, '\0') + ":(exclude,literal)" + f;
  return gitIn(stop, wt, {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"}, {},
               std::move(paths));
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

// Pushes the branch to origin's pinned address from the worktree (whose configuration was just
// checked with its own HEAD) and reads origin's branch back: pushed only when it holds commit.
void Push(std::stop_token stop, const TaskSpec& job, const RepoPin& pin, const GitWorktree& wt,
          const std::string& commit, TaskResult& res) {
  if (!pin.has_origin()) return;
  const std::string ref = "refs/heads/" + job.branch;
  CmdResult push = gitIn(stop, wt, {"push", "--", pin.push_url, ref + ":" + ref});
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

// Commits the index onto ref (at before) with plumbing: the message goes through standard input
// and no file in the git folder is written but the index's and the ref's own (through lock files
// git makes anew), so nothing planted there decides where our git writes.
Error CommitFailed(const CmdResult& r) {
  Error e = wrap("git commit", *r.error);
  e.message += ": " + r.output;
  return e;
}

Result<std::string> Commit(std::stop_token stop, const GitWorktree& wt, const std::string& ref,
                           const std::string& before, const std::string& msg) {
  // commit-tree takes any message; porcelain's refusal is kept.
  if (text::trim_space(msg).empty()) {
    return fail(
        Error::other("git commit: exit status 1: Aborting commit due to empty commit "
                     "message."));
  }
  CmdResult tree = gitIn(stop, wt, {"write-tree"});
  if (!tree.ok()) return fail(CommitFailed(tree));
  std::vector<std::string> args{"commit-tree", tree.output};
  if (!before.empty()) args.insert(args.end(), {"-p", before});
  CmdResult made = gitIn(stop, wt, args, IdentityArgs(stop, wt), msg + "\n");
  if (!made.ok()) return fail(CommitFailed(made));
  CmdResult moved =
      gitIn(stop, wt, {"update-ref", "-m", "commit: " + msg, ref, made.output, before});
  if (!moved.ok()) return fail(CommitFailed(moved));
  if (made.output.empty() || CommitOf(stop, wt, ref) != made.output) {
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
  auto left_out = FindLeftOut(stop, wt, job.max_file_bytes);
  if (!left_out) {
    out.error = left_out.error();
    return out;
  }
  if (CmdResult add = AddAllBut(stop, wt, left_out->excluded); !add.ok()) {
    out.error = wrap("git add", *add.error);
    return out;
  }
  CmdResult stat = gitIn(stop, wt, {"diff", "--cached", "--stat"});
  // An empty stat means "no change" only when git said so: a failed or stopped diff must not be
  // reported as a run that finished without a change.
  if (!stat.ok()) {
    out.error = wrap("git diff", *stat.error);
    return out;
  }
  res.diff_stat = stat.output;
  const bool no_change = text::trim_space(res.diff_stat).empty();
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  NameLeftOut(res.diff_stat,
              "larger than " + (job.max_file_bytes % kMiB == 0
                                    ? std::to_string(job.max_file_bytes / kMiB) + " MiB"
                                    : std::to_string(job.max_file_bytes) + " bytes"),
              left_out->large);
  NameLeftOut(res.diff_stat, "not text", left_out->not_text);
  NameLeftOut(res.diff_stat, "nested repositories", left_out->nested);
  res.left_out = std::move(left_out->large);
  res.not_text = std::move(left_out->not_text);
  res.nested = std::move(left_out->nested);

  if (no_change) {
    res.no_change = true;
    res.passed = false;
    if (text::trim_space(res.build_output).empty()) res.build_output = std::string(kNoChangeText);
    out.error = std::move(loop_error);
    return out;
  }

  std::string msg = job.commit_msg.empty() ? firstLine(job.task) : job.commit_msg;
  const std::string before = CommitOf(stop, wt, ref);
  auto after = Commit(stop, wt, ref, before, msg);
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

std::string DefaultWorktreeDir(std::string_view branch) {
  return path::join(fs::temp_dir(), "ludra-wt-" + sanitizeBranch(branch));
}

void RemoveLeftWorktrees(std::stop_token stop, const std::string& repo,
                         std::string_view branch_prefix) {
  CmdResult list = git(stop, repo, {"worktree", "list", "--porcelain", "-z"});
  if (!list.ok()) {
    log::line("executor: git worktree list in " + repo + ": " + list.output);
    return;
  }
  // Git lists the folders as it made them, links resolved.
  std::vector<std::string> owns{DefaultWorktreeDir(branch_prefix)};
  if (char* real = ::realpath(fs::temp_dir().c_str(), nullptr); real != nullptr) {
    owns.push_back(path::join(real, path::base(owns.front())));
    std::free(real);
  }
  for (std::string_view line : SplitNul(list.output)) {
    if (!line.starts_with("worktree ")) continue;
    const std::string dir(line.substr(9));
    // Only a folder named for one of this runner's branches: the rest, a task's id, holds no
    // character sanitizeBranch changes, so another runner's name never matches.
    const bool ours = std::any_of(owns.begin(), owns.end(), [&](const std::string& own) {
      if (!dir.starts_with(own)) return false;
      std::string_view rest = std::string_view(dir).substr(own.size());
      return !rest.empty() && rest.find_first_of("-/ :") == std::string_view::npos;
    });
    if (!ours) continue;
    log::line("executor: removing the worktree " + dir + " a stopped run left");
    RemoveWorktree(repo, dir);
  }
}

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

  std::string wt = job.worktree_dir.empty() ? DefaultWorktreeDir(job.branch) : job.worktree_dir;
  // Nothing is checked out before the configuration is checked with the new worktree's own git
  // folder and HEAD: checking out runs the filters the configuration names.
  const bool had_branch =
      git(stop, job.repo_dir, {"rev-parse", "--verify", "-q", "refs/heads/" + job.branch}).ok();
  CmdResult add =
      git(stop, job.repo_dir,
          {"worktree", "add", "--no-checkout", "-b", job.branch, "--", wt, *fork_point});
  std::optional<NewBranchGuard> branch_guard;
  if (!had_branch) branch_guard.emplace(job.repo_dir, job.branch, *fork_point);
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
  if (branch_guard) branch_guard->Keep();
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
