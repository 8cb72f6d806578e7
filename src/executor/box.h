// The box the commands a model's choices start (the run tool, the verification command) run in.
// The allow-list judges program names; the box limits what any program can reach. bubblewrap
// (bwrap) shows an allow-list: the system's own folders read-only, the repository's shared git
// folder read-only (the worktree's own git folder with it, so nothing the runner's git later
// opens can be planted there), the task's worktree writable, a private /tmp of a fixed size and an
// empty home folder into which only the folders the operator names are bound. Everything else
// (the runner's configuration, state and spool, other homes, the coordinator's files) is not
// there. The command runs in user, PID, IPC, UTS and network namespaces of its own, with no
// capability and no way to make another user namespace, so no mount can be undone; the runner's
// /proc entry, the machine's loopback and its sockets do not exist inside, and /proc/sys is
// read-only; and every process started in the box (new sessions included) ends with the command.
// A root runner drops to an unprivileged user before bwrap starts, so the box is that user
// outside too (a namespace root makes maps its box user to root). Every tmpfs of the box has a
// size; bounds on memory and processes are set inside, so they count only the box's own
// processes. The repository's configuration is shown without its credentials, and no file the
// box leaves is set-uid or set-gid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/proc.h"

namespace ludra::executor {

// What one box command may use.
struct BoxLimits {
  uint64_t tmp_bytes = uint64_t{1} << 30;     // the size of each tmpfs: /tmp, home, /dev/shm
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
  // Set: the user id (and group id) the box is made as outside, dropped to through setpriv
  // before bwrap starts (a root runner's box user); the worktree is handed to it
  // (GiveWorktreeToBox). Empty: the runner's own user.
  std::string host_user{};
  // The setpriv program that drops to host_user.
  std::string setpriv{"/usr/bin/setpriv"};
  // Set: a file shown read-only in place of git_common_dir's "config" (RunInBox writes the
  // repository's configuration there without its credentials).
  std::string git_config{};
  BoxLimits limits{};
  // Set: each command runs in a cgroup of its own (CgroupPlaceHere) bounding the memory of all
  // its processes together (limits.memory_bytes, shared memory and tmpfs pages counted) and
  // their number; a command whose cgroup cannot be made does not run.
  bool own_cgroup = false;
};

// The user id host_user names (its group id is the same number); none when it names none.
std::optional<uid_t> HostUserId(const Box& box);

// One mount of a box beyond /dev and /proc.
struct BoxMount {
  enum class Kind { empty_dir, empty_file, read_only, writable, link, file_from };
  Kind kind = Kind::read_only;
  std::string path{};
  // What a link names; for an empty_dir, its size in bytes when set; for file_from, the file
  // shown read-only at path.
  std::string target{};

  bool operator==(const BoxMount&) const = default;
};

// The folders of the system every box shows read-only, those that exist (a link among them is
// shown as the same link).
std::vector<std::string> SystemFolders();

// The environment of a command: MinimalEnv(), then each name of pass_env that is set and not empty
// in ours, once, in the order listed. The coordinator's credentials are never passed.
std::vector<std::string> CommandEnv(const Box& box);

// bwrap's arguments running argv in work_dir: fresh user, PID, IPC, UTS and (unless box.net_tool
// is set) network namespaces, no capability and no further user namespace, a fresh "/dev" and
// "/proc" with "/proc/sys" read-only, a session of its own ended with its parent, then the mounts
// parents first (by the
// number of path elements, in the given order among equals), so a folder shown inside a hidden
// one stays shown and a hidden one inside a shown one stays hidden. The command runs under
// prlimit with the box's limits; with a net_tool, the whole runs under that program; with a
// host_user, everything under setpriv dropping to that user first.
std::vector<std::string> BoxArgs(const Box& box, const std::vector<BoxMount>& mounts,
                                 const std::string& work_dir, const std::vector<std::string>& argv);

// The mounts of a command in work_dir: the system's folders read-only, a /tmp and a /dev/shm of
// the box's size, the empty home of that size with its named folders, each hidden path that
// exists (links resolved), the shared git folder read-only (with git_config in place of its
// "config"; left out when host_user cannot reach it) and work_dir writable.
std::vector<BoxMount> BoxMounts(const Box& box, const std::string& work_dir);

// argv as it is started: unchanged without a box, else inside one for work_dir.
std::vector<std::string> Boxed(const Box& box, const std::string& work_dir,
                               const std::vector<std::string>& argv);

// Runs argv (Boxed) in work_dir with opts: the shared git folder's configuration shown without
// credentials (ShownGitConfig), and afterwards no set-uid or set-gid file left below work_dir
// (ClearSetIds), so nothing the box made runs with another user's rights outside. Every command
// a model's choices start goes through here.
[[nodiscard]] Result<proc::Outcome> RunInBox(const Box& box, const std::string& work_dir,
                                             const std::vector<std::string>& argv,
                                             proc::Options opts);

// Takes the set-uid and set-gid bits off every regular file below dir, at any depth, through
// descriptors (links are not followed). Errors: "PATH: chmod ...".
[[nodiscard]] Status ClearSetIds(const std::string& dir);

// Makes dir (a new worktree, or the probe's folder) the box's and no one else's: with a
// host_user, everything below it is given to that user and dir itself stays ours with that
// group, rights for owner and group only (git's ownership checks of our own calls still pass);
// without one, dir is ours alone (0700). Other users cannot reach what the box writes there.
// Error: "hand the worktree to the box: ...".
[[nodiscard]] Status GiveWorktreeToBox(const Box& box, const std::string& dir);

// Whether every folder on the way to path lets uid (with group gid) pass, and path itself lets
// it read: the ordinary rights, as stat shows them.
bool ReachableBy(const std::string& path, uid_t uid, gid_t gid);

// The folder of git_common_dir's "worktrees/" whose "gitdir" file names work_dir's ".git"; ""
// when none does. Only the repository's own record counts, never the worktree's ".git" file, which
// the commands in the box can rewrite.
std::string WorktreeGitDir(const std::string& git_common_dir, const std::string& work_dir);

// Runs a command in a box over a fresh temporary folder, to learn at start whether boxes can be
// made here. Errors: "exec: \"bwrap\": ...", "bwrap failed: <its first line of output>".
[[nodiscard]] Status ProbeBox(const Box& box);

}  // namespace ludra::executor
