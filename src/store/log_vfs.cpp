#include "store/log_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace ludra::store {

namespace {

// What a log file holds back at most before it writes.
constexpr size_t kGatherBytes = 1 << 20;
// The most one write to the system's VFS may carry: it takes 17 bits of a length and no more.
constexpr size_t kSystemWriteBytes = 64 << 10;
// A frame's head in the log; its bytes 4-7 are the database's size after a commit (big-endian),
// zero in every frame that does not end one.
constexpr int kFrameHead = 24;

std::atomic<uint64_t> g_log_writes{0};
sqlite3_vfs* g_system = nullptr;  // the VFS underneath
sqlite3_vfs g_vfs;                // the system's, with xOpen of its own

// A log file: the system's file after this head, in the memory SQLite gives the VFS for a file.
struct LogFile {
  sqlite3_file base;  // first: SQLite sees a LogFile as a sqlite3_file
  sqlite3_file* file = nullptr;
  // The syncing thread syncs a connection's log while that connection's writer writes to it.
  std::mutex mu;
  std::string held;  // bytes to write at held_at
  sqlite3_int64 held_at = 0;
  bool write_next = false;  // the page after a commit's last head goes out with it

  // Hands n bytes at at to the system, in writes it can take.
  int WriteThrough(const char* data, size_t n, sqlite3_int64 at) {
    for (size_t done = 0; done < n;) {
      const size_t part = std::min(n - done, kSystemWriteBytes);
      g_log_writes.fetch_add(1, std::memory_order_relaxed);
      const int rc = file->pMethods->xWrite(file, data + done, static_cast<int>(part),
                                            at + static_cast<sqlite3_int64>(done));
      if (rc != SQLITE_OK) return rc;
      done += part;
    }
    return SQLITE_OK;
  }

  // Hands what is held to the system; mu held.
  int WriteHeldLocked() {
    if (held.empty()) return SQLITE_OK;
    const int rc = WriteThrough(held.data(), held.size(), held_at);
    // On a failure the bytes are dropped as a failed write drops them: SQLite fails the
    // transaction that wrote them, and its frames are written again by the next one.
    held.clear();
    return rc;
  }

  int WriteHeld() {
    std::lock_guard lock(mu);
    return WriteHeldLocked();
  }

  int Write(const void* data, int n, sqlite3_int64 at) {
    std::lock_guard lock(mu);
    const auto* bytes = static_cast<const unsigned char*>(data);
    const bool commit_head = n == kFrameHead && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    const size_t size = static_cast<size_t>(n);
    const bool follows = !held.empty() && at == held_at + static_cast<sqlite3_int64>(held.size()) &&
                         held.size() + size <= kGatherBytes;
    if (!follows) {
      if (int rc = WriteHeldLocked(); rc != SQLITE_OK) return rc;
      if (size > kGatherBytes) {  // never from SQLite, whose pages are 64 KiB at most
        write_next = false;
        return WriteThrough(static_cast<const char*>(data), size, at);
      }
      held_at = at;
    }
    // Room for the most it holds, made once: a writer's log keeps it for its next commits.
    if (held.capacity() < held.size() + size) held.reserve(kGatherBytes);
    held.append(reinterpret_cast<const char*>(data), size);
    // A commit's frames are all written before its head's page, and the commit is seen by other
    // connections right after: its last head and page go out at once, so that nobody reads a
    // frame still held here and a failed write fails the commit.
    if (commit_head || write_next) {
      write_next = commit_head;
      return WriteHeldLocked();
    }
    return SQLITE_OK;
  }
};

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }

// Where the system's file starts in the memory of a log file.
constexpr size_t kSystemFileAt = (sizeof(LogFile) + 15) / 16 * 16;

int LogClose(sqlite3_file* f) {
  LogFile* log = Log(f);
  const int written = log->WriteHeld();
  const int closed = log->file->pMethods->xClose(log->file);
  log->~LogFile();
  return written != SQLITE_OK ? written : closed;
}

int LogRead(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  if (int rc = Log(f)->WriteHeld(); rc != SQLITE_OK) return rc;
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xRead(file, out, n, at);
}

int LogWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
  return Log(f)->Write(data, n, at);
}

int LogTruncate(sqlite3_file* f, sqlite3_int64 size) {
  LogFile* log = Log(f);
  std::lock_guard lock(log->mu);
  if (int rc = log->WriteHeldLocked(); rc != SQLITE_OK) return rc;
  return log->file->pMethods->xTruncate(log->file, size);
}

// The bytes held go to the system first; the sync itself runs without the file's lock, so that
// the writer goes on writing while the disk syncs.
int LogSync(sqlite3_file* f, int flags) {
  if (int rc = Log(f)->WriteHeld(); rc != SQLITE_OK) return rc;
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xSync(file, flags);
}

int LogFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Log(f)->WriteHeld(); rc != SQLITE_OK) return rc;
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xFileSize(file, size);
}

int LogLock(sqlite3_file* f, int level) {
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xLock(file, level);
}

int LogUnlock(sqlite3_file* f, int level) {
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xUnlock(file, level);
}

int LogCheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xCheckReservedLock(file, out);
}

int LogFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = Log(f)->WriteHeld(); rc != SQLITE_OK) return rc;
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xFileControl(file, op, arg);
}

int LogSectorSize(sqlite3_file* f) {
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xSectorSize(file);
}

int LogDeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* file = Log(f)->file;
  return file->pMethods->xDeviceCharacteristics(file);
}

int LogShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  sqlite3_file* file = Log(f)->file;
  if (file->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return file->pMethods->xShmMap(file, page, size, extend, out);
}

int LogShmLock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* file = Log(f)->file;
  if (file->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return file->pMethods->xShmLock(file, offset, n, flags);
}

void LogShmBarrier(sqlite3_file* f) {
  sqlite3_file* file = Log(f)->file;
  if (file->pMethods->iVersion >= 2) file->pMethods->xShmBarrier(file);
}

int LogShmUnmap(sqlite3_file* f, int remove) {
  sqlite3_file* file = Log(f)->file;
  if (file->pMethods->iVersion < 2) return SQLITE_OK;
  return file->pMethods->xShmUnmap(file, remove);
}

int LogFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  *out = nullptr;
  if (int rc = Log(f)->WriteHeld(); rc != SQLITE_OK) return rc;
  sqlite3_file* file = Log(f)->file;
  if (file->pMethods->iVersion < 3) return SQLITE_OK;  // no mapping: SQLite reads instead
  return file->pMethods->xFetch(file, at, n, out);
}

int LogUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  sqlite3_file* file = Log(f)->file;
  if (file->pMethods->iVersion < 3) return SQLITE_OK;
  return file->pMethods->xUnfetch(file, at, p);
}

const sqlite3_io_methods kLogMethods = {
    3,
    &LogClose,
    &LogRead,
    &LogWrite,
    &LogTruncate,
    &LogSync,
    &LogFileSize,
    &LogLock,
    &LogUnlock,
    &LogCheckReservedLock,
    &LogFileControl,
    &LogSectorSize,
    &LogDeviceCharacteristics,
    &LogShmMap,
    &LogShmLock,
    &LogShmBarrier,
    &LogShmUnmap,
    &LogFetch,
    &LogUnfetch,
};

// Every file but a log is the system's own, in the memory SQLite gave.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return g_system->xOpen(g_system, name, f, flags, out_flags);
  auto* log = new (f) LogFile;
  log->base.pMethods = nullptr;  // not open until the system's file is
  log->file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kSystemFileAt);
  std::memset(log->file, 0, static_cast<size_t>(g_system->szOsFile));
  const int rc = g_system->xOpen(g_system, name, log->file, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (log->file->pMethods != nullptr) log->file->pMethods->xClose(log->file);
    log->~LogFile();
    f->pMethods = nullptr;
    return rc;
  }
  log->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

}  // namespace

bool GatherLogWrites() {
  static const bool installed = [] {
    g_system = sqlite3_vfs_find(nullptr);
    if (g_system == nullptr) return false;
    g_vfs = *g_system;  // the system's calls see the same fields through this copy
    g_vfs.pNext = nullptr;
    g_vfs.zName = "ludra-gathered-log";
    g_vfs.szOsFile =
        std::max(g_system->szOsFile, static_cast<int>(kSystemFileAt) + g_system->szOsFile);
    g_vfs.xOpen = &Open;
    return sqlite3_vfs_register(&g_vfs, /*makeDflt=*/1) == SQLITE_OK;
  }();
  return installed;
}

uint64_t LogWritesIssuedForTest() { return g_log_writes.load(); }

}  // namespace ludra::store
