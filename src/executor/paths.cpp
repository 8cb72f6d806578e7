#include "executor/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/path.h"
#include "executor/tools.h"

namespace ludra::executor {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Child(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The work folder made absolute and, where possible, with its links resolved.
Result<std::string> RootOf(const std::string& work_dir) {
  std::string abs = work_dir;
  if (!path::is_abs(abs)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return fail(wrap("resolve root", fs::os_failure("getwd", "", errno)));
    }
    abs = path::join(buf, abs);
  } else {
    abs = path::clean(abs);
  }
  char* real = ::realpath(abs.c_str(), nullptr);
  if (real == nullptr) return abs;
  std::string out(real);
  std::free(real);
  return out;
}

// cand (inside root) with every link along it followed, dangling ones included. Where an element
// does not exist, it and everything after it are taken as named, so new files and folders resolve.
Result<std::string> FollowLinks(const std::string& root, const std::string& cand) {
  auto rel = path::rel(root, cand);
  if (!rel) return fail(rel.error());
  std::deque<std::string> todo;
  for (auto& e : Elements(*rel)) todo.push_back(std::move(e));
  std::string cur = root;
  int links = 0;
  while (!todo.empty()) {
    std::string e = std::move(todo.front());
    todo.pop_front();
    if (e == ".") continue;
    if (e == "..") {
      cur = path::dir(cur);  // cur holds no links, so its parent is the real one
      continue;
    }
    std::string next = Child(cur, e);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT) return fail(fs::os_failure("lstat", next, err));
      for (const auto& rest : todo) next = Child(next, rest);
      return path::clean(next);
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return fail(fs::os_failure("lstat", next, ELOOP));
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return fail(fs::os_failure("readlink", next, errno));
    target.resize(static_cast<size_t>(n));
    if (path::is_abs(target)) cur = "/";
    auto parts = Elements(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return cur;
}

// Whether an element names git's own folder: ".git" in any letter case, and with the code points
// HFS+ leaves out of names (U+200C-U+200F, U+202A-U+202E, U+206A-U+206F, U+FEFF), which are
// other spellings of it on macOS.
bool GitElement(std::string_view e) {
  std::string kept;
  for (size_t i = 0; i < e.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(e[i + k]); };
    if (i + 2 < e.size()) {
      bool ignorable = (b(0) == 0xE2 && b(1) == 0x80 &&
                        ((b(2) >= 0x8C && b(2) <= 0x8F) || (b(2) >= 0xAA && b(2) <= 0xAE))) ||
                       (b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xAA && b(2) <= 0xAF) ||
                       (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF);
      if (ignorable) {
        i += 2;
        continue;
      }
    }
    kept += static_cast<char>(std::tolower(b(0)));
  }
  return kept == ".git";
}

// Whether the part of p below root has an element that names git's own folder.
bool InGitFolder(const std::string& root, const std::string& p) {
  auto rel = path::rel(root, p);
  if (!rel) return false;
  for (const auto& e : Elements(*rel)) {
    if (GitElement(e)) return true;
  }
  return false;
}

// A C string ends at the first NUL, so a name holding one would be checked as one path and
// opened as another ("..\0/x" is an ordinary name here and ".." to the kernel). Other control
// characters have no business in a file name a model writes.
bool HasControlChar(std::string_view p) {
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// openat, with the kernel itself keeping the lookup beneath dir and off every link where it
// offers that (openat2); older kernels get a plain openat that refuses a link as the last element.
int OpenAt(int dir, const char* name, int flags, mode_t mode = 0) {
  static std::atomic<bool> no_openat2{false};
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return ::openat(dir, name, flags, mode);
}

}  // namespace

Result<WorkPath> Resolve(const std::string& work_dir, std::string_view requested) {
  if (requested.empty()) return fail(Error::bad_input("path cannot be empty"));
  if (HasControlChar(requested)) {
    return fail(Error::bad_input("path " + fmt::quote(requested) + " holds a control character"));
  }
  if (requested.front() == '/') {
    return fail(Error::bad_input("path " + fmt::quote(requested) + " is absolute"));
  }
  auto root = RootOf(work_dir);
  if (!root) return fail(root.error());
  WorkPath wp;
  wp.root = std::move(*root);
  wp.path = path::join(wp.root, requested);
  if (!path::within(wp.root, wp.path)) {
    return fail(Error::bad_input("path " + fmt::quote(requested) + " escapes the workspace"));
  }
  auto real = FollowLinks(wp.root, wp.path);
  if (!real) return fail(wrap("evaluate " + fmt::quote(wp.path), real.error()));
  if (!path::within(wp.root, *real)) {
    return fail(
        Error::bad_input("path " + fmt::quote(requested) + " escapes the workspace via a symlink"));
  }
  wp.real = std::move(*real);
  // Git's folder is not the task's to change: what is written there becomes commands git runs.
  if (InGitFolder(wp.root, wp.path) || InGitFolder(wp.root, wp.real)) {
    return fail(Error::forbidden("path " + fmt::quote(requested) + " has a .git element"));
  }
  return wp;
}

Result<std::string> ResolvePath(const std::string& work_dir, std::string_view path) {
  auto wp = Resolve(work_dir, path);
  if (!wp) return fail(wp.error());
  return std::move(wp->path);
}

std::string LeafName(const WorkPath& wp) {
  if (wp.real == wp.root) return ".";
  return path::base(wp.real);
}

Result<Fd> OpenParent(const WorkPath& wp, bool create, std::optional<uid_t> owner) {
  Fd dir(::open(wp.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(fs::os_failure("open", wp.path, errno));
  if (wp.real == wp.root) return dir;
  auto rel = path::rel(wp.root, wp.real);
  if (!rel) return fail(rel.error());
  std::vector<std::string> parts = Elements(*rel);
  parts.pop_back();  // the leaf
  std::string shown = wp.root;
  for (const auto& name : parts) {
    shown = Child(shown, name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY;
    int fd = OpenAt(dir.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(fs::os_failure("mkdir", shown, errno));
      }
      fd = OpenAt(dir.get(), name.c_str(), kFlags);
      if (fd >= 0 && owner && ::fchown(fd, *owner, *owner) != 0) {
        int err = errno;
        ::close(fd);
        return fail(fs::os_failure("chown", shown, err));
      }
    }
    if (fd < 0) {
      int err = errno;
      // A link or a file where a folder should be.
      if (err == ELOOP) err = ENOTDIR;
      return fail(create ? fs::os_failure("mkdir", shown, err)
                         : fs::os_failure("open", wp.path, err));
    }
    dir = Fd(fd);
  }
  return dir;
}

Result<Fd> OpenBeneath(const WorkPath& wp, int flags, mode_t mode) {
  auto dir = OpenParent(wp, false);
  if (!dir) return fail(dir.error());
  return OpenLeaf(wp, *dir, flags, mode);
}

Result<Fd> OpenLeaf(const WorkPath& wp, const Fd& dir, int flags, mode_t mode) {
  Fd fd(OpenAt(dir.get(), LeafName(wp).c_str(), flags | O_NONBLOCK, mode));
  if (fd.get() < 0) return fail(fs::os_failure("open", wp.path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fs::os_failure("fstat", wp.path, errno));
  // A FIFO or a device could block a read for ever or reach outside the work folder.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(Error::bad_input(wp.path + " is not a regular file or folder"));
  }
  return fd;
}

Result<std::string> ReadAll(int fd, const std::string& shown) {
  const auto too_large = [&] {
    return Error::bad_input("read " + shown + ": file too large (over " +
                            std::to_string(kMaxReadAll >> 20) + " MiB)");
  };
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<uint64_t>(st.st_size) > kMaxReadAll) return fail(too_large());
  std::string out;
  try {
    if (regular && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fs::os_failure("read", shown, errno));
      }
      if (n == 0) break;
      // A file may grow after the size check, and a pipe has no size to check.
      if (out.size() + static_cast<size_t>(n) > kMaxReadAll) return fail(too_large());
      out.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return fail(fs::os_failure("read", shown, ENOMEM));
  }
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_failure("write", shown, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace ludra::executor
