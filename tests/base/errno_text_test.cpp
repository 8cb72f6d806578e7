/*
 * Checks that errno_text turns an errno value into the C library's message with its first letter
 * lowered, falling back to "errno N" for a value it has no text for. It also checks that os_error
 * joins an operation, a path and that text as "op path: text".
 */
#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ludra {
namespace {

// Zero, negative and unknown numbers all take the fallback form, so 9999 gives "errno 9999". Texts
// that start with an abbreviation, such as the RFS one, keep their capitals.
TEST(ErrnoTextTest, LowerCaseTexts) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {ENOTEMPTY, "directory not empty"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {EINVAL, "invalid argument"},
      {EPERM, "operation not permitted"},
      {ECONNREFUSED, "connection refused"},
      {ETIMEDOUT, "connection timed out"},
      {EMFILE, "too many open files"},
      {EXDEV, "invalid cross-device link"},
      {ELOOP, "too many levels of symbolic links"},
      {ENAMETOOLONG, "file name too long"},
      {EBADF, "bad file descriptor"},
      {EPIPE, "broken pipe"},
      {EAGAIN, "resource temporarily unavailable"},
      {ESTALE, "stale NFS file handle"},
      // From the C library, first letter lowered unless it starts an abbreviation.
      {ENOTBLK, "block device required"},
      {EBADMSG, "bad message"},
      {EDOTDOT, "RFS specific error"},
      {0, "errno 0"},
      {-1, "errno -1"},
      {9999, "errno 9999"},
  };
  // Streaming c.err names the failing constant's number, since the wanted text alone does not say
  // which row broke.
  for (const Case& c : cases) EXPECT_EQ(errno_text(c.err), c.want) << c.err;
}

TEST(ErrnoTextTest, OsError) {
  EXPECT_EQ(os_error("open", "/p", ENOENT), "open /p: no such file or directory");
  EXPECT_EQ(os_error("rename", "/a/b.tmp", EXDEV), "rename /a/b.tmp: invalid cross-device link");
  EXPECT_EQ(os_error("read", "/etc", EISDIR), "read /etc: is a directory");
}

}  // namespace
}  // namespace ludra
