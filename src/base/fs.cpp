#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/path.h"

namespace ludra::fs {

Error os_failure(std::string_view op, std::string_view path, int err) {
  return Error{err == ENOENT ? Errc::not_found : Errc::other, os_error(op, path, err)};
}

namespace {

// Writes all of data; returns 0 or the errno value of the failing write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_failure("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_failure("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_file(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(os_failure("open", path, errno));
  if (int err = write_all(fd.get(), data); err != 0) return fail(os_failure("write", path, err));
  if (int err = fd.close(); err != 0) return fail(os_failure("close", path, err));
  return ok();
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file shares the target's folder so the rename never crosses file systems.
  std::string prefix = path::join(path::dir(path), "." + path::base(path) + ".tmp-");
  std::string tmp = prefix + "XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(os_failure("createtemp", prefix + "*", errno));

  auto give_up = [&](std::string_view op, int err) {
    fd.close();
    ::unlink(tmp.c_str());
    return fail(os_failure(op, tmp, err));
  };
  if (int err = write_all(fd.get(), data); err != 0) return give_up("write", err);
  // mkstemp creates 0600; the caller's mode is set exactly, without the umask.
  if (::fchmod(fd.get(), mode) != 0) return give_up("chmod", errno);
  if (::fsync(fd.get()) != 0) return give_up("sync", errno);
  if (int err = fd.close(); err != 0) {
    ::unlink(tmp.c_str());
    return fail(os_failure("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error{err == ENOENT ? Errc::not_found : Errc::other,
                      "rename " + tmp + " " + path + ": " + errno_text(err)});
  }
  return ok();
}

Status sync_path(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_failure("open", path, errno));
  if (::fsync(fd.get()) != 0) return fail(os_failure("sync", path, errno));
  return ok();
}

Status make_dirs(const std::string& p, mode_t mode) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(os_failure("mkdir", p, ENOTDIR));
  }
  // Create the parent first: skip trailing slashes, then the last element.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) {
    if (auto st2 = make_dirs(p.substr(0, j - 1), mode); !st2) return st2;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // "a/." and a folder made meanwhile by someone else both end up existing.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(os_failure("mkdir", p, err));
  }
  return ok();
}

namespace {

WalkEntry::Type type_of(mode_t m) {
  if (S_ISREG(m)) return WalkEntry::Type::regular;
  if (S_ISDIR(m)) return WalkEntry::Type::dir;
  if (S_ISLNK(m)) return WalkEntry::Type::symlink;
  return WalkEntry::Type::other;
}

struct Child {
  std::string name;
  WalkEntry::Type type;
};

// Which folder a descriptor is open on, whatever name led there.
struct FolderId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FolderId&) const = default;
};

// The entries of folder dir in byte order, or the errno value of the failure to list it (with
// whatever was read before the failure). Nothing is read when seen(the folder's id) says so.
int list_dir(const std::string& dir, std::vector<Child>& out,
             const std::function<bool(FolderId)>& seen) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (seen(FolderId{st.st_dev, st.st_ino})) {
    ::close(fd);
    return ELOOP;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry::Type type;
    switch (e->d_type) {
      case DT_REG:
        type = WalkEntry::Type::regular;
        break;
      case DT_DIR:
        type = WalkEntry::Type::dir;
        break;
      case DT_LNK:
        type = WalkEntry::Type::symlink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
        type = type_of(st.st_mode);
        break;
      }
      default:
        type = WalkEntry::Type::other;
    }
    out.push_back({std::string(name), type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return err;
}

class Walker {
 public:
  Walker(const std::function<WalkAction(const WalkEntry&)>& visit, WalkOptions options)
      : visit_(visit), options_(options) {}

  // Visits entry and, for a folder, what lies below it; false once the walk must stop.
  bool visit(WalkEntry& entry) {
    if (entry.is_dir() && options_.skip_git && entry.name == ".git") return true;
    WalkAction action = visit_(entry);
    if (action == WalkAction::stop) return false;
    if (!entry.is_dir() || entry.error || action == WalkAction::skip_dir) return true;

    std::vector<Child> children;
    int err = depth_ >= kMaxWalkDepth ? ELOOP : list_dir(entry.path, children, [this](FolderId id) {
      return !entered_.insert(id).second;
    });
    if (err != 0) {
      entry.error = os_failure("open", entry.path, err);
      action = visit_(entry);
      if (action == WalkAction::stop) return false;
      if (action == WalkAction::skip_dir || children.empty()) return true;
    }
    ++depth_;
    for (Child& c : children) {
      WalkEntry child;
      child.path = path::join(entry.path, c.name);
      child.name = std::move(c.name);
      child.type = c.type;
      if (!visit(child)) return false;
    }
    --depth_;
    return true;
  }

 private:
  const std::function<WalkAction(const WalkEntry&)>& visit_;
  WalkOptions options_;
  // A name that reaches a folder already entered (a name the kernel reads differently from us, a
  // bind mount of a parent) would make the walk go round for ever; so would an endless depth.
  std::set<FolderId> entered_;
  int depth_ = 0;
};

}  // namespace

void walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit,
          WalkOptions options) {
  WalkEntry entry;
  entry.path = root;
  entry.name = path::base(root);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    entry.error = os_failure("lstat", root, errno);
  } else {
    entry.type = type_of(st.st_mode);
  }
  Walker(visit, options).visit(entry);
}

Result<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail(Error::other("$HOME is not defined"));
  return std::string(home);
}

std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') return "/tmp";
  return tmp;
}

Result<std::string> self_exe() {
  static const Result<std::string> cached = []() -> Result<std::string> {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return fail(os_failure("readlink", "/proc/self/exe", errno));
    std::string p(buf, static_cast<size_t>(n));
    // A program whose file was replaced or removed still reports where it was.
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
    return p;
  }();
  return cached;
}

}  // namespace ludra::fs
