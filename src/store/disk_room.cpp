// The free space a store keeps on its disks for the writes that must not fail: claims,
// completions and the audit go on within the reserve, while what parties add (uploads, briefs,
// backups) is refused before it would take it. And the bound on what one party keeps there, so
// that no party fills the disk for the others.
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/path.h"
#include "store/party_bound.h"
#include "store/store.h"

namespace ludra::store {

namespace {

std::atomic<uint64_t> g_reserve{0};
std::atomic<uint64_t> g_party_bound{0};

// Below this much free space the disk is taken for full: writes of any kind fail there.
constexpr uint64_t kFullBelow = 4 << 20;

std::string MiB(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

void SetDiskReserve(uint64_t bytes) { g_reserve.store(bytes, std::memory_order_relaxed); }
uint64_t DiskReserve() { return g_reserve.load(std::memory_order_relaxed); }

void SetPartyDiskBound(uint64_t bytes) { g_party_bound.store(bytes, std::memory_order_relaxed); }
uint64_t PartyDiskBound() { return g_party_bound.load(std::memory_order_relaxed); }

std::string AmountText(uint64_t bytes) {
  if (bytes < (uint64_t{1} << 20)) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  return MiB(bytes);
}

Error PartyBoundRefusal(std::string_view what, std::string_view detail, uint64_t bound) {
  return Error::no_room(std::string(what) + ": " + std::string(kPartyBoundText) + " (" +
                        std::string(detail) + ", " + AmountText(bound) + " per party)");
}

bool PartyBoundAllows(uint64_t stored, uint64_t more, uint64_t bound) {
  return bound == 0 || (more <= bound && stored <= bound - more);
}

Result<uint64_t> FreeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    return fail(Errc::other, "free space of " + dir + ": " + errno_text(errno));
  }
  // What a writer that is not root may still use.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Status RoomIn(const std::string& dir, uint64_t bytes, std::string_view what) {
  const uint64_t reserve = DiskReserve();
  if (reserve == 0 || dir.empty()) return {};
  auto free = FreeBytes(dir);
  if (!free) return {};  // a disk that cannot be asked is left to the write itself
  if (*free >= reserve && *free - reserve >= bytes) return {};
  return fail(Errc::no_room, std::string(what) + ": " + std::string(kNoRoomText) + " (" +
                                 MiB(*free) + " free, " + MiB(reserve) +
                                 " kept for claims, completions and the audit)");
}

Status Store::RoomFor(uint64_t bytes, std::string_view what) const {
  return RoomIn(path::dir(db_path_), bytes, what);
}

Status Store::BlobRoomFor(uint64_t bytes, std::string_view what) const {
  return RoomIn(blob_dir_, bytes, what);
}

Result<uint64_t> Store::PartyFileBytes(std::string_view key) {
  if (key.empty()) return uint64_t{0};
  int64_t bytes = 0;
  auto st =
      db_->Query("SELECT bytes FROM party_bytes WHERE owner = ?", {key}, [&](Row& r) -> Status {
        bytes = ColInt(r, 0);
        return {};
      });
  if (!st) return fail(wrap("party file bytes", st.error()));
  return static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
}

Status Store::PartyRoomFor(const UploadParty& party, uint64_t bytes, std::string_view what) {
  const uint64_t bound = PartyDiskBound();
  if (bound == 0 || party.exempt || party.key.empty()) return {};
  auto stored = PartyFileBytes(party.key);
  if (!stored) return fail(stored.error());
  if (PartyBoundAllows(*stored, bytes, bound)) return {};
  return fail(PartyBoundRefusal(
      what, AmountText(*stored) + " stored, " + AmountText(bytes) + " more", bound));
}

bool Store::DiskFull() const {
  if (db_path_.empty()) return false;
  auto free = FreeBytes(path::dir(db_path_));
  return free && *free < kFullBelow;
}

}  // namespace ludra::store
