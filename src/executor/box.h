// The box the commands a model's choices start (the run tool, the verification command) run in.
// The allow-list judges program names; the box limits what any program can reach: bubblewrap
// (bwrap) shows the file system read-only, the task's worktree and a private /tmp writable, hides
// the runner's configuration, state and credentials, shows the repository's shared git folder
// read-only, and gives the command a PID namespace of its own, so the runner's /proc entry does not
// exist inside and every process started in the box (new sessions included) ends with the command.
// The network stays open: builds fetch their dependencies.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ludra::executor {

struct Box {
  // The bwrap program; empty: commands run without a box (the operator turned it off).
  std::string bwrap{};
  // Folders and files no command may see: each is covered by an empty one of its kind.
  std::vector<std::string> hidden{};
  // The repository's shared git folder: read-only inside, except the folder of the worktree the
  // command works in, which git writes its index and HEAD to.
  std::string git_common_dir{};
  // Variables passed to commands besides MinimalEnv's, by name, with our values.
  std::vector<std::string> pass_env{};
};

// One mount of a box beyond the read-only file system, /dev and /proc.
struct BoxMount {
  enum class Kind { empty_dir, empty_file, read_only, writable };
  Kind kind = Kind::read_only;
  std::string path{};

  bool operator==(const BoxMount&) const = default;
};

// The environment of a command: MinimalEnv(), then each name of pass_env that is set and not empty
// in ours, once, in the order listed. The coordinator's credentials are never passed.
std::vector<std::string> CommandEnv(const Box& box);

// bwrap's arguments running argv in work_dir: "--ro-bind / /", a fresh "/dev" and "/proc", a PID
// namespace and a session of its own, ended with its parent, then the mounts parents first (by
// the number of path elements, in the given order among equals), so a folder shown inside a hidden
// one stays shown and a hidden one inside a shown one stays hidden.
std::vector<std::string> BoxArgs(const std::string& bwrap, const std::vector<BoxMount>& mounts,
                                 const std::string& work_dir, const std::vector<std::string>& argv);

// The mounts of a command in work_dir: an empty /tmp, each hidden path that exists (links
// resolved), the shared git folder read-only, and writable the worktree's own git folder (when
// one names work_dir) and work_dir itself.
std::vector<BoxMount> BoxMounts(const Box& box, const std::string& work_dir);

// argv as it is started: unchanged without a box, else inside one for work_dir.
std::vector<std::string> Boxed(const Box& box, const std::string& work_dir,
                               const std::vector<std::string>& argv);

// The folder of git_common_dir's "worktrees/" whose "gitdir" file names work_dir's ".git"; ""
// when none does. Only the repository's own record counts, never the worktree's ".git" file, which
// the commands in the box can rewrite.
std::string WorktreeGitDir(const std::string& git_common_dir, const std::string& work_dir);

// Runs a command in a box over a fresh temporary folder, to learn at start whether boxes can be
// made here. Errors: "exec: \"bwrap\": ...", "bwrap failed: <its first line of output>".
[[nodiscard]] Status ProbeBox(const Box& box);

}  // namespace ludra::executor
