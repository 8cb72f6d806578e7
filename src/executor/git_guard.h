// The runner's own git calls, made safe against what a task can leave behind. A task's commands run
// as the runner's user: they can rewrite the worktree's ".git" file, the repository's shared
// configuration and hooks, and the user's own git settings. Git runs commands that its
// configuration names (hooks, fsmonitor, filter drivers, ssh and credential helpers, signing,
// remote helpers), so every git call of ours gets the minimal environment, reads neither the
// system's nor the user's settings, pins each such key on its command line, names the worktree's
// git folder explicitly, and refuses configuration whose commands no pin can switch off.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "executor/workspace.h"

namespace ludra::executor {

// "git", the pinned settings ("-c", "core.hooksPath=/dev/null", ...) and args. args[0] is the
// subcommand; fetch, ls-remote and push also get the remote program pinned, and diff neither an
// external diff nor text conversion.
std::vector<std::string> GitArgv(const std::vector<std::string>& args);

// The longest one git call of the runner takes unless SetGitDeadline says otherwise: a huge file
// or a stalled remote must not hold the runner for hours.
inline constexpr std::chrono::seconds kDefaultGitDeadline{600};

// The deadline of every later git call of this process (the runner's setting, read once at
// start); 0 or less restores the default. A call past it is killed and fails with "timed out
// after DURATION".
void SetGitDeadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds GitDeadline();

// Reads the pin of repo. Errors: git's own, "read git configuration: ...".
[[nodiscard]] Result<RepoPin> PinRepository(std::stop_token stop, const std::string& repo);

// A worktree as "worktree add" made it, read before any command of the task ran in it.
struct GitWorktree {
  std::string dir;         // the worktree folder
  std::string git_dir;     // its own git folder, inside the repository's
  std::string common_dir;  // the repository's shared git folder
  std::string dot_git;     // the ".git" file's text as worktree add wrote it
  // Set: the task's own object store, where our git writes the commit's objects (reading the
  // shared one too), so they go with the task.
  std::string objects{};
};

// Reads what worktree add made for dir. Errors: "read PATH: ...", "PATH does not name a git
// folder", or git's own.
[[nodiscard]] Result<GitWorktree> AttachWorktree(std::stop_token stop, const std::string& dir);

// Runs git with args in the worktree, with its git folder, shared folder and work tree named
// explicitly, so no ".git" file in the tree decides where git looks. config holds more global
// options ("-c", "key=value", ...); input, when given, is the command's standard input.
[[nodiscard]] CmdResult gitIn(std::stop_token stop, const GitWorktree& wt,
                              const std::vector<std::string>& args,
                              const std::vector<std::string>& config = {},
                              std::optional<std::string> input = std::nullopt);

// The NUL-terminated records of a "-z" listing; empty records are dropped.
[[nodiscard]] std::vector<std::string_view> SplitNul(std::string_view all);

// The most names gitNamesIn reads.
inline constexpr size_t kMaxGitNames = size_t{64} << 20;

// Runs git with args in the worktree like gitIn (input, when given, on its standard input) and
// splits its output at NUL bytes ("-z"), names kept whole (they may begin or end with white
// space); with one_is_ok, exit status 1 (git's "none matched") counts as success. Errors: git's
// own, "git SUB listed more than 64 MiB of names; refusing to go on without all of them".
[[nodiscard]] Result<std::vector<std::string>> gitNamesIn(
    std::stop_token stop, const GitWorktree& wt, const std::vector<std::string>& args,
    std::optional<std::string> input = std::nullopt, bool one_is_ok = false);

// Refuses a worktree whose ".git" is no longer the file worktree add wrote. Error: "worktree
// .git was changed: it no longer names PATH".
[[nodiscard]] Status CheckDotGit(const GitWorktree& wt);

// Refuses a worktree whose own git folder, or the reflog of branch in the shared folder, holds a
// link or anything but files and folders: git opens the files it writes there (COMMIT_EDITMSG,
// logs/*, ORIG_HEAD) following links, so a planted link would make our git write elsewhere.
// Error: "the worktree's git folder holds PATH, which is not a plain file; refusing to run git
// with it".
[[nodiscard]] Status CheckGitFolder(const GitWorktree& wt, const std::string& branch);

// Refuses configuration, as git reads it for the repository at dir (or the worktree wt when given,
// with its own HEAD, which decides "includeIf onbranch:"), that names a command no pinned setting
// switches off (filter drivers, configured hooks, an alternate-refs command), or that pin did not
// hold (an include, includeIf, url.*.insteadOf or proxy entry). Errors: "git configuration sets
// %q, which runs a command; refusing to run git with it", "git configuration sets %q, which the
// repository did not have when the runner started; refusing to run git with it".
[[nodiscard]] Status CheckGitConfig(std::stop_token stop, const std::string& dir,
                                    const RepoPin& pin, const GitWorktree* wt = nullptr);

// "-c user.name=..." and "-c user.email=..." for the commit in wt: the runner user's own identity
// (from the system and global settings our git calls do not read) for each key the repository does
// not set itself.
std::vector<std::string> IdentityArgs(std::stop_token stop, const GitWorktree& wt);

// Why a commit made in repo ("" for none: outside any repository) would have no author or
// committer, in git's words (its last line), asked as a commit asks: our environment, the
// repository's identity, else the runner user's own. "" when git has both.
std::string MissingIdentity(std::stop_token stop, const std::string& repo);

}  // namespace ludra::executor
