#include "executor/git_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/text.h"
#include "executor/tools.h"

namespace ludra::executor {

namespace {

// Each setting that would make one of our git calls run a command some configuration names:
// hooks, the fsmonitor hook, ssh, credential helpers, signing, transports other than local, ssh
// and http(s) (remote helpers, "ext::"), and git calls in submodules and nested repositories,
// which read their own configuration (where a filter driver no pin reaches can be set). Given on
// the command line, each wins over every file; an empty credential.helper empties the list of
// helpers read before it.
constexpr std::string_view kPinned[] = {
    "core.hooksPath=/dev/null",      "core.fsmonitor=false",
    "core.sshCommand=ssh",           "credential.helper=",
    "commit.gpgSign=false",          "push.gpgSign=false",
    "protocol.allow=never",          "protocol.file.allow=always",
    "protocol.ssh.allow=always",     "protocol.https.allow=always",
    "protocol.http.allow=always",    "submodule.recurse=false",
    "fetch.recurseSubmodules=false", "push.recurseSubmodules=no",
    "diff.ignoreSubmodules=all",     "status.submoduleSummary=false",
};

// Subcommands that compare with a worktree or print content: each ignores submodules (else it
// runs "git status" inside every populated one) and runs no diff driver the attributes choose.
bool ComparesContent(std::string_view sub) {
  return sub == "diff" || sub == "diff-files" || sub == "diff-index" || sub == "diff-tree" ||
         sub == "status";
}

// The most configuration CheckGitConfig reads.
constexpr size_t kMaxConfig = size_t{1} << 20;

std::atomic<int64_t> g_deadline_ms{std::chrono::milliseconds(kDefaultGitDeadline).count()};

proc::Options Bounded(proc::Options opts) {
  opts.timeout = GitDeadline();
  return opts;
}

// GitArgv with global options (before the subcommand) of the caller's.
std::vector<std::string> Argv(const std::vector<std::string>& global,
                              const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  for (std::string_view setting : kPinned) {
    argv.emplace_back("-c");
    argv.emplace_back(setting);
  }
  argv.insert(argv.end(), global.begin(), global.end());
  if (args.empty()) return argv;
  const std::string& sub = args.front();
  argv.push_back(sub);
  // A remote's uploadpack and receivepack name the program git starts for it; the first value
  // read wins there, so only an option can pin them.
  if (sub == "fetch" || sub == "ls-remote") argv.emplace_back("--upload-pack=git-upload-pack");
  if (sub == "push") argv.emplace_back("--receive-pack=git-receive-pack");
  if (ComparesContent(sub)) {
    argv.emplace_back("--ignore-submodules=all");
    // Drivers that attributes choose run for diffs unless these say otherwise.
    if (sub != "status") argv.insert(argv.end(), {"--no-ext-diff", "--no-textconv"});
  }
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return argv;
}

std::vector<std::string> TreeOptions(const GitWorktree& wt) {
  return {"--git-dir=" + wt.git_dir, "--work-tree=" + wt.dir};
}

proc::Options TreeRun(std::stop_token stop, const GitWorktree& wt) {
  proc::Options opts;
  opts.dir = wt.dir;
  opts.env = GitEnv();
  // Where the shared folder is comes from a file in the worktree's git folder otherwise.
  opts.env->push_back("GIT_COMMON_DIR=" + wt.common_dir);
  if (!wt.objects.empty()) {
    opts.env->push_back("GIT_OBJECT_DIRECTORY=" + wt.objects);
    opts.env->push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + path::join(wt.common_dir, "objects"));
  }
  opts.stop = std::move(stop);
  opts.timeout = GitDeadline();
  return opts;
}

// Keys whose commands no pinned setting switches off.
bool RunsCommand(std::string_view key, std::string_view value) {
  if (value.empty()) return false;
  if (key.starts_with("filter.")) {
    return key.ends_with(".clean") || key.ends_with(".smudge") || key.ends_with(".process");
  }
  if (key.starts_with("hook.")) return key.ends_with(".command");
  return key == "core.alternaterefscommand";
}

// Keys that decide which files git reads its settings from or where it connects: a task may add
// none, since no pinned setting can take them back.
bool Redirects(std::string_view key) {
  if (key.starts_with("include.") || key.starts_with("includeif.")) return true;
  if (key.starts_with("url."))
    return key.ends_with(".insteadof") || key.ends_with(".pushinsteadof");
  if (key.starts_with("http.")) return key.ends_with(".proxy");
  return false;
}

// Runs argv with standard error kept apart; what is the failure's prefix ("WHAT: exit status 1:
// ERRORS").
Result<proc::Outcome> RunWhole(const std::vector<std::string>& argv, proc::Options opts,
                               const std::string& what, bool one_is_ok = false) {
  opts.merge_stderr = false;
  auto out = proc::run(argv, opts);
  if (!out) return fail(wrap(what, out.error()));
  const bool one = one_is_ok && out->exit_status == 1 && !out->timed_out && !out->cancelled;
  if (!out->success() && !one) {
    std::string why = what + ": " + out->status_text();
    if (std::string_view err = text::trim_space(out->errors); !err.empty()) {
      why += ": " + std::string(err);
    }
    return fail(Error::other(std::move(why)));
  }
  return std::move(*out);
}

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;

// The configuration as git reads it for dir (or the worktree wt), key and value, in order.
Result<ConfigEntries> ReadConfig(std::stop_token stop, const std::string& dir,
                                 const GitWorktree* wt) {
  proc::Options opts;
  if (wt != nullptr) {
    opts = TreeRun(std::move(stop), *wt);
  } else {
    opts.dir = dir;
    opts.env = GitEnv();
    opts.stop = std::move(stop);
    opts.timeout = GitDeadline();
  }
  opts.output_cap = kMaxConfig;
  std::vector<std::string> global;
  if (wt != nullptr) global = TreeOptions(*wt);
  auto out = RunWhole(Argv(global, {"config", "--list", "-z"}), opts, "read git configuration");
  if (!out) return fail(out.error());
  if (out->output_truncated) {
    return fail(
        Error::forbidden("git configuration is larger than 1 MiB; refusing to run git with it"));
  }
  ConfigEntries entries;
  for (std::string_view entry : SplitNul(out->output)) {
    size_t nl = entry.find('\n');
    std::string_view key = entry.substr(0, nl);
    std::string_view value =
        nl == std::string_view::npos ? std::string_view{} : entry.substr(nl + 1);
    entries.emplace_back(std::string(key), std::string(value));
  }
  return entries;
}

// The runner user's own value of key: the global settings, else the system's, as git reads them
// outside any repository.
std::string UserSetting(std::stop_token stop, const std::string& key) {
  proc::Options opts;
  opts.dir = "/";
  opts.env = MinimalEnv();
  for (const char* name :
       {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') opts.env->push_back(std::string(name) + "=" + v);
  }
  opts.stop = std::move(stop);
  for (const char* scope : {"--global", "--system"}) {
    CmdResult r = RunCapped({"git", "config", scope, "--get", key}, Bounded(opts), true);
    if (r.ok() && !r.output.empty()) return r.output;
  }
  return "";
}

}  // namespace

std::vector<std::string_view> SplitNul(std::string_view all) {
  std::vector<std::string_view> out;
  while (!all.empty()) {
    size_t end = all.find('\0');
    if (end != 0) out.push_back(all.substr(0, end));
    all = end == std::string_view::npos ? std::string_view{} : all.substr(end + 1);
  }
  return out;
}

void SetGitDeadline(std::chrono::milliseconds deadline) {
  if (deadline.count() <= 0) deadline = kDefaultGitDeadline;
  g_deadline_ms.store(deadline.count());
}

std::chrono::milliseconds GitDeadline() { return std::chrono::milliseconds(g_deadline_ms.load()); }

std::vector<std::string> GitEnv() {
  std::vector<std::string> env = MinimalEnv();
  // No system or user settings; no terminal prompt and no askpass program (an empty GIT_ASKPASS
  // also keeps git from core.askPass), so a push that needs credentials fails at once.
  for (const char* e : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                        "GIT_ATTR_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS="}) {
    env.emplace_back(e);
  }
  return env;
}

std::vector<std::string> GitArgv(const std::vector<std::string>& args) { return Argv({}, args); }

CmdResult git(std::stop_token stop, const std::string& dir, const std::vector<std::string>& args) {
  proc::Options opts;
  opts.dir = dir;
  opts.env = GitEnv();
  opts.stop = std::move(stop);
  return RunCapped(GitArgv(args), Bounded(std::move(opts)), true);
}

Result<GitWorktree> AttachWorktree(std::stop_token stop, const std::string& dir) {
  GitWorktree wt;
  wt.dir = dir;
  std::string dot = path::join(dir, ".git");
  auto text = fs::read_file(dot);
  if (!text) return fail(text.error());
  wt.dot_git = std::move(*text);
  std::string_view named = text::trim_space(wt.dot_git);
  if (!named.starts_with("gitdir: "))
    return fail(Error::other(dot + " does not name a git folder"));
  named = text::trim_space(named.substr(8));
  wt.git_dir = path::is_abs(named) ? path::clean(named) : path::join(dir, named);

  proc::Options opts;
  opts.dir = dir;
  opts.env = GitEnv();
  opts.stop = std::move(stop);
  CmdResult common = RunCapped(Argv({"--git-dir=" + wt.git_dir},
                                    {"rev-parse", "--path-format=absolute", "--git-common-dir"}),
                               Bounded(std::move(opts)), true);
  if (!common.ok()) return fail(wrap("rev-parse", *common.error));
  wt.common_dir = std::move(common.output);
  return wt;
}

CmdResult gitIn(std::stop_token stop, const GitWorktree& wt, const std::vector<std::string>& args,
                const std::vector<std::string>& config, std::optional<std::string> input) {
  std::vector<std::string> global = TreeOptions(wt);
  global.insert(global.end(), config.begin(), config.end());
  proc::Options opts = TreeRun(std::move(stop), wt);
  opts.stdin_data = std::move(input);
  return RunCapped(Argv(global, args), std::move(opts), true);
}

Result<std::vector<std::string>> gitNamesIn(std::stop_token stop, const GitWorktree& wt,
                                            const std::vector<std::string>& args,
                                            std::optional<std::string> input, bool one_is_ok) {
  proc::Options opts = TreeRun(std::move(stop), wt);
  opts.output_cap = kMaxGitNames;
  opts.stdin_data = std::move(input);
  const std::string sub = "git" + (args.empty() ? "" : " " + args.front());
  auto out = RunWhole(Argv(TreeOptions(wt), args), opts, sub, one_is_ok);
  if (!out) return fail(out.error());
  if (out->output_truncated) {
    return fail(Error::other(sub + " listed more than " + std::to_string(kMaxGitNames >> 20) +
                             " MiB of names; refusing to go on without all of them"));
  }
  std::vector<std::string> names;
  for (std::string_view name : SplitNul(out->output)) names.emplace_back(name);
  return names;
}

Status CheckDotGit(const GitWorktree& wt) {
  const auto changed = [&] {
    return Error::forbidden("worktree .git was changed: it no longer names " + wt.git_dir);
  };
  std::string dot = path::join(wt.dir, ".git");
  struct stat st {};
  if (::lstat(dot.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != wt.dot_git.size()) {
    return fail(changed());
  }
  auto text = fs::read_file(dot);
  if (!text || *text != wt.dot_git) return fail(changed());
  return ok();
}

Status CheckGitFolder(const GitWorktree& wt, const std::string& branch) {
  std::string bad;
  fs::walk(wt.git_dir, [&](const fs::WalkEntry& e) {
    if (e.error || (!e.is_dir() && !e.is_regular())) {
      bad = e.path;
      return fs::WalkAction::stop;
    }
    return fs::WalkAction::next;
  });
  if (bad.empty()) {
    const std::string log = path::join({wt.common_dir, "logs", "refs", "heads", branch});
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) bad = log;
  }
  if (bad.empty()) return ok();
  return fail(Error::forbidden("the worktree's git folder holds " + bad +
                               ", which is not a plain file; refusing to run git with it"));
}

Status CheckGitConfig(std::stop_token stop, const std::string& dir, const RepoPin& pin,
                      const GitWorktree* wt) {
  auto entries = ReadConfig(std::move(stop), dir, wt);
  if (!entries) return fail(entries.error());
  for (const auto& [key, value] : *entries) {
    if (RunsCommand(key, value)) {
      return fail(Error::forbidden("git configuration sets " + fmt::quote(key) +
                                   ", which runs a command; refusing to run git with it"));
    }
    if (Redirects(key) && std::find(pin.redirects.begin(), pin.redirects.end(),
                                    key + "\n" + value) == pin.redirects.end()) {
      return fail(Error::forbidden("git configuration sets " + fmt::quote(key) +
                                   ", which the repository did not have when the runner "
                                   "started; refusing to run git with it"));
    }
  }
  return ok();
}

Result<RepoPin> PinRepository(std::stop_token stop, const std::string& repo) {
  RepoPin pin;
  pin.repo = repo;
  auto entries = ReadConfig(stop, repo, nullptr);
  if (!entries) return fail(entries.error());
  for (const auto& [key, value] : *entries) {
    if (Redirects(key)) pin.redirects.push_back(key + "\n" + value);
  }
  if (CmdResult url = git(stop, repo, {"remote", "get-url", "origin"}); url.ok()) {
    pin.fetch_url = std::move(url.output);
    CmdResult push = git(stop, repo, {"remote", "get-url", "--push", "origin"});
    pin.push_url = push.ok() && !push.output.empty() ? std::move(push.output) : pin.fetch_url;
  } else if (stop.stop_requested()) {
    return fail(wrap("git remote", *url.error));
  }
  return pin;
}

namespace {

// "-c key=value" for each identity key the repository leaves unset (repo_sets says) and the
// runner user sets.
std::vector<std::string> UserIdentityArgs(std::stop_token stop,
                                          const std::function<bool(const char* key)>& repo_sets) {
  std::vector<std::string> args;
  for (const char* key : {"user.name", "user.email"}) {
    if (repo_sets(key)) continue;
    std::string value = UserSetting(stop, key);
    if (value.empty()) continue;
    args.emplace_back("-c");
    args.push_back(std::string(key) + "=" + value);
  }
  return args;
}

}  // namespace

std::vector<std::string> IdentityArgs(std::stop_token stop, const GitWorktree& wt) {
  return UserIdentityArgs(stop, [&](const char* key) {
    return gitIn(stop, wt, {"config", "--get", key}).ok();
  });
}

std::string MissingIdentity(std::stop_token stop, const std::string& repo) {
  const std::string dir = repo.empty() ? "/" : repo;
  std::vector<std::string> identity = UserIdentityArgs(stop, [&](const char* key) {
    return !repo.empty() && git(stop, dir, {"config", "--get", key}).ok();
  });
  proc::Options opts;
  opts.dir = dir;
  opts.env = GitEnv();
  opts.stop = stop;
  // git var refuses exactly where commit-tree would: no name, or no address it can stand by.
  for (const char* var : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"}) {
    CmdResult r = RunCapped(Argv(identity, {"var", var}), Bounded(opts), true);
    if (r.ok()) continue;
    std::string_view said = r.output;
    if (size_t nl = said.rfind('\n'); nl != std::string_view::npos) said = said.substr(nl + 1);
    return said.empty() ? r.error->message : std::string(said);
  }
  return "";
}

}  // namespace ludra::executor
