/*
 * Hashes a file's content by reading it with positioned reads of 1 MiB into a heap buffer and
 * feeding each piece to an incremental SHA-256. The path overload opens the file and hands its
 * descriptor to the descriptor overload.
 */
#include "base/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"

namespace ludra {

namespace {

constexpr size_t kReadChunk = 1 << 20;

}  // namespace

Result<std::string> file_sha256(int fd, const std::string& path) {
  crypto::Sha256 h;
  auto buf = std::make_unique<char[]>(kReadChunk);
  // pread takes an explicit offset, so the descriptor's own position is neither used nor moved;
  // EINTR retries the same offset, and a read of zero bytes ends the loop.
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf.get(), kReadChunk, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_failure("read", path, errno));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.get(), static_cast<size_t>(n)));
    off += n;
  }
  return h.finish_hex();
}

Result<std::string> file_sha256(const std::string& path) {
  // The Fd closes the descriptor when the function returns, whether the hash succeeded or not.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fs::os_failure("open", path, errno));
  return file_sha256(fd.get(), path);
}

}  // namespace ludra
