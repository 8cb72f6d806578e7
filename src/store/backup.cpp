// Online backups of the database, kept and pruned beside the database file.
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
constexpr std::string_view kBackupSuffix = ".db";

bool IsBackupName(std::string_view name) {
  return name.size() >= kBackupPrefix.size() + kBackupSuffix.size() &&
         name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix);
}

// Deletes the oldest "ludra-*.db" files in dir until keep remain.
// Keeps the newest keep backups of dir; made (the backup just written) is always one of them.
Status pruneBackups(const std::string& dir, int64_t keep, std::string_view made) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(fs::os_failure("open", dir, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Folders are never backups, even when named like one; links count like files.
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    std::string name = it->path().filename().string();
    if (type != std::filesystem::file_type::directory && IsBackupName(name)) {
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

}  // namespace

std::string Store::BackupDir() const {
  if (db_path_.empty()) return {};
  return path::join(path::dir(db_path_), "backups");
}

Result<std::string> Store::Backup(int64_t keep) {
  std::string dir = BackupDir();
  if (dir.empty()) return fail(Errc::other, "backup dir: the database path is not known");
  if (auto st = fs::make_dirs(dir, 0755); !st) return fail(wrap("backup dir", st.error()));

  // Fold the write-ahead log into the main file first, so the copy starts from a short log.
  if (auto r = db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
    return fail(wrap("wal checkpoint", r.error()));
  }

  // The random part keeps two backups of the same second apart. VACUUM INTO takes the path as a
  // bound value, so no character of it reaches the statement text; it refuses an existing file.
  std::string file = path::join(dir, std::string(kBackupPrefix) + std::to_string(unixNow()) + "-" +
                                         genID() + std::string(kBackupSuffix));
  if (auto r = db_->Exec("VACUUM INTO ?", {file}); !r) return fail(wrap("vacuum into", r.error()));

  if (keep > 0) {
    if (auto st = pruneBackups(dir, keep, path::base(file)); !st)
      return fail(wrap("prune backups", st.error()));
  }
  return file;
}

}  // namespace ludra::store
