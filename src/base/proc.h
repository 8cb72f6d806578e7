// Child processes: started from an argument vector (never through a shell unless the caller
// asks for one with {"bash", "-lc", line}), in a process group of their own, with output
// drained while waiting, a time limit and cancellation that kill the whole group.
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ludra::proc {

// The environment variables that carry a coordinator credential. Children run code a model wrote
// (the build-and-test command, git hooks, render jobs' local commands) and never get them.
inline constexpr std::string_view kCredentialVars[] = {"LUDRA_TOKEN", "TORVIK_TOKEN"};

// Whether a NAME=value entry sets one of kCredentialVars.
bool IsCredentialEntry(std::string_view entry);

// Our environment without the kCredentialVars: what a child gets unless Options::env says
// otherwise.
std::vector<std::string> ChildEnv();

// posix_spawn's attributes and file actions for a child of ours: a process group of its own, an
// empty signal mask and every signal at its default action (we ignore SIGPIPE; the child must not
// inherit that). The caller adds the file actions.
class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawnattr_t* attr() const { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

struct Options {
  std::string dir{};  // working directory; empty keeps ours
  // Exactly these NAME=value entries; else ChildEnv().
  std::optional<std::vector<std::string>> env{};
  std::chrono::milliseconds timeout{0};                    // zero: no time limit
  std::stop_token stop{};                                  // a stop kills the process group
  size_t output_cap = std::numeric_limits<size_t>::max();  // bytes kept of each stream
  bool keep_tail = false;                   // keep the last output_cap bytes instead of the first
  bool merge_stderr = true;                 // standard error into the same pipe as output
  std::optional<std::string> stdin_data{};  // standard input; without it /dev/null
};

struct Outcome {
  int exit_status = 0;  // -1 when a signal ended the process
  int signal = 0;       // the signal that ended it, else 0
  bool core_dumped = false;
  bool timed_out = false;         // the time limit expired and the group was killed
  bool cancelled = false;         // the stop token fired and the group was killed
  std::string output{};           // standard output, with standard error when merged
  std::string errors{};           // standard error when kept apart
  bool output_truncated = false;  // bytes past output_cap were read and dropped
  bool errors_truncated = false;

  // A run that was stopped or ran out of time never counts as a success, even when the child had
  // already exited 0 when the kill came: its output may not have been read to the end.
  bool success() const { return exit_status == 0 && !timed_out && !cancelled; }
  // "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string status_text() const;
};

// Runs argv[0] with argv and waits for it, its output pipes closing and the time limit or stop,
// whichever comes first. A program name without '/' is looked up on our PATH. The result is an
// error only when the program cannot be started; a non-zero exit status is an Outcome.
// Output pipes held open by a background grandchild keep the wait going until they close or the
// time limit or stop kills the group.
[[nodiscard]] Result<Outcome> run(const std::vector<std::string>& argv, const Options& opts = {});

// The path of an executable named name: name itself when it holds '/', else the first match in
// the directories of PATH. Error texts: exec: "x": executable file not found in $PATH.
[[nodiscard]] Result<std::string> look_path(std::string_view name);

// Makes this process non-dumpable, so that no other process of our user can read its memory or
// its /proc entries (environ, mem, fd). Children get their own setting back at exec. Error:
// "prctl PR_SET_DUMPABLE: ...".
[[nodiscard]] Status make_undumpable();

// The lower-case name of a signal as status texts show it ("killed", "terminated").
std::string signal_text(int sig);

}  // namespace ludra::proc
