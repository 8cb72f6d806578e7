// The free space a store keeps on its disks for the writes that must not fail: claims,
// completions and the audit go on within the reserve, while what parties add (uploads, briefs,
// backups) is refused before it would take it.
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/path.h"
#include "store/store.h"

namespace ludra::store {

namespace {

std::atomic<uint64_t> g_reserve{0};

// Below this much free space the disk is taken for full: writes of any kind fail there.
constexpr uint64_t kFullBelow = 4 << 20;

std::string MiB(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

void SetDiskReserve(uint64_t bytes) { g_reserve.store(bytes, std::memory_order_relaxed); }
uint64_t DiskReserve() { return g_reserve.load(std::memory_order_relaxed); }

Result<uint64_t> FreeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    return fail(Errc::other, "free space of " + dir + ": " + errno_text(errno));
  }
  // What a writer that is not root may still use.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool IsNoRoom(const Error& e) { return e.message.find(kNoRoomText) != std::string::npos; }

Status RoomIn(const std::string& dir, uint64_t bytes, std::string_view what) {
  const uint64_t reserve = DiskReserve();
  if (reserve == 0 || dir.empty()) return {};
  auto free = FreeBytes(dir);
  if (!free) return {};  // a disk that cannot be asked is left to the write itself
  if (*free >= reserve && *free - reserve >= bytes) return {};
  return fail(Errc::other, std::string(what) + ": " + std::string(kNoRoomText) + " (" + MiB(*free) +
                               " free, " + MiB(reserve) +
                               " kept for claims, completions and the audit)");
}

Status Store::RoomFor(uint64_t bytes, std::string_view what) const {
  return RoomIn(path::dir(db_path_), bytes, what);
}

Status Store::BlobRoomFor(uint64_t bytes, std::string_view what) const {
  return RoomIn(blob_dir_, bytes, what);
}

bool Store::DiskFull() const {
  if (db_path_.empty()) return false;
  auto free = FreeBytes(path::dir(db_path_));
  return free && *free < kFullBelow;
}

}  // namespace ludra::store
