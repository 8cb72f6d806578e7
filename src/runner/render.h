// Render jobs: a task's brief is a shell command line run on one GPU host over SSH. Its context
// references name inputs to place in the remote working folder ("file:<id>"), the folder
// ("workdir=<folder>"), a time limit ("timeout=<seconds>") and outputs to bring back after a
// passing run ("output:<path>"). The command must begin, in every segment, with an allowed
// program, and every path must stay in the job's folder (render_paths.h); both checks run before
// anything is copied to the host.
//
// `ssh` and `rsync` run in batch mode (never asking for a password). The command runs
// under a remote terminal, so killing the local `ssh` (time limit, cancellation) hangs the remote
// session up and stops the command there too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/task.h"
#include "runner/config.h"

namespace ludra::runner {

class Runner;

// Bytes of a job's output kept in its result: the last ones.
inline constexpr size_t kRenderOutputTail = 65536;

// Programs a render command may begin with when the section names none.
const std::vector<std::string>& DefaultRenderAllowList();

struct RenderJob {
  std::string command;   // the brief, trimmed
  std::string work_dir;  // remote working folder; empty: the login folder
  std::chrono::seconds timeout{3600};
};

// The job's command, folder (JobFolder of its last "workdir=") and time limit. Errors:
// "render: empty command", JobFolder's.
[[nodiscard]] Result<RenderJob> parseRenderJob(const records::Task& task,
                                               const RenderConfig& section);

// The "file:" ids and "output:" paths of a task, in order.
std::vector<std::string> parseInputs(const records::Task& task);
std::vector<std::string> parseOutputs(const records::Task& task);

// What one program run gave: its combined output (at most its last 2 × kRenderOutputTail bytes,
// enough for kRenderOutputTail once a terminal's line ends are undone) and its exit status, -1
// when a signal ended it.
struct CommandResult {
  std::string output;
  int exit_status = 0;
  bool truncated = false;  // output was longer than what is kept
};

// Runs program with args under stop (a stop kills it); an error only when it cannot be started.
using CommandRunner = std::function<Result<CommandResult>(
    std::stop_token stop, const std::string& program, const std::vector<std::string>& args)>;

// The real one: the program started from our PATH in a process group of its own, its input
// empty, or, for an ssh asked for a remote terminal ("-tt"), the terminal's end-of-input
// character.
[[nodiscard]] Result<CommandResult> execCommandRunner(std::stop_token stop,
                                                      const std::string& program,
                                                      const std::vector<std::string>& args);

// "-o BatchMode=yes -o ConnectTimeout=10" and the section's own options, in order.
std::vector<std::string> sshBaseOpts(const RenderConfig& section);
// "user@host", or the host alone.
std::string sshTarget(const RenderConfig& section);
// s in single quotes for a POSIX shell.
std::string shellQuote(std::string_view s);
// Output kept whole up to kRenderOutputTail bytes; longer (or already cut) output keeps its last
// kRenderOutputTail bytes after the line "… [output truncated]".
std::string tailBytes(std::string_view output, bool truncated = false);
// s up to its first line break.
std::string FirstLine(std::string_view s);
// The `ssh` arguments that run command in work_dir on the host under a remote terminal, in a
// session of its own whose process group ends with our ssh.
std::vector<std::string> buildSSHArgs(const RenderConfig& section, std::string_view command,
                                      std::string_view work_dir);

struct RenderOutcome {
  std::string text;  // "host=... exit=N passed=B dur=D\n\nOUTPUT" or the time-out form
  bool passed = false;
};

// Checks the command against the allow-list: "render: command not permitted: ...".
[[nodiscard]] Status checkRenderCommand(const RenderJob& job, const RenderConfig& section);

// Runs the job's command on the host under its time limit. A refused command is an error; so is
// an `ssh` that cannot be started ("render: ssh exec: ..."). A failing or timed-out command is an
// outcome that did not pass.
[[nodiscard]] Result<RenderOutcome> runRender(std::stop_token stop, const CommandRunner& run,
                                              const RenderConfig& section,
                                              const records::Task& task);

// The render handler: the job, allow-list, inputs, command, outputs, completion and ledger entry.
void handleRender(Runner& runner, std::stop_token stop, const records::Task& task);
// The same with another command runner (tests).
void handleRenderWith(Runner& runner, std::stop_token stop, const records::Task& task,
                      const CommandRunner& run);

// Registers the render host as an endpoint of the machine (provider "render"); its id.
[[nodiscard]] Result<std::string> registerRenderEndpoint(Runner& runner, std::stop_token stop,
                                                         const std::string& machine);

}  // namespace ludra::runner
