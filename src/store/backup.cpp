// Online backups of the database, kept and pruned beside the database file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "store/store.h"

namespace ludra::store {

namespace {

constexpr std::string_view kBackupPrefix = "ludra-";
// Backups a user asked for: a rotation of their own, which never prunes an administrator's.
constexpr std::string_view kUserBackupPrefix = "ludra-user-";
constexpr std::string_view kBackupSuffix = ".db";
// A backup is written under its name plus this ending and renamed into place once whole; SQLite
// may leave "-journal" or "-wal" files beside a copy a crash cut.
constexpr std::string_view kUnfinishedSuffix = ".db.tmp";

bool IsBackupName(std::string_view name) {
  return name.size() >= kBackupPrefix.size() + kBackupSuffix.size() &&
         name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix);
}

std::string_view PrefixOf(BackupParty party) {
  return party == BackupParty::user ? kUserBackupPrefix : kBackupPrefix;
}

// Whether name is a backup of party's rotation: "ludra-user-*.db" for users, every other
// "ludra-*.db" (older backups included) for administrators.
bool InRotation(std::string_view name, BackupParty party) {
  if (!IsBackupName(name)) return false;
  return (party == BackupParty::user) == name.starts_with(kUserBackupPrefix);
}

// Keeps the newest keep backups of party's rotation in dir; made (the backup just written) is
// always one of them.
Status pruneBackups(const std::string& dir, int64_t keep, BackupParty party,
                    std::string_view made) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(fs::os_failure("open", dir, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Folders are never backups, even when named like one; links count like files.
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    std::string name = it->path().filename().string();
    if (type != std::filesystem::file_type::directory && InRotation(name, party)) {
      names.push_back(std::move(name));
    }
  }
  if (ec) return fail(fs::os_failure("readdir", dir, ec.value()));
  if (static_cast<int64_t>(names.size()) <= keep) return {};

  // Every name carries the time in seconds with the same number of digits, so byte order is age
  // to the second. Within one second the random part decides the order, which must never make the
  // backup just written the one that goes: its answer names it.
  std::sort(names.begin(), names.end());
  size_t excess = names.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < names.size() && excess > 0; ++i) {
    if (names[i] == made) continue;
    std::string victim = path::join(dir, names[i]);
    if (::unlink(victim.c_str()) != 0) return fail(fs::os_failure("remove", victim, errno));
    --excess;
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

Result<std::string> Store::Backup(int64_t keep, BackupParty party) {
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
  if (auto st = fs::make_dirs(dir, 0755); !st) return fail(wrap("backup dir", st.error()));

  // The random part keeps two backups of the same second apart.
  std::string file = path::join(dir, std::string(PrefixOf(party)) + std::to_string(unixNow()) +
                                         "-" + genID() + std::string(kBackupSuffix));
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

  if (keep > 0) {
    if (auto st = pruneBackups(dir, keep, party, path::base(file)); !st)
      return fail(wrap("prune backups", st.error()));
  }
  return file;
}

}  // namespace ludra::store
