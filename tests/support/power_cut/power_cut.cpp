// A preload library for power-cut tests: it keeps, beside the files a program writes under one
// folder, what a disk would hold after a power cut, namely the bytes each file had at its last
// sync that passed, and nothing of what was written since. A sync that fails drops what it was
// given, as Linux does (the pages are marked clean and never written), so a later sync that
// passes does not bring it back. After the program is killed, RestorePowerCut (power_cut.h) puts
// those bytes in place of the files, as the next start after a power cut would find them.
//
// Set in the environment of the program under test, with LD_PRELOAD naming this library (before
// the crash-point library, when both are, so that its failing syncs reach this one):
//   LUDRA_POWER_CUT_DIR=P     the folder whose files are watched (by the path they are opened by)
//   LUDRA_POWER_CUT_KEPT=K    where the synced bytes are kept: one file per watched file, named
//                             "<device>-<inode>" (a rename keeps them)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Pending {
  std::vector<std::pair<off_t, size_t>> writes;  // written since the last sync
  off_t truncated = -1;                          // a size set since the last sync
};

constexpr int kMaxFd = 1 << 16;

// Read at first use: a constructor function of this library may run before the library's own
// globals are made.
struct Settings {
  std::string watched_dir;
  std::string kept_dir;
};

const Settings& Config() {
  static const Settings settings = [] {
    Settings s;
    if (const char* d = getenv("LUDRA_POWER_CUT_DIR")) s.watched_dir = d;
    if (const char* k = getenv("LUDRA_POWER_CUT_KEPT")) s.kept_dir = k;
    if (!s.watched_dir.empty() && s.watched_dir.back() != '/') s.watched_dir += '/';
    return s;
  }();
  return settings;
}

std::mutex mu;
bool watched_fd[kMaxFd];
std::map<std::pair<dev_t, ino_t>, Pending> pending;

bool Watched(int fd) { return fd >= 0 && fd < kMaxFd && watched_fd[fd]; }

std::string KeptPath(const struct stat& st) {
  return Config().kept_dir + "/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

// Raw system calls: the library's own copies are neither counted by a crash-point library
// after it nor watched here.
ssize_t RawPread(int fd, void* buf, size_t n, off_t off) {
  return syscall(SYS_pread64, fd, buf, n, off);
}
ssize_t RawPwrite(int fd, const void* buf, size_t n, off_t off) {
  return syscall(SYS_pwrite64, fd, buf, n, off);
}
int RawOpen(const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}

// Starts a watched file's kept copy when it has none: a file that is there before the program
// opens it is taken as on disk; one made now holds nothing yet.
void Track(int fd, bool made) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard lock(mu);
  watched_fd[fd] = true;
  const std::string kept = KeptPath(st);
  // A file made now holds nothing on disk, whatever a file of the same number held before.
  if (made) pending.erase({st.st_dev, st.st_ino});
  int out = RawOpen(kept.c_str(), O_WRONLY | O_CREAT | (made ? O_TRUNC : O_EXCL), 0600);
  if (out < 0) return;  // kept already
  if (!made) {
    char buf[65536];
    for (off_t off = 0;;) {
      ssize_t n = RawPread(fd, buf, sizeof buf, off);
      if (n <= 0) break;
      RawPwrite(out, buf, static_cast<size_t>(n), off);
      off += n;
    }
  }
  syscall(SYS_close, out);
}

void Opened(int fd, const char* path, int flags, bool existed) {
  const Settings& cfg = Config();
  if (fd < 0 || fd >= kMaxFd || cfg.watched_dir.empty() || cfg.kept_dir.empty()) return;
  std::string p = path;
  if (!p.starts_with("/")) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    p = std::string(cwd) + "/" + p;
  }
  {
    std::lock_guard lock(mu);
    watched_fd[fd] = false;
  }
  if (!p.starts_with(cfg.watched_dir) || (flags & (O_WRONLY | O_RDWR)) == 0) return;
  Track(fd, !existed);
}

void Wrote(int fd, off_t off, size_t n) {
  struct stat st {};
  if (n == 0 || fstat(fd, &st) != 0) return;
  std::lock_guard lock(mu);
  pending[{st.st_dev, st.st_ino}].writes.emplace_back(off, n);
}

// After a sync of fd: what was written since the last one is on disk when it passed, and lost
// for good when it failed.
void Synced(int fd, bool passed) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  std::lock_guard lock(mu);
  auto it = pending.find({st.st_dev, st.st_ino});
  if (it == pending.end()) return;
  Pending p = std::move(it->second);
  pending.erase(it);
  if (!passed) return;
  const std::string kept = KeptPath(st);
  int out = RawOpen(kept.c_str(), O_WRONLY | O_CREAT, 0600);
  if (out < 0) return;
  if (p.truncated >= 0) syscall(SYS_ftruncate, out, p.truncated);
  std::vector<char> buf;
  for (const auto& [off, n] : p.writes) {
    if (p.truncated >= 0 && off >= p.truncated) continue;
    buf.resize(n);
    ssize_t got = RawPread(fd, buf.data(), n, off);
    if (got > 0) RawPwrite(out, buf.data(), static_cast<size_t>(got), off);
  }
  syscall(SYS_close, out);
}

bool Exists(const char* path) { return syscall(SYS_faccessat, AT_FDCWD, path, F_OK, 0) == 0; }

// The file a name held, when removing or replacing the name frees it: its last link.
bool LastLink(int dir, const char* path, struct stat& st) {
  return syscall(SYS_newfstatat, dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink == 1;
}

// A file gone for good takes its kept bytes with it: the system hands its inode number to the
// next file made, and a copy left under that number would be put in place of a file it never was.
void Freed(const struct stat& st) {
  if (Config().kept_dir.empty()) return;
  std::lock_guard lock(mu);
  pending.erase({st.st_dev, st.st_ino});
  syscall(SYS_unlinkat, AT_FDCWD, KeptPath(st).c_str(), 0);
}

// Runs a call that removes or replaces the name path, then forgets the file it freed.
template <class Call>
int Unlinking(int dir, const char* path, Call call) {
  struct stat st {};
  const bool last = LastLink(dir, path, st);
  int rc = call();
  if (rc == 0 && last) Freed(st);
  return rc;
}

// A rename over another file frees that file, unless both names were the same file.
template <class Call>
int Replacing(int from_dir, const char* from, int to_dir, const char* to, Call call) {
  struct stat target {};
  struct stat source {};
  const bool last = LastLink(to_dir, to, target) &&
                    !(syscall(SYS_newfstatat, from_dir, from, &source, AT_SYMLINK_NOFOLLOW) == 0 &&
                      source.st_dev == target.st_dev && source.st_ino == target.st_ino);
  int rc = call();
  if (rc == 0 && last) Freed(target);
  return rc;
}

}  // namespace

extern "C" {

// The mode an open's flags say follows them.
#define LUDRA_MODE_ARG(flags)            \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list ap;                          \
    va_start(ap, flags);                 \
    mode = va_arg(ap, mode_t);           \
    va_end(ap);                          \
  }

int open(const char* path, int flags, ...) {
  static auto next = Next<int (*)(const char*, int, ...)>("open");
  LUDRA_MODE_ARG(flags);
  const bool existed = Exists(path);
  int fd = next(path, flags, mode);
  Opened(fd, path, flags, existed);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static auto next = Next<int (*)(const char*, int, ...)>("open64");
  LUDRA_MODE_ARG(flags);
  const bool existed = Exists(path);
  int fd = next(path, flags, mode);
  Opened(fd, path, flags, existed);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  static auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  LUDRA_MODE_ARG(flags);
  const bool existed = syscall(SYS_faccessat, dir, path, F_OK, 0) == 0;
  int fd = next(dir, path, flags, mode);
  // Only paths of their own: a path beneath an open folder is not told apart here.
  if (dir == AT_FDCWD || path[0] == '/') Opened(fd, path, flags, existed);
  return fd;
}

// Temporary files are opened inside the C library, past the open above.
int mkostemp(char* tmpl, int flags) {
  static auto next = Next<int (*)(char*, int)>("mkostemp");
  int fd = next(tmpl, flags);
  Opened(fd, tmpl, O_RDWR, false);
  return fd;
}

int mkostemp64(char* tmpl, int flags) { return mkostemp(tmpl, flags); }
int mkstemp(char* tmpl) { return mkostemp(tmpl, 0); }
int mkstemp64(char* tmpl) { return mkostemp(tmpl, 0); }

int unlink(const char* path) {
  static auto next = Next<int (*)(const char*)>("unlink");
  return Unlinking(AT_FDCWD, path, [&] { return next(path); });
}

int remove(const char* path) {
  static auto next = Next<int (*)(const char*)>("remove");
  return Unlinking(AT_FDCWD, path, [&] { return next(path); });
}

int unlinkat(int dir, const char* path, int flags) {
  static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  if (flags & AT_REMOVEDIR) return next(dir, path, flags);
  return Unlinking(dir, path, [&] { return next(dir, path, flags); });
}

int rename(const char* from, const char* to) {
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  return Replacing(AT_FDCWD, from, AT_FDCWD, to, [&] { return next(from, to); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return Replacing(from_dir, from, to_dir, to, [&] { return next(from_dir, from, to_dir, to); });
}

int close(int fd) {
  static auto next = Next<int (*)(int)>("close");
  if (fd >= 0 && fd < kMaxFd) {
    std::lock_guard lock(mu);
    watched_fd[fd] = false;
  }
  return next(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  const off_t at = Watched(fd) ? lseek(fd, 0, SEEK_CUR) : -1;
  ssize_t done = next(fd, buf, n);
  if (at >= 0 && done > 0) Wrote(fd, at, static_cast<size_t>(done));
  return done;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  ssize_t done = next(fd, buf, n, off);
  if (Watched(fd) && done > 0) Wrote(fd, off, static_cast<size_t>(done));
  return done;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  ssize_t done = next(fd, buf, n, off);
  if (Watched(fd) && done > 0) Wrote(fd, off, static_cast<size_t>(done));
  return done;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  const off_t at = Watched(fd) ? lseek(fd, 0, SEEK_CUR) : -1;
  ssize_t done = next(fd, iov, count);
  if (at >= 0 && done > 0) Wrote(fd, at, static_cast<size_t>(done));
  return done;
}

int ftruncate(int fd, off_t length) {
  static auto next = Next<int (*)(int, off_t)>("ftruncate");
  int rc = next(fd, length);
  if (rc == 0 && Watched(fd)) {
    struct stat st {};
    if (fstat(fd, &st) == 0) {
      std::lock_guard lock(mu);
      Pending& p = pending[{st.st_dev, st.st_ino}];
      p.truncated = length;
      // Writes before it past the new end are gone with it.
      std::erase_if(p.writes, [&](const auto& w) { return w.first >= length; });
    }
  }
  return rc;
}

int ftruncate64(int fd, off64_t length) { return ftruncate(fd, length); }

int fsync(int fd) {
  static auto next = Next<int (*)(int)>("fsync");
  int rc = next(fd);
  if (Watched(fd)) Synced(fd, rc == 0);
  return rc;
}

int fdatasync(int fd) {
  static auto next = Next<int (*)(int)>("fdatasync");
  int rc = next(fd);
  if (Watched(fd)) Synced(fd, rc == 0);
  return rc;
}

}  // extern "C"
