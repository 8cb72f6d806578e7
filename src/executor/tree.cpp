/*
 * Walks, measures and removes a tree through folder descriptors. WalkTree keeps a stack of Frames,
 * one per folder level, each with that folder's device and inode, its sorted names and the index
 * of the next. Only the current folder's descriptor stays open: a child is entered by opening its
 * name and checking its identity against the lstat just made, and left by opening ".." and
 * checking it against the parent's Frame. RemoveTree unlinks files in pre and folders in post;
 * TreeBytes adds up allocated blocks in pre.
 */
#include "executor/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"

namespace ludra::executor {

namespace {

// O_NOFOLLOW makes opening fail when a link stands at the name instead of following it.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The device and inode identify the folder so that coming back through ".." can be checked; st is
// its lstat as seen from its parent, handed to post.
struct Frame {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  size_t next = 0;
  std::string rel;   // the folder's path below the root; "" for the root
  std::string name;  // its name in its parent
  struct stat st {};
};

std::string Shown(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : path::join(root, rel);
}

// The names in the folder open at fd, in byte order.
Result<std::vector<std::string>> ListNames(int fd, const std::string& shown) {
  // A second descriptor on "." is opened because closedir closes the one fdopendir took, while the
  // caller's fd must stay open for later openat calls.
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return fail(fs::os_failure("open", shown, errno));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int err = errno;
    ::close(own);
    return fail(fs::os_failure("open", shown, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared before each call and
  // read afterwards to tell the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(fs::os_failure("readdir", shown, err));
  // The visit order then does not depend on the order the file system lists entries in.
  std::sort(names.begin(), names.end());
  return names;
}

Error Changed(const std::string& shown) {
  return Error::other("the folder " + shown + " changed while it was walked");
}

}  // namespace

Status ChmodEntry(int dir_fd, const std::string& name, mode_t mode) {
  // O_PATH opens the entry itself without following a link; on a link it yields the link, which
  // fstat then shows and the code refuses with ELOOP.
  Fd fd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(fs::os_failure("open", name, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fs::os_failure("fstat", name, errno));
  if (S_ISLNK(st.st_mode)) return fail(fs::os_failure("chmod", name, ELOOP));
  // The descriptor's own entry in /proc names the inode it holds, never a path to look up again.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(self.c_str(), mode) != 0) return fail(fs::os_failure("chmod", name, errno));
  return ok();
}

Status WalkTree(const std::string& root, const TreeVisit& visit) {
  Fd cur(::open(root.c_str(), kDirFlags));
  if (!cur.valid()) return fail(fs::os_failure("open", root, errno));
  std::vector<Frame> stack(1);
  if (::fstat(cur.get(), &stack[0].st) != 0) return fail(fs::os_failure("fstat", root, errno));
  stack[0].dev = stack[0].st.st_dev;
  stack[0].ino = stack[0].st.st_ino;
  auto names = ListNames(cur.get(), root);
  if (!names) return fail(names.error());
  stack[0].names = std::move(*names);

  while (true) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      if (stack.size() == 1) return ok();
      Frame done = std::move(stack.back());
      stack.pop_back();
      // Had the folder been moved elsewhere during the walk, its ".." would lead to a folder other
      // than the parent Frame's, and the walk fails instead of going on there.
      Fd up(::openat(cur.get(), "..", kDirFlags));
      struct stat st {};
      if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != stack.back().dev ||
          st.st_ino != stack.back().ino) {
        return fail(Changed(Shown(root, stack.back().rel)));
      }
      cur = std::move(up);
      if (visit.post) {
        // post gets the parent's descriptor and the finished folder's own name, which lets
        // RemoveTree remove it with unlinkat.
        if (auto s = visit.post({cur.get(), &done.name, &done.rel, done.st}); !s) return s;
      }
      continue;
    }
    const std::string name = f.names[f.next++];
    const std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
    struct stat st {};
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed after the listing was read is passed over.
      if (errno == ENOENT) continue;
      return fail(fs::os_failure("lstat", Shown(root, rel), errno));
    }
    TreeStep step = visit.pre ? visit.pre({cur.get(), &name, &rel, st}) : TreeStep::next;
    if (step == TreeStep::stop) return ok();
    if (step == TreeStep::skip || !S_ISDIR(st.st_mode)) continue;
    // The owner's rights are added while the other bits are kept: a mode of 0555 becomes 0755.
    if (visit.open_closed && (st.st_mode & S_IRWXU) != S_IRWXU) {
      if (auto s = ChmodEntry(cur.get(), name, (st.st_mode & 07777) | S_IRWXU); !s) {
        return fail(fs::os_failure("chmod", Shown(root, rel), EPERM));
      }
    }
    Fd child(::openat(cur.get(), name.c_str(), kDirFlags));
    if (!child.valid()) {
      if (visit.pass_unopened) continue;
      return fail(fs::os_failure("open", Shown(root, rel), errno));
    }
    struct stat cst {};
    // The folder opened must be the one fstatat saw; one swapped in between the two calls fails
    // the walk.
    if (::fstat(child.get(), &cst) != 0 || cst.st_dev != st.st_dev || cst.st_ino != st.st_ino) {
      return fail(Changed(Shown(root, rel)));
    }
    auto listed = ListNames(child.get(), Shown(root, rel));
    if (!listed) {
      if (visit.pass_unopened) continue;
      return fail(listed.error());
    }
    Frame next;
    next.dev = cst.st_dev;
    next.ino = cst.st_ino;
    next.names = std::move(*listed);
    next.rel = rel;
    next.name = name;
    next.st = st;
    stack.push_back(std::move(next));
    // Assigning closes the parent's descriptor; the walk reaches it again through "..".
    cur = std::move(child);
  }
}

Status RemoveTree(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(wrap("remove " + root, fs::os_failure("lstat", root, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(root.c_str()) != 0) return fail(fs::os_failure("remove", root, errno));
    return ok();
  }
  // The root itself is opened through its parent so that it can be walked; a failure here is left
  // for the walk to report.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    Fd parent(::open(path::dir(root).c_str(), kDirFlags));
    if (parent.valid()) (void)ChmodEntry(parent.get(), path::base(root), S_IRWXU);
  }
  Status failed = ok();
  TreeVisit v;
  v.open_closed = true;
  v.pre = [&](const TreeEntry& e) {
    if (S_ISDIR(e.st.st_mode)) return TreeStep::next;
    if (::unlinkat(e.dir_fd, e.name->c_str(), 0) != 0 && errno != ENOENT) {
      failed = fail(fs::os_failure("remove", path::join(root, *e.rel), errno));
      return TreeStep::stop;
    }
    return TreeStep::next;
  };
  v.post = [&](const TreeEntry& e) -> Status {
    if (::unlinkat(e.dir_fd, e.name->c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(fs::os_failure("remove", path::join(root, *e.rel), errno));
    }
    return ok();
  };
  // A pre that returns stop makes WalkTree succeed, so the error it recorded in failed is checked
  // separately.
  if (auto s = WalkTree(root, v); !s) return s;
  if (!failed) return failed;
  if (::rmdir(root.c_str()) != 0 && errno != ENOENT) {
    return fail(fs::os_failure("remove", root, errno));
  }
  return ok();
}

Result<uint64_t> TreeBytes(const std::string& root, uint64_t limit) {
  uint64_t used = 0;
  TreeVisit v;
  v.open_closed = true;
  v.pre = [&](const TreeEntry& e) {
    // st_blocks counts 512-byte units, for folders and links as well as files. Once limit is
    // passed the walk stops, so the result then exceeds limit without being the full total: with a
    // 1 MiB limit and files of 600 KiB each, it stops at 1200 KiB.
    used += static_cast<uint64_t>(e.st.st_blocks) * 512;
    return limit != 0 && used > limit ? TreeStep::stop : TreeStep::next;
  };
  if (auto s = WalkTree(root, v); !s) return fail(s.error());
  return used;
}

}  // namespace ludra::executor
