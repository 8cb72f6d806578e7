// A program started by a test with an argument vector, an environment of the test's choosing and
// its output in files, and ended by the process id it was given. Killed and reaped at the latest
// when the object goes, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ludra::testing {

struct ChildOptions {
  // The whole environment; none: the test's own.
  std::optional<std::vector<std::string>> env{};
  // Standard error, and standard output too unless out is set; empty: /dev/null.
  std::string log{};
  // Standard output apart from the log.
  std::string out{};
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0], a path, with argv and standard input from /dev/null; false when it could not
  // be started. A process this object still holds is killed first.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& opts = {});

  // The process id while the process is held: started, and not yet reaped.
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // The wait status once the process has ended within timeout (it is reaped then); none while it
  // still runs. A zero timeout only looks.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The exit status once it has ended within timeout; -1 after a signal or when it still runs.
  int WaitExit(std::chrono::milliseconds timeout);

  void Signal(int sig);
  // SIGTERM, then SIGKILL when it has not ended within grace; the wait status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // SIGKILL and reap.
  void Kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace ludra::testing
