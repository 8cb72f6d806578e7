#include "base/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace ludra {

namespace {

// The process id a holder wrote, or 0.
long ReadHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

// The process holding a flock on the file open on fd, as /proc/locks lists it
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", major and minor in hex); 0
// when it is not listed.
long ListedHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    char kind[16] = {};
    char mode[16] = {};
    char access[16] = {};
    long pid = 0;
    char file[64] = {};
    // Waiters are listed with "->" before the kind and do not parse as holders.
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %63s", kind, mode, access, &pid, file) !=
        5) {
      continue;
    }
    if (std::string_view(kind) == "FLOCK" && std::string_view(file) == want && pid > 0) return pid;
  }
  return 0;
}

// The refusal of a lock the process holder (0: unknown) holds.
Error HeldBy(long holder) {
  return Error{Errc::conflict, holder > 0 ? "held by pid " + std::to_string(holder)
                                          : std::string("held by another process")};
}

int FlockNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<Fd> hold_file_lock(const std::string& path, bool create) {
  // Non-blocking so that a FIFO under the name cannot hold the open up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0644));
  if (!fd.valid()) return fail(fs::os_failure("open", path, errno));
  if (FlockNow(fd.get()) != 0) {
    if (errno != EWOULDBLOCK) return fail(fs::os_failure("lock", path, errno));
    return fail(HeldBy(ListedHolder(fd.get())));
  }
  return fd;
}

Result<Fd> hold_process_lock(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return fail(fs::os_failure("open", path, errno));
  if (FlockNow(fd.get()) != 0) {
    if (errno != EWOULDBLOCK) return fail(fs::os_failure("lock", path, errno));
    return fail(HeldBy(ReadHolder(fd.get())));
  }
  // The id is written only under the lock, so a reader refused the lock finds a whole one.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return fail(fs::os_failure("write", path, errno));
  }
  return fd;
}

}  // namespace ludra
