// Online backups of the database, kept and pruned beside the database file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/path.h"
#include "store/party_bound.h"
#include "store/store.h"

namespace ludra::store {

namespace {

constexpr std::string_view kBackupPrefix = "ludra-";
// Backups users asked for: each user's a rotation of its own (the prefix followed by a digest of
// the user's key), which never prunes an administrator's or another user's. Older ones, without
// the digest, are in no rotation: nothing prunes them.
constexpr std::string_view kUserBackupPrefix = "ludra-user-";
constexpr size_t kUserTagSize = 16;
constexpr std::string_view kBackupSuffix = ".db";
// A backup is written under its name plus this ending and renamed into place once whole; SQLite
// may leave "-journal" or "-wal" files beside a copy a crash cut.
constexpr std::string_view kUnfinishedSuffix = ".db.tmp";

bool IsBackupName(std::string_view name) {
  return name.size() >= kBackupPrefix.size() + kBackupSuffix.size() &&
         name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix);
}

// The rotation a backup joins: its names begin with prefix ("ludra-" for administrators, whose
// rotation leaves out every user's backup).
struct Rotation {
  BackupParty party;
  std::string prefix;

  bool Holds(std::string_view name) const {
    if (!IsBackupName(name) || !name.starts_with(prefix)) return false;
    return party == BackupParty::user || !name.starts_with(kUserBackupPrefix);
  }
};

// The size of the file (a link's own, not its target's); 0 when it cannot be read.
uint64_t FileBytes(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) : 0;
}

// A backup of the rotation and its size on disk.
struct Kept {
  std::string name;
  uint64_t bytes = 0;
};

// Keeps the newest keep backups of the rotation in dir (all when keep is 0 or below), and of
// those no more than max_bytes together (no bound when 0); made (the backup just written) is
// always one of them.
Status pruneBackups(const std::string& dir, int64_t keep, uint64_t max_bytes,
                    const Rotation& rotation, std::string_view made) {
  std::vector<Kept> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(fs::os_failure("open", dir, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Folders are never backups, even when named like one; links count like files.
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    std::string name = it->path().filename().string();
    if (type != std::filesystem::file_type::directory && rotation.Holds(name)) {
      const uint64_t bytes = FileBytes(path::join(dir, name));
      names.push_back({std::move(name), bytes});
    }
  }
  if (ec) return fail(fs::os_failure("readdir", dir, ec.value()));

  // Every name carries the time in seconds with the same number of digits, so byte order is age
  // to the second. Within one second the random part decides the order, which must never make the
  // backup just written the one that goes: its answer names it.
  std::sort(names.begin(), names.end(),
            [](const Kept& a, const Kept& b) { return a.name < b.name; });
  size_t count = names.size();
  uint64_t total = 0;
  for (const Kept& k : names) total += k.bytes;
  auto over = [&] {
    return (keep > 0 && count > static_cast<size_t>(keep)) || (max_bytes > 0 && total > max_bytes);
  };
  for (size_t i = 0; i < names.size() && over(); ++i) {
    if (names[i].name == made) continue;
    std::string victim = path::join(dir, names[i].name);
    if (::unlink(victim.c_str()) != 0) return fail(fs::os_failure("remove", victim, errno));
    --count;
    total -= names[i].bytes;
  }
  return {};
}

// Removes a cut copy and whatever SQLite left beside it; a missing file is fine.
void removeUnfinished(const std::string& tmp) {
  for (const char* ending : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((tmp + ending).c_str());
  }
}

}  // namespace

std::string UserBackupPrefix(std::string_view party) {
  return std::string(kUserBackupPrefix) + crypto::sha256_hex(party).substr(0, kUserTagSize) + "-";
}

bool IsUnfinishedBackupName(std::string_view name) {
  if (!name.starts_with(kBackupPrefix)) return false;
  size_t at = name.find(kUnfinishedSuffix);
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + kUnfinishedSuffix.size());
  return rest.empty() || rest == "-journal" || rest == "-wal" || rest == "-shm";
}

Result<int> RemoveUnfinishedBackups(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return fail(fs::os_failure("open", dir, ec.value()));
  std::vector<std::string> victims;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsUnfinishedBackupName(name) &&
        it->symlink_status(ec).type() != std::filesystem::file_type::directory) {
      victims.push_back(std::move(name));
    }
    if (ec) break;
  }
  if (ec) return fail(fs::os_failure("readdir", dir, ec.value()));
  int removed = 0;
  for (const std::string& name : victims) {
    std::string victim = path::join(dir, name);
    if (::unlink(victim.c_str()) != 0 && errno != ENOENT) {
      return fail(fs::os_failure("remove", victim, errno));
    }
    ++removed;
  }
  return removed;
}

std::string Store::BackupDir() const {
  if (db_path_.empty()) return {};
  return path::join(path::dir(db_path_), "backups");
}

Result<std::string> Store::Backup(int64_t keep, BackupParty party, std::string_view user) {
  std::string dir = BackupDir();
  if (dir.empty()) return fail(Errc::other, "backup dir: the database path is not known");
  // One copy at a time: each reads the whole database and writes as much, and a second one at
  // once would only double that for the same answer.
  std::unique_lock one(backup_mu_, std::try_to_lock);
  if (!one.owns_lock()) {
    return fail(Errc::unavailable, "backup: another backup of this database is running");
  }
  // A copy is as large as the database: it may not take the disk's reserve.
  struct stat db_file {};
  const uint64_t db_bytes =
      ::stat(db_path_.c_str(), &db_file) == 0 ? static_cast<uint64_t>(db_file.st_size) : 0;
  if (auto st = RoomFor(db_bytes, "backup"); !st) return fail(st.error());
  // A user's backups together hold at most the party bound: a copy larger than that alone cannot
  // be kept.
  const uint64_t max_bytes = party == BackupParty::user ? PartyDiskBound() : 0;
  auto too_large = [&](uint64_t bytes) {
    return PartyBoundRefusal("backup", "a copy of " + AmountText(bytes), max_bytes);
  };
  if (!PartyBoundAllows(0, db_bytes, max_bytes)) return fail(too_large(db_bytes));
  if (auto st = fs::make_dirs(dir, 0755); !st) return fail(wrap("backup dir", st.error()));

  const Rotation rotation{
      party, party == BackupParty::user ? UserBackupPrefix(user) : std::string(kBackupPrefix)};
  // The random part keeps two backups of the same second apart.
  std::string file = path::join(dir, rotation.prefix + std::to_string(unixNow()) + "-" + genID() +
                                         std::string(kBackupSuffix));
  // A file under a backup's name is a whole database: the copy is written under a temporary
  // name, synced (VACUUM INTO does not sync its output), renamed into place, and the rename
  // synced in the folder. A crash leaves only the temporary, which start-up removes.
  std::string tmp =
      file.substr(0, file.size() - kBackupSuffix.size()) + std::string(kUnfinishedSuffix);
  auto give_up = [&](Error e) -> Result<std::string> {
    removeUnfinished(tmp);
    return fail(wrap("backup copy", std::move(e)));
  };
  // Copied from a read snapshot of its own: writers are not held while it runs.
  if (auto st = db_->CopyTo(tmp); !st) return give_up(st.error());
  if (auto st = fs::sync_path(tmp); !st) return give_up(st.error());
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    return give_up(fs::os_failure("rename", tmp, errno));
  }
  removeUnfinished(tmp);  // an empty journal SQLite may have kept
  if (auto st = fs::sync_path(dir); !st) return fail(wrap("backup copy", st.error()));

  // The database may have grown while it was copied.
  if (const uint64_t made = FileBytes(file); !PartyBoundAllows(0, made, max_bytes)) {
    ::unlink(file.c_str());
    return fail(too_large(made));
  }
  if (keep > 0 || max_bytes > 0) {
    if (auto st = pruneBackups(dir, keep, max_bytes, rotation, path::base(file)); !st)
      return fail(wrap("prune backups", st.error()));
  }
  return file;
}

}  // namespace ludra::store
