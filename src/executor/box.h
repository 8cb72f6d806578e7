// The box the commands a model's choices start (the run tool, the verification command) run in.
// The allow-list judges program names; the box limits what any program can reach. bubblewrap
// (bwrap) shows an allow-list: the system's own folders read-only, the repository's shared git
// folder read-only (the worktree's own git folder with it, so nothing the runner's git later
// opens can be planted there), the task's worktree writable, a private /tmp of a fixed size and an
// empty home folder into which only the folders the operator names are bound. Everything else
// (the runner's configuration, state and spool, other homes, the coordinator's files) is not
// there. The command runs in user, PID, IPC and network namespaces of its own, with no capability
// and no way to make another user namespace, so no mount can be undone; the runner's /proc entry,
// the machine's loopback and its sockets do not exist inside; and every process started in the
// box (new sessions included) ends with the command. Bounds on memory and processes are set
// inside, so they count only the box's own processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ludra::executor {

// What one box command may use.
struct BoxLimits {
  uint64_t tmp_bytes = uint64_t{1} << 30;     // the size of the private /tmp
  uint64_t memory_bytes = uint64_t{4} << 30;  // the data (heap) of each process
  uint64_t processes = 1024;                  // processes of the box at once
};

struct Box {
  // The bwrap program; empty: commands run without a box (the operator turned it off).
  std::string bwrap{};
  // The prlimit program that sets the limits inside the box, a path inside a shown folder.
  std::string prlimit{"/usr/bin/prlimit"};
  // Files and folders inside shown folders that no command may see: each is covered by an empty
  // one of its kind.
  std::vector<std::string> hidden{};
  // The repository's shared git folder, shown read-only.
  std::string git_common_dir{};
  // Variables passed to commands besides MinimalEnv's, by name, with our values.
  std::vector<std::string> pass_env{};
  // The home folder shown empty inside; empty: none is made.
  std::string home{};
  // Folders under home shown writable inside it (build caches, toolchains).
  std::vector<std::string> home_folders{};
  // Set: the command gets outbound access through this user-mode network program (pasta), which
  // reaches neither the host's loopback nor its other addresses; empty: no network at all.
  std::string net_tool{};
  // Set: the user id (and group id) inside the box; an unprivileged one when the runner is root.
  std::string uid{};
  BoxLimits limits{};
};

// One mount of a box beyond /dev and /proc.
struct BoxMount {
  enum class Kind { empty_dir, empty_file, read_only, writable, link };
  Kind kind = Kind::read_only;
  std::string path{};
  std::string target{};  // what a link names; for an empty_dir, its size in bytes when set

  bool operator==(const BoxMount&) const = default;
};

// The folders of the system every box shows read-only, those that exist (a link among them is
// shown as the same link).
std::vector<std::string> SystemFolders();

// The environment of a command: MinimalEnv(), then each name of pass_env that is set and not empty
// in ours, once, in the order listed. The coordinator's credentials are never passed.
std::vector<std::string> CommandEnv(const Box& box);

// bwrap's arguments running argv in work_dir: fresh user, PID, IPC and (unless box.net_tool is
// set) network namespaces, no capability and no further user namespace, a fresh "/dev" and
// "/proc", a session of its own ended with its parent, then the mounts parents first (by the
// number of path elements, in the given order among equals), so a folder shown inside a hidden
// one stays shown and a hidden one inside a shown one stays hidden. The command runs under
// prlimit with the box's limits; with a net_tool, the whole runs under that program.
std::vector<std::string> BoxArgs(const Box& box, const std::vector<BoxMount>& mounts,
                                 const std::string& work_dir, const std::vector<std::string>& argv);

// The mounts of a command in work_dir: the system's folders read-only, a /tmp of the box's size,
// the empty home with its named folders, each hidden path that exists (links resolved), the
// shared git folder read-only and work_dir writable.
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
