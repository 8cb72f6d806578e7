// A preload library for crash-point tests: it counts the durable calls of the whole process
// (writes, syncs, renames, links, removals, folder makes) and, at the Nth, kills the process
// before the call or fails it and every later one. A dry run counts the points of an operation,
// and a test then walks each one; strace's fault injection counts per thread, which does not map
// onto a threaded server.
//
// Set in the environment of the program under test, with LD_PRELOAD naming this library:
//   LUDRA_CRASH_AT=N          the counted call that acts (none: count only)
//   LUDRA_CRASH_ACTION=kill   SIGKILL before the call; "eio" or "enospc" fail it and every later
//                             counted call with that error instead
//   LUDRA_CRASH_CALLS=...     the kinds counted, comma-separated: write, sync, rename, link,
//                             unlink, mkdir (all when unset)
//   LUDRA_CRASH_COUNT_FILE=P  the count so far is kept in P, as decimal text
//   LUDRA_CRASH_ARM_FILE=P    calls count only while P exists
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

enum Kind : unsigned {
  kWrite = 1u << 0,
  kSync = 1u << 1,
  kRename = 1u << 2,
  kLink = 1u << 3,
  kUnlink = 1u << 4,
  kMkdir = 1u << 5,
};

struct Settings {
  long at = 0;
  int error = 0;  // 0: kill
  unsigned kinds = ~0u;
  const char* count_file = nullptr;
  const char* arm_file = nullptr;
};

Settings settings;
std::atomic<long> counted{0};
std::atomic<bool> failing{false};
int count_fd = -1;

unsigned KindsOf(const char* list) {
  unsigned kinds = 0;
  const struct {
    const char* name;
    unsigned kind;
  } names[] = {{"write", kWrite}, {"sync", kSync},     {"rename", kRename},
               {"link", kLink},   {"unlink", kUnlink}, {"mkdir", kMkdir}};
  for (const auto& n : names) {
    if (strstr(list, n.name) != nullptr) kinds |= n.kind;
  }
  return kinds;
}

__attribute__((constructor)) void ReadSettings() {
  if (const char* at = getenv("LUDRA_CRASH_AT")) settings.at = strtol(at, nullptr, 10);
  if (const char* action = getenv("LUDRA_CRASH_ACTION")) {
    if (strcmp(action, "eio") == 0) settings.error = EIO;
    if (strcmp(action, "enospc") == 0) settings.error = ENOSPC;
  }
  if (const char* kinds = getenv("LUDRA_CRASH_CALLS")) settings.kinds = KindsOf(kinds);
  settings.count_file = getenv("LUDRA_CRASH_COUNT_FILE");
  settings.arm_file = getenv("LUDRA_CRASH_ARM_FILE");
  if (settings.count_file != nullptr) {
    count_fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, settings.count_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
}

bool Armed() {
  return settings.arm_file == nullptr ||
         syscall(SYS_faccessat, AT_FDCWD, settings.arm_file, F_OK, 0) == 0;
}

// Whether the call goes ahead; false with errno set when it fails instead. Kills at the point.
bool Pass(unsigned kind) {
  if ((settings.kinds & kind) == 0 || !Armed()) return true;
  const long n = counted.fetch_add(1) + 1;
  if (count_fd >= 0) {
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", n);
    // Raw system calls, so these writes are not counted themselves; the count only grows, so a
    // longer text always covers a shorter one.
    syscall(SYS_pwrite64, count_fd, text, static_cast<size_t>(len), 0);
  }
  if (settings.at > 0 && n >= settings.at) {
    if (settings.error == 0) {
      if (n == settings.at) syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
      return true;
    }
    failing = true;
  }
  if (failing) {
    errno = settings.error;
    return false;
  }
  return true;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (!Pass(kWrite)) return -1;
  return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (!Pass(kWrite)) return -1;
  return next(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (!Pass(kWrite)) return -1;
  return next(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (!Pass(kWrite)) return -1;
  return next(fd, iov, count);
}

int fsync(int fd) {
  static auto next = Next<int (*)(int)>("fsync");
  if (!Pass(kSync)) return -1;
  return next(fd);
}

int fdatasync(int fd) {
  static auto next = Next<int (*)(int)>("fdatasync");
  if (!Pass(kSync)) return -1;
  return next(fd);
}

int rename(const char* from, const char* to) {
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  if (!Pass(kRename)) return -1;
  return next(from, to);
}

int renameat(int fromdir, const char* from, int todir, const char* to) {
  static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  if (!Pass(kRename)) return -1;
  return next(fromdir, from, todir, to);
}

int link(const char* from, const char* to) {
  static auto next = Next<int (*)(const char*, const char*)>("link");
  if (!Pass(kLink)) return -1;
  return next(from, to);
}

int linkat(int fromdir, const char* from, int todir, const char* to, int flags) {
  static auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (!Pass(kLink)) return -1;
  return next(fromdir, from, todir, to, flags);
}

int unlink(const char* path) {
  static auto next = Next<int (*)(const char*)>("unlink");
  if (!Pass(kUnlink)) return -1;
  return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
  static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  if (!Pass(kUnlink)) return -1;
  return next(dir, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  static auto next = Next<int (*)(const char*, mode_t)>("mkdir");
  if (!Pass(kMkdir)) return -1;
  return next(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  static auto next = Next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (!Pass(kMkdir)) return -1;
  return next(dir, path, mode);
}

}  // extern "C"
