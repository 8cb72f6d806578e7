// The self-update client: keeps a running program's executable up to date from an update channel,
// an HTTP base address serving "/manifest" (JSON: version, sha256, optional url) and "/binary".
// A channel build is installed only when its build number is above the program's own and its
// SHA-256 differs from the running file's; the install then re-executes the new file in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace ludra::update {

struct Manifest {
  std::string version;
  std::string sha256;
  std::string url;  // where to download; empty: the base followed by "/binary"

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("version", &Manifest::version),
        json::field("sha256", &Manifest::sha256),
        json::field_omitempty("url", &Manifest::url),
    };
  }
};

struct Options {
  std::string base_url;                  // empty disables every check
  std::chrono::nanoseconds interval{0};  // not positive: no periodic checks
  int64_t local_version = 0;             // this program's build number
  // Progress and failures, one line each; absent: nothing is printed.
  std::function<void(std::string_view)> logf;
  // The running executable; the path read at start, since after a replacement /proc/self/exe names
  // a deleted file. Absent: fs::self_exe().
  std::function<Result<std::string>()> locate_executable;
  // The arguments the process was started with, its own name left out; the new build gets them.
  std::vector<std::string> args;
  // Replaces the process with the installed file; returns only when that fails. Absent: ReExec.
  std::function<Error(const std::string& exe, const std::vector<std::string>& args)> reexec;
  // Ends the process after a failed re-exec. Absent: exit status 0, so a service manager that
  // restarts the program starts the new file.
  std::function<void()> exit_process;
  SteadyDuration first_delay = std::chrono::seconds(30);
};

// The running executable's SHA-256 and path.
[[nodiscard]] Result<std::pair<std::string, std::string>> SelfSHA256(const Options& o);

// GET base + "/manifest" within 20 s; base loses its trailing "/" first.
[[nodiscard]] Result<Manifest> FetchManifest(std::stop_token stop, std::string_view base);

// GET address within 300 s into dest, hashing as it goes; the file is removed on every failure
// ("checksum mismatch: got X want Y" when the digest differs) and made 0755 when it matches.
[[nodiscard]] Status DownloadVerify(std::stop_token stop, const std::string& address,
                                    std::string_view want, const std::string& dest);

// One check. Answers false when there is nothing to do; when it installs, the process is replaced
// and it does not return (unless the test hooks return).
[[nodiscard]] Result<bool> CheckOnce(std::stop_token stop, const Options& o);

// The periodic loop: the first check after first_delay, then one every interval, until stop.
// Returns at once without a base address or a positive interval.
void Run(std::stop_token stop, const Options& o);

}  // namespace ludra::update
