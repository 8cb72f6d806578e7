/*
 * Makes and checks the runner's worktree folders and clears those a stopped run left behind.
 * MakeWorktreeRoot makes the per-runner root and NewTaskFolder one folder per task inside it, both
 * through MakeFolder. Each later use of a root goes through CheckOwnFolder. At start,
 * RemoveLeftWorktreeRoots finds old roots by name pattern and owner, deletes them, and then drops
 * git's records of worktrees in them from each repository.
 */
#include "executor/worktree_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "executor/tree.h"
#include "executor/workspace.h"

namespace ludra::executor {

namespace {

// The leading part of a root's name; RootOf matches names against it, so changing it means roots
// made earlier are no longer found.
constexpr std::string_view kRootPrefix = "ludra-wt-";
// mkdtemp replaces exactly this many trailing X's, and RootOf needs the name to end in exactly
// this many characters.
constexpr size_t kTemplateX = 6;

std::string OwnerPart(std::string_view owner) {
  std::string out(owner.empty() ? "runner" : owner);
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_';
    if (!plain) c = '-';
  }
  return out;
}

// Whether name is one MakeWorktreeRoot made for owner.
bool RootOf(std::string_view name, const std::string& owner) {
  // With owner "ci", "ludra-wt-ci-a1B2c3" matches, but "ludra-wt-ci-x-a1B2c3" (owner "ci-x") fails
  // the length test, so one owner's roots are not taken for another's.
  const std::string prefix = std::string(kRootPrefix) + owner + "-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemplateX) return false;
  for (char c : name.substr(prefix.size())) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) return false;
  }
  return true;
}

// mkdtemp's folder for tmpl given mode and, when gid is set, that group; the descriptor names the
// new folder, so nothing swapped in by name is changed.
Result<std::string> MakeFolder(std::string tmpl, mode_t mode, std::optional<gid_t> gid) {
  // mkdtemp creates the folder with mode 0700 and rewrites tmpl in place with the name it chose.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(fs::os_failure("mkdtemp", tmpl, errno));
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the name no longer points to a real folder,
  // so the later fchown and fchmod act only on the folder mkdtemp made.
  Fd fd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto undo = [&](const char* op) {
    Error e = fs::os_failure(op, tmpl, errno);
    (void)::rmdir(tmpl.c_str());
    return fail(std::move(e));
  };
  if (!fd.valid()) return undo("open");
  // An owner of -1 leaves the owner unchanged and sets only the group.
  if (gid && ::fchown(fd.get(), static_cast<uid_t>(-1), *gid) != 0) return undo("chown");
  if (::fchmod(fd.get(), mode) != 0) return undo("chmod");
  return tmpl;
}

// Removes repo's records of worktrees that lay in one of roots, locked ones too, which a prune
// keeps.
void ForgetWorktreesIn(const std::string& repo, const std::vector<std::string>& roots) {
  if (roots.empty()) return;
  CmdResult common =
      git(std::stop_token{}, repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common.ok()) return;
  // Records of every worktree live under the common git folder, even when repo is itself a
  // worktree.
  const std::string records = path::join(common.output, "worktrees");
  std::vector<std::string> names;
  if (DIR* d = ::opendir(records.c_str()); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    const std::string record = path::join(records, name);
    // A record's "gitdir" file names the worktree's .git file; records without one are skipped.
    auto named = fs::read_file(path::join(record, "gitdir"));
    if (!named) continue;
    const std::string dot_git(text::trim_space(*named));
    const bool ours = std::any_of(roots.begin(), roots.end(),
                                  [&](const std::string& r) { return path::within(r, dot_git); });
    if (!ours) continue;
    // Locked records are removed here too, which "worktree prune" alone would keep.
    if (auto st = RemoveTree(record); !st) log::line("executor: " + st.error().message);
  }
}

}  // namespace

Result<std::string> MakeWorktreeRoot(std::string_view owner, const Box& box) {
  const std::string tmpl = path::join(fs::temp_dir(), std::string(kRootPrefix) + OwnerPart(owner) +
                                                          "-" + std::string(kTemplateX, 'X'));
  std::optional<gid_t> gid;
  // When the box names a host user, its id becomes the folder's group, and mode 0710 lets that
  // group pass through without listing the folder.
  if (auto host = HostUserId(box); host) gid = static_cast<gid_t>(*host);
  auto made = MakeFolder(tmpl, gid ? 0710 : 0700, gid);
  if (!made) return fail(wrap("make the worktree folder", made.error()));
  return made;
}

Status CheckOwnFolder(const std::string& dir) {
  struct stat st {};
  std::string why;
  if (::lstat(dir.c_str(), &st) != 0) {
    why = fs::os_failure("lstat", dir, errno).message;
  } else if (!S_ISDIR(st.st_mode)) {
    why = "not a folder";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by user " + std::to_string(st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "others may write it";
  }
  if (why.empty()) return ok();
  return fail(Error::forbidden("the worktree folder " + dir + " is not the runner's own (" + why +
                               "); refusing to use it"));
}

Result<std::string> NewTaskFolder(const std::string& root) {
  if (auto st = CheckOwnFolder(root); !st) return fail(st.error());
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return fail(wrap("make the task's folder", fs::os_failure("lstat", root, errno)));
  }
  std::optional<gid_t> gid;
  // The group is changed only when the root's group differs from the runner's, which is the case
  // for a root made for a boxed host user.
  if (st.st_gid != ::getegid()) gid = st.st_gid;
  // Masking with 0770 copies the root's 0700 or 0710 and drops other users' bits.
  auto made = MakeFolder(path::join(root, "task-XXXXXX"), st.st_mode & 0770, gid);
  if (!made) return fail(wrap("make the task's folder", made.error()));
  return made;
}

void RemoveLeftWorktreeRoots(std::string_view owner, const std::string& keep,
                             const std::vector<std::string>& repos) {
  const std::string tmp = fs::temp_dir();
  const std::string own = OwnerPart(owner);
  std::vector<std::string> left;
  if (DIR* d = ::opendir(tmp.c_str()); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      if (RootOf(e->d_name, own)) left.push_back(path::join(tmp, e->d_name));
    }
    ::closedir(d);
  }
  // Git records where a worktree is with links resolved.
  std::vector<std::string> removed;
  for (const std::string& dir : left) {
    // Skipping folders that fail CheckOwnFolder means a folder with a matching name but another
    // user's is never removed.
    if (dir == keep || !CheckOwnFolder(dir)) continue;
    removed.push_back(dir);
    // If the temporary folder is reached through a link, git's records hold the resolved path, so
    // both forms are kept for matching.
    if (char* real = ::realpath(dir.c_str(), nullptr); real != nullptr) {
      if (dir != real) removed.emplace_back(real);
      std::free(real);
    }
    log::line("executor: removing the worktrees a stopped run left in " + dir);
    if (auto st = RemoveTree(dir); !st) log::line("executor: " + st.error().message);
  }
  for (const std::string& repo : repos) {
    ForgetWorktreesIn(repo, removed);
    // The prune runs after the removals, so it drops records whose folders are now gone.
    CmdResult pruned = git(std::stop_token{}, repo, {"worktree", "prune"});
    if (!pruned.ok()) log::line("executor: git worktree prune in " + repo + ": " + pruned.output);
  }
}

}  // namespace ludra::executor
