/*
 * Turns errno values into lower-case texts: a fixed table is searched first, and only values
 * missing from it are asked of the C library, and only when they lie from 1 to kLastNamed;
 * anything else prints as its bare number. os_error puts the operation and path in front of that
 * text.
 */
#include "base/errno_text.h"

#include <cerrno>
#include <cstring>

namespace ludra {
namespace {

// One table row: an errno constant and its text.
struct Entry {
  int err;
  std::string_view text;
};

// The texts met in practice; others come from the C library with the same lower-casing.
constexpr Entry kTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EOPNOTSUPP, "operation not supported"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale NFS file handle"},
    {EDQUOT, "disk quota exceeded"},
    {ECANCELED, "operation canceled"},
};

// Highest errno the texts name; above it only the number is shown.
constexpr int kLastNamed = 131;

}  // namespace

std::string errno_text(int err) {
  // A linear scan over the table; the first matching row is used.
  for (const Entry& e : kTexts) {
    if (e.err == err) return std::string(e.text);
  }
  // strerrordesc_np is a GNU C library call that returns the description without formatting it
  // into a buffer. A null answer falls back to the number, as do values outside 1..kLastNamed:
  // errno_text(-1) gives "errno -1".
  const char* desc = err > 0 && err <= kLastNamed ? strerrordesc_np(err) : nullptr;
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string s = desc;
  // Lower the first letter of a word, not of an abbreviation ("RPC struct is bad" stays).
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string os_error(std::string_view op, std::string_view path, int err) {
  // The path is appended as it is, without quoting: os_error("read", "/a b", EACCES) gives "read
  // /a b: permission denied".
  std::string s(op);
  s.push_back(' ');
  s.append(path);
  s += ": ";
  s += errno_text(err);
  return s;
}

}  // namespace ludra
