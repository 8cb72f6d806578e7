// The content-addressed file store: inline content in one flat folder named by SHA-256, and the
// `files` rows that point at it or at a host path.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/crypto.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "store/party_bound.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// Big enough to keep system calls few, small enough that an upload's memory never depends on its
// size.
constexpr size_t kCopyBufferSize = 256 * 1024;

constexpr std::string_view kGetFileSql =
    "SELECT id, task_id, name, sha256, size, mode, src, kind, created FROM files WHERE id = ?";
// Rows of one second come in insertion order.
constexpr std::string_view kListTaskFilesSql =
    "SELECT id, task_id, name, sha256, size, mode, src, kind, created FROM files "
    "WHERE task_id = ? ORDER BY created, rowid";
constexpr std::string_view kListTaskFilesOfKindSql =
    "SELECT id, task_id, name, sha256, size, mode, src, kind, created FROM files "
    "WHERE task_id = ? AND kind = ? ORDER BY created, rowid";

// Only a digest we could have written may be joined to the blob folder.
bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Uploads write into ".upload-" followed by the six letters or digits mkostemp picks.
constexpr std::string_view kTempPrefix = ".upload-";
constexpr size_t kTempSuffixSize = 6;

bool IsUploadTemp(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + kTempSuffixSize) {
    return false;
  }
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether path still names the file open on fd.
bool StillNamed(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat named_st {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named_st) == 0 &&
         SameFile(open_st, named_st);
}

// An upload's temporary file in the blob folder: closed and removed on every way out, unless it
// was renamed into place. The upload holds an exclusive lock on it until then, which tells a
// store opening the same folder that the file is in use, not left over from a crash.
class TempBlob {
 public:
  TempBlob() = default;
  TempBlob(const TempBlob&) = delete;
  TempBlob& operator=(const TempBlob&) = delete;
  ~TempBlob() {
    // Removed while still locked (the descriptors close after), so that no sweep can meet it half
    // gone.
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Create(const std::string& dir) {
    std::string pattern = path::join(dir, kTempPrefix);
    // A sweep may take a new file in the moment before it is locked: its name is then gone, and
    // the upload starts over with another.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string tmpl = pattern + std::string(kTempSuffixSize, 'X');
      Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
      if (!fd.valid()) return fail(fs::os_failure("createtemp", pattern + "*", errno));
      int rc;
      do {
        rc = ::flock(fd.get(), LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      // Where the file system has no locks, no sweep can take the file either.
      if (rc != 0 || StillNamed(fd.get(), tmpl)) {
        fd_ = std::move(fd);
        path_ = std::move(tmpl);
        // The lock belongs to the open file, so this second descriptor keeps it past Close().
        lock_fd_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!lock_fd_.valid()) return fail(fs::os_failure("createtemp", pattern + "*", errno));
        return {};
      }
    }
    return fail(fs::os_failure("createtemp", pattern + "*", ENOENT));
  }

  int Descriptor() const { return fd_.get(); }
  const std::string& Path() const { return path_; }

  // 0 or the errno value of the failing close.
  int Close() { return fd_.close(); }

  // The file now lives under another name; nothing is left to remove.
  void Renamed() { path_.clear(); }

 private:
  Fd fd_;
  Fd lock_fd_;
  std::string path_;
};

// 0 or the errno value of the failing write.
int WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Copies the whole source into the file and the digest in one pass, counting the bytes; room
// is asked before each piece is written.
Status CopyInto(const Store::ByteSource& source, const TempBlob& tmp, crypto::Sha256& digest,
                int64_t& size, const std::function<Status(size_t)>& room) {
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    auto n = source(buf.get(), kCopyBufferSize);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (*n > kCopyBufferSize) return fail(Errc::other, "content source overran its buffer");
    if (Status st = room(*n); !st) return st;
    if (int err = WriteAll(tmp.Descriptor(), buf.get(), *n); err != 0) {
      return fail(fs::os_failure("write", tmp.Path(), err));
    }
    digest.update(std::string_view(buf.get(), *n));
    size += static_cast<int64_t>(*n);
  }
}

bool RegularFileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error WithCode(Errc code, Error e) {
  e.code = code;
  return e;
}

File scanFile(Row& r) {
  File f;
  f.id = ColText(r, 0);
  f.task_id = ColText(r, 1);
  f.name = ColText(r, 2);
  f.sha256 = ColText(r, 3);
  f.size = ColInt(r, 4);
  f.mode = ColText(r, 5);
  f.src = ColText(r, 6);
  f.kind = ColText(r, 7);
  f.created = ColInt(r, 8);
  return f;
}

// Removes the temporary files of uploads that a crash cut short; never a stored blob, nor the
// temporary of an upload still running.
void RemoveUploadLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (!IsUploadTemp(e->d_name)) continue;
    std::string p = path::join(dir, e->d_name);
    Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    // Only a file nobody holds: an upload still running, in this process or another that
    // shares the folder, keeps its lock until it renames or removes the file.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && StillNamed(fd.get(), p)) {
      ::unlink(p.c_str());
    }
  }
  ::closedir(d);
}

// Whether no row names the blob of this digest; false when that cannot be read.
bool BlobUnnamed(Db& db, std::string_view sha) {
  bool named = false;
  auto st = db.Query("SELECT 1 FROM files WHERE sha256 = ? AND mode = 'inline' LIMIT 1", {sha},
                     [&](Row&) -> Status {
                       named = true;
                       return {};
                     });
  return st && !named;
}

// Blobs at least this old that no row names are what failed uploads left before failed uploads
// removed their blobs. A younger one may be an upload that has renamed its blob into place and
// is about to record it.
constexpr std::chrono::minutes kUnnamedBlobAge{10};

// The digests of every inline file's blob, or nothing when they cannot be read.
std::optional<std::unordered_set<std::string>> NamedBlobs(Db& db) {
  std::unordered_set<std::string> names;
  auto st = db.Query("SELECT DISTINCT sha256 FROM files WHERE mode = 'inline'", {},
                     [&](Row& r) -> Status {
                       names.insert(ColText(r, 0));
                       return {};
                     });
  if (!st) return std::nullopt;
  return names;
}

// Removes the blobs no row names that are older than kUnnamedBlobAge; answers how many went.
int RemoveUnnamedBlobs(const std::unordered_set<std::string>& named, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!IsDigest(e->d_name) || named.contains(e->d_name)) continue;
    std::string p = path::join(dir, e->d_name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified < kUnnamedBlobAge) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// The database's id for its file store lives in the database (a setting, so a backup carries it)
// and in the folder (this file), which thereby names the one database whose blobs it holds.
constexpr std::string_view kFileStoreIdKey = "file_store_id";
constexpr std::string_view kFolderMark = ".database-id";

// What the folder holds: whether any blob, and whether any that named lists.
struct FolderBlobs {
  bool any = false;
  bool named = false;
};

FolderBlobs ReadFolderBlobs(const std::string& dir, const std::unordered_set<std::string>& named) {
  FolderBlobs out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (!IsDigest(e->d_name)) continue;
    out.any = true;
    if (named.contains(e->d_name)) {
      out.named = true;
      break;
    }
  }
  ::closedir(d);
  return out;
}

// The id the folder's mark names; empty when it has none.
Result<std::string> ReadFolderMark(const std::string& dir) {
  auto text = fs::read_file(path::join(dir, kFolderMark));
  if (!text) {
    if (text.error().is_not_found()) return std::string();
    return fail(text.error());
  }
  std::string id = text->substr(0, 64);  // ours are 16 characters; anything else is not ours
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The one row writer of both puts; an empty kind is stored as "input", an empty owner is nobody.
Status insertFile(Db& db, const File& file, std::string_view owner = {}) {
  auto r = db.Exec(
      "INSERT INTO files (id, task_id, name, sha256, size, mode, src, kind, created, owner) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {file.id, file.task_id, file.name, file.sha256, file.size, file.mode, file.src,
       file.kind.empty() ? std::string_view("input") : std::string_view(file.kind), unixNow(),
       owner});
  if (!r) return fail(wrap("insert file", r.error()));
  return {};
}

}  // namespace

Status Store::SetBlobDir(const std::string& dir, bool sweep) {
  blob_dir_ = dir;
  blob_refusal_.clear();
  if (auto st = fs::make_dirs(dir, 0755); !st) return st;
  bool foreign = false;
  auto named = BindBlobDir(dir, foreign);
  if (foreign) {
    // Blobs this database placed there would be another database's unnamed blobs, which its
    // sweep removes.
    blob_refusal_ = "uploads are refused: the file store belongs to another database: " + dir +
                    ": give this database a file store of its own: -blobs " + db_path_ + ".blobs";
    log::line("file store: " + blob_refusal_);
  }
  if (!sweep) return {};
  RemoveUploadLeftovers(dir);
  if (!named) return {};
  std::lock_guard sweeping(blobs_mu_);
  // Read again under the lock: an upload may have recorded a blob since.
  auto now_named = NamedBlobs(*db_);
  if (!now_named) return {};
  if (int removed = RemoveUnnamedBlobs(*now_named, dir); removed > 0) {
    log::line("file store: removed " + std::to_string(removed) +
              " blob(s) that no file record names");
  }
  return {};
}

bool Store::KeepsBlobDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto kept = GetSetting(kFileStoreIdKey);
  auto mark = ReadFolderMark(dir);
  if (!kept || !mark) return false;
  if (!mark->empty()) return *kept && **kept == *mark;
  // A folder from before marks is this database's when it holds blobs this database names.
  auto named = NamedBlobs(*db_);
  return named && ReadFolderBlobs(dir, *named).named;
}

std::optional<std::unordered_set<std::string>> Store::BindBlobDir(const std::string& dir,
                                                                  bool& foreign) {
  foreign = false;
  const std::string where = "file store " + fmt::quote(dir);
  auto kept = GetSetting(kFileStoreIdKey);
  auto mark = ReadFolderMark(dir);
  auto named = NamedBlobs(*db_);
  if (!kept || !mark || !named) {
    log::line(where + ": nothing removed: " +
              (!kept   ? kept.error().message
               : !mark ? mark.error().message
                       : std::string("the file records cannot be read")));
    return std::nullopt;
  }
  const bool new_id = !*kept || (*kept)->empty();
  const std::string id = new_id ? genID() : **kept;
  if (new_id) {
    if (auto st = SetSetting(kFileStoreIdKey, id); !st) {
      log::line(where + ": nothing removed: " + st.error().message);
      return std::nullopt;
    }
  }
  const FolderBlobs blobs = ReadFolderBlobs(dir, *named);
  auto bind = [&]() -> bool {
    auto st = fs::write_file_atomic(path::join(dir, kFolderMark), id + "\n", 0644);
    if (!st)
      log::line(where + ": cannot record which database it belongs to: " + st.error().message);
    return static_cast<bool>(st);
  };
  if (mark->empty()) {
    // A folder without a mark is new, or from before marks: this database takes it when it holds
    // nothing, or blobs this database names (then it was this database's all along).
    if (!blobs.any) {
      if (!bind()) return std::nullopt;
      return named;
    }
    if (!blobs.named) {
      foreign = true;
      log::line(where + ": nothing removed: it holds blobs this database names none of" +
                (named->empty() ? std::string(" (this database names no files)") : "") +
                ", so they are another database's");
      return std::nullopt;
    }
    if (!bind()) return std::nullopt;
    log::line(where + " now belongs to this database (id " + id + ")");
    return named;
  }
  if (*mark != id) {
    foreign = true;
    if (blobs.any) {
      log::line(where + ": nothing removed: it belongs to another database (id " +
                fmt::quote(*mark) + "; this one is " + id + (new_id ? ", new" : "") +
                "). If this database replaced the one the files belong to, restore that one from "
                "a backup to serve them. " +
                RestoreSteps(Path()) +
                ". Otherwise give each database a file store of its own "
                "(-blobs)");
    }
    return std::nullopt;
  }
  if (named->empty()) {
    if (blobs.any) log::line(where + ": nothing removed: this database names no files");
    return std::nullopt;
  }
  return named;
}

Store::Blob::Blob(Fd fd, int64_t size, std::string path)
    : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}

Result<size_t> Store::Blob::Read(char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(fs::os_failure("read", path_, errno));
  }
}

Result<File> Store::PutInlineFile(const File& file, const ByteSource& content,
                                  std::string_view right_of, const UploadParty& party) {
  if (blob_dir_.empty()) return fail(Errc::other, "blob dir not configured");
  if (!blob_refusal_.empty()) return fail(Errc::unavailable, blob_refusal_);
  // What the party held when the upload began: the pieces are measured against it as they come,
  // and the insert, which other uploads of the party may have preceded, reads it again.
  const uint64_t bound = party.exempt || party.key.empty() ? 0 : PartyDiskBound();
  uint64_t held = 0;
  if (bound > 0) {
    auto bytes = PartyFileBytes(party.key);
    if (!bytes) return fail(wrap("upload", bytes.error()));
    held = *bytes;
  }
  TempBlob tmp;
  if (auto st = tmp.Create(blob_dir_); !st) return fail(wrap("temp blob", st.error()));

  crypto::Sha256 digest;
  int64_t size = 0;
  auto room = [&](size_t n) -> Status {
    const uint64_t more = static_cast<uint64_t>(size) + n;
    if (!PartyBoundAllows(held, more, bound)) {
      return fail(PartyBoundRefusal(
          "upload", AmountText(held) + " stored, " + AmountText(more) + " more so far", bound));
    }
    return BlobRoomFor(n, "upload");
  };
  if (auto st = CopyInto(content, tmp, digest, size, room); !st) {
    return fail(wrap("write blob", st.error()));
  }
  std::string sha = digest.finish_hex();
  std::string target = path::join(blob_dir_, sha);
  // Identical content is kept once: a blob already in place holds these very bytes.
  const bool seen = RegularFileExists(target);
  if (!seen && ::fsync(tmp.Descriptor()) != 0) {
    return fail(wrap("write blob", fs::os_failure("sync", tmp.Path(), errno)));
  }
  if (int err = tmp.Close(); err != 0) {
    return fail(wrap("write blob", fs::os_failure("close", tmp.Path(), err)));
  }

  File out = file;
  out.id = genID();
  out.sha256 = sha;
  out.size = size;
  out.mode = "inline";
  // Placing the blob and recording its row are one step against a failed upload removing the
  // blob it placed: no other upload of the same bytes finds the blob there and then loses it.
  std::lock_guard placing(blobs_mu_);
  bool placed = false;
  if (!RegularFileExists(target)) {
    // Gone since it was seen (a failed upload of the same bytes removed it): this copy is kept.
    if (seen) {
      if (auto st = fs::sync_path(tmp.Path()); !st) return fail(wrap("write blob", st.error()));
    }
    if (::rename(tmp.Path().c_str(), target.c_str()) != 0) {
      int err = errno;
      return fail(Errc::other,
                  "store blob: rename " + tmp.Path() + " " + target + ": " + errno_text(err));
    }
    tmp.Renamed();
    placed = true;
  }
  auto insert = [&]() -> Status {
    if (auto room = PartyRoomFor(party, static_cast<uint64_t>(size), "upload"); !room) return room;
    return insertFile(*db_, out, party.key);
  };
  if (auto st = WithRight(right_of, "user", insert); !st) {
    // Without its row the upload failed: a blob it placed that no row names goes with it.
    if (placed && BlobUnnamed(*db_, sha)) ::unlink(target.c_str());
    return fail(st.error());
  }
  return out;
}

Result<File> Store::PutDirectFile(const File& file) {
  if (file.src.empty()) return fail(Errc::bad_input, "direct file requires src");
  File out = file;
  out.id = genID();
  out.mode = "direct";
  if (auto st = insertFile(*db_, out); !st) return fail(st.error());
  return out;
}

Result<File> Store::GetFile(std::string_view id) {
  File f;
  auto st = db_->QueryOne(kGetFileSql, {id}, [&](Row& r) -> Status {
    f = scanFile(r);
    return {};
  });
  if (!st) {
    if (st.error().is_not_found()) return fail(ErrNotFound());
    return fail(st.error());
  }
  return f;
}

Result<Store::InlineContent> Store::OpenInlineContent(std::string_view id) {
  auto f = GetFile(id);
  if (!f) return fail(f.error());
  if (f->mode != "inline") {
    return fail(Errc::conflict, "file " + std::string(id) + " is " + f->mode + ", not inline");
  }
  auto refuse = [](Error cause) {
    return fail(WithCode(Errc::conflict, wrap("open blob", cause)));
  };
  if (blob_dir_.empty()) return refuse(Error::other("blob dir not configured"));
  if (!IsDigest(f->sha256)) return refuse(Error::other("invalid digest " + fmt::quote(f->sha256)));

  std::string p = path::join(blob_dir_, f->sha256);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return refuse(fs::os_failure("open", p, errno));
  struct stat st {};
  int err = ::fstat(fd.get(), &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
  if (err != 0) return refuse(fs::os_failure(err == EISDIR ? "read" : "stat", p, err));
  return InlineContent{std::move(*f), Blob(std::move(fd), st.st_size, std::move(p))};
}

Result<json::List<File>> Store::ListTaskFiles(std::string_view task_id, std::string_view kind) {
  json::List<File> out;
  auto on_row = [&](Row& r) -> Status {
    out.push_back(scanFile(r));
    return {};
  };
  Status st = kind.empty() ? db_->Query(kListTaskFilesSql, {task_id}, on_row)
                           : db_->Query(kListTaskFilesOfKindSql, {task_id, kind}, on_row);
  if (!st) return fail(wrap("list task files", st.error()));
  return out;
}

}  // namespace ludra::store
