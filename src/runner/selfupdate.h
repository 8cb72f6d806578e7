// The headless runner's self-update: it asks the coordinator's runner channel for a newer build,
// downloads and verifies it next to its own executable, moves it over the executable and exits so
// that its service manager starts the new build. The executable is only ever replaced while no
// task is in hand, so an update never cuts a task short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/cancel.h"
#include "runner/coord_client.h"

namespace ludra::runner {

// Keeps task handling and the replacement of the executable apart: the poll loop holds it from a
// claim until the task is reported, and an update closes it before it replaces the executable,
// which keeps new claims out until the process ends.
class TaskGate {
 public:
  // The poll loop's side. Waits while an update has the gate closed; false when stop comes first.
  bool Enter(std::stop_token stop);
  void Leave();

  // The update's side. Waits until no claim or task is in hand, then closes the gate; false when
  // stop comes first.
  bool Close(std::stop_token stop);
  void Reopen();

  // A claim or task is in hand.
  bool InTask() const;
  // How many callers of Close are waiting for a task to end.
  int WaitingForTest() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Guarded by mu_.
  bool in_task_ = false;
  bool closed_ = false;
  int waiting_ = 0;
};

struct SelfUpdateOptions {
  int64_t interval_sec = 86400;  // not positive: never check
  SteadyDuration first_delay = std::chrono::seconds(30);
  std::optional<int64_t> own_build;  // empty: this program's build number
  // The running executable; it must be the path read at start, because after a replacement
  // /proc/self/exe names a deleted file.
  std::function<Result<std::string>()> locate_executable;
  // Ends the process once the executable is replaced; the default exits with status 0 at once.
  // Called with the gate closed.
  std::function<void()> exit_process;
};

class SelfUpdater {
 public:
  SelfUpdater(const Client& client, TaskGate& gate, SelfUpdateOptions options);

  // Checks after the first delay and then at every interval until stop; returns at once when
  // the interval is not positive.
  void Loop(std::stop_token stop);

  // One check. Every outcome is a log line "self-update: ..." or the end of the process.
  void Check(std::stop_token stop);

 private:
  // Steps after the download: verify (digest, and the file runs as a newer build), wait for the
  // runner to be idle, replace.
  void Install(std::stop_token stop, const std::string& exe, const std::string& fresh,
               const std::string& want_sha, const std::string& header_sha, int64_t own_build);

  const Client& client_;
  TaskGate& gate_;
  SelfUpdateOptions options_;
};

}  // namespace ludra::runner
