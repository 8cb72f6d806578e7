#include "api/binary_hash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/file_digest.h"
#include "base/fs.h"
#include "base/run_slots.h"

namespace ludra::api {

namespace {

// What identifies one version of a file: a replaced file has another inode, one written in place
// another size or modification time.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey KeyOf(const struct stat& sb) {
  return FileKey{sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
}

struct Entry {
  FileKey key;
  std::string hex;
};

std::mutex cache_mu;
std::map<std::string, Entry, std::less<>> cache;  // by path, guarded by cache_mu
std::mutex hashing_mu;                            // held while a file is hashed
std::atomic<size_t> hashes{0};

std::optional<std::string> Cached(const std::string& path, const FileKey& key) {
  std::lock_guard lock(cache_mu);
  auto it = cache.find(path);
  if (it == cache.end() || !(it->second.key == key)) return std::nullopt;
  return it->second.hex;
}

Result<std::string> HashFd(const std::string& path, int fd) {
  hashes.fetch_add(1, std::memory_order_relaxed);
  return file_sha256(fd, path);
}

}  // namespace

Result<std::string> CachedFileSHA256(const std::string& path, int fd) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return fail(fs::os_failure("stat", path, errno));
  FileKey key = KeyOf(before);
  if (auto hex = Cached(path, key)) return *hex;
  std::unique_lock hashing(hashing_mu, std::defer_lock);
  {
    BlockingWait blocked;
    hashing.lock();
  }
  // Whoever hashed meanwhile may have hashed this very version.
  if (auto hex = Cached(path, key)) return *hex;
  auto hex = HashFd(path, fd);
  if (!hex) return hex;
  struct stat after {};
  // A file written while it was read gave a hash of no version: it is answered, not kept.
  if (::fstat(fd, &after) == 0 && KeyOf(after) == key) {
    std::lock_guard lock(cache_mu);
    cache[path] = Entry{key, *hex};
  }
  return hex;
}

size_t FileHashesForTest() { return hashes.load(std::memory_order_relaxed); }

}  // namespace ludra::api
