// The render host's side of a job: the copies between this machine and the host, the job's
// inputs placed there before the command runs and its outputs brought back after.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "records/file.h"
#include "records/task.h"
#include "runner/config.h"
#include "runner/coord_client.h"
#include "runner/render.h"

namespace ludra::runner {

// The last element of a file name from outside (a record's name, an output path), as a local or
// remote file name. Refused when it is empty, "." or "..": "unsafe file name %q".
[[nodiscard]] Result<std::string> SafeBaseName(std::string_view name);

// Where a recorded source may be read directly: the path part of "host:path" when the host is
// empty, "localhost" or the machine's own name (any letter case), a source without a host as it
// is; "" for a source on another host (no direct route: rsync cannot copy between two remote
// hosts, and only a local copy's content can be checked against the record).
std::string rsyncSource(std::string_view src, std::string_view machine);

// The copies between this machine and the render host. Content from and to the coordinator
// streams through `ssh` (the remote side runs `cat` on the quoted path, so the host takes the path
// literally) without a local copy, so a copy's time is that of the slower side, not their sum; a
// recorded local source goes with `rsync`.
class RenderHost {
 public:
  RenderHost(RenderConfig section, CommandRunner run);

  const RenderConfig& section() const { return section_; }
  // Makes folder (and its parents) on the host: "prepare remote workdir: err=%v code=%d".
  [[nodiscard]] Status mkdirRemote(std::stop_token stop, const std::string& folder) const;
  [[nodiscard]] Status rsyncTo(std::stop_token stop, const std::string& source,
                               const std::string& remote) const;
  // Writes what produce hands to its write function into the remote path. produce's error comes
  // back unchanged; the copy's own: "push exit %d: %s", "push: ...".
  [[nodiscard]] Status pushStream(
      std::stop_token stop, const std::string& remote,
      const std::function<Status(const std::function<Status(std::string_view)>& write)>& produce)
      const;
  // Hands the remote file's content to consume as a source of pieces; a failed read on the host
  // ends the source with "pull exit %d: %s". consume's own result comes back.
  [[nodiscard]] Result<records::File> pullStream(
      std::stop_token stop, const std::string& remote,
      const std::function<Result<records::File>(net::BodySource source)>& consume) const;

 private:
  RenderConfig section_;
  CommandRunner run_;
};

// Places the task's "file:" inputs in the remote folder (work_dir, or the login folder); a name
// beginning with "." is refused (CheckInputName). A
// recorded source on this machine is copied directly when its content still has the recorded
// SHA-256; everything else streams from the coordinator to the host. Without inputs nothing is
// sent to the host.
[[nodiscard]] Status materializeInputs(const Client& client, const RenderHost& host,
                                       std::stop_token stop, const records::Task& task,
                                       const std::string& work_dir, const std::string& machine);

// Streams the task's "output:" paths (placed by OutputPath for the job's folder work_dir) from
// the host into the coordinator as output files of the task; the stored ids in order. An output
// past max_file_bytes (maxFileMiB) is refused as it streams: the copy stops reading there and
// nothing of it is stored.
[[nodiscard]] Result<std::vector<std::string>> captureOutputs(
    const Client& client, const RenderHost& host, std::stop_token stop, const records::Task& task,
    const std::string& work_dir, uint64_t max_file_bytes);

}  // namespace ludra::runner
