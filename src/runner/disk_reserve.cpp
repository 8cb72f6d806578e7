// A full disk fails every execute task within a second; the runner stops claiming them instead,
// and tells the coordinator by registering again with the capabilities it still offers.
#include <sys/statvfs.h>

#include "base/fs.h"
#include "base/log.h"
#include "runner/runner.h"

namespace ludra::runner {

namespace {

// The first folder of folders with less than reserve bytes free; "" when none has.
std::string FolderBelow(uint64_t reserve, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    struct statvfs vfs {};
    if (f.empty() || ::statvfs(f.c_str(), &vfs) != 0) continue;
    if (static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < reserve) return f;
  }
  return "";
}

}  // namespace

void Runner::keepDiskReserve(std::stop_token stop) {
  if (!cfg_.executor || !agent_box_.ready()) return;
  const uint64_t reserve = cfg_.executor->DiskReserveBytes();
  // The repositories too: a task's commit and fetched bases land in their object stores.
  std::vector<std::string> folders{fs::temp_dir(), reporter_->spool_dir(), cfg_.executor->repo_dir};
  for (const auto& [name, project] : cfg_.executor->projects) folders.push_back(project.repo_dir);
  const std::string low = FolderBelow(reserve, folders);
  if (low.empty() == !disk_low_) return;
  disk_low_ = !low.empty();
  if (auto id = client_.RegisterWorker(stop, cfg_.name, effectiveCaps(stop), instance_); !id) {
    // Tried again at the next poll.
    disk_low_ = !disk_low_;
    log::line("register worker: " + id.error().message);
    return;
  }
  const std::string mib = std::to_string(reserve >> 20) + " MiB";
  log::line(disk_low_ ? "free space in " + low + " is under the reserve of " + mib +
                            " (\"diskReserveMiB\"): no longer offering can-execute"
                      : "free space is back above the reserve of " + mib +
                            ": offering can-execute again");
}

}  // namespace ludra::runner
