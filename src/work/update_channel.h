// The worker app's own update channel: a base address serving "/manifest" ({"version", "sha256",
// "url"}) and "/binary". A channel build that carries a build number above ours and whose digest
// differs from the running executable's is downloaded beside the executable, checked (its digest,
// and that it runs as a newer build), moved over it, and the app starts again in place with the
// same arguments: the coordinator's own self-update, with the app's options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace ludra::work {

struct UpdateOptions {
  std::string base_url;                                       // empty: no checks at all
  std::chrono::nanoseconds interval{std::chrono::hours(24)};  // not positive: no checks
  int64_t local_version = 0;                                  // the app compares against build 0
  SteadyDuration first_delay = std::chrono::seconds(30);
  // The running executable, read at start (after a replacement /proc/self/exe names a deleted
  // file); empty: fs::self_exe.
  std::function<Result<std::string>()> locate_executable{};
  // Starts the new executable in place of this process; returns only on failure. Empty: execv
  // with argv and our environment.
  std::function<Status(const std::string& exe)> restart{};
  std::vector<std::string> argv{};  // as the process was started, its own name first
  // Ends the process when the restart failed; empty: exit status 0.
  std::function<void()> exit_process{};
};

class UpdateChannel {
 public:
  explicit UpdateChannel(UpdateOptions options);

  // Checks after the first delay and then at every interval until stop; returns at once when
  // there is no address or no positive interval. A failed check is logged "self-update: ...".
  void Run(std::stop_token stop);
  // One check.
  [[nodiscard]] Status Check(std::stop_token stop);

 private:
  UpdateOptions options_;
};

}  // namespace ludra::work
