/*
 * Builds and runs the box each model-started command runs in. BoxMounts gathers the mounts for a
 * work folder (system folders, sized tmpfs, home, hidden paths, the git folders, the worktree),
 * BoxArgs turns them into a setpriv, net tool, bwrap and prlimit command line, and Boxed joins the
 * two. RunInBox is the path each command takes: it writes a credential-free copy of the git
 * configuration, can put the command in a cgroup of its own, runs it, then deletes the copy and
 * strips set-id bits left below the worktree. GiveWorktreeToBox sets a folder's ownership before
 * use, and ProbeBox boxes "true" over a throwaway folder to learn whether boxes work here.
 */
#include "executor/box.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/text.h"
#include "executor/box_cgroup.h"
#include "executor/shown_config.h"
#include "executor/tools.h"
#include "executor/tree.h"

namespace ludra::executor {

namespace {

// ProbeBox's timeout for its one boxed "true".
constexpr std::chrono::seconds kProbeLimit{30};

// What builds need of the system. /run, /var, /srv and /home are left out: sockets, services'
// data and other people's files live there.
constexpr const char* kSystemFolders[] = {"/usr",   "/bin",    "/sbin", "/lib", "/lib32",
                                          "/lib64", "/libx32", "/etc",  "/opt"};

// The path with every link resolved, or nothing when it does not exist.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  // Any failure of realpath (a missing element, a loop, no right to pass) gives nothing, so
  // callers treat all of them as an absent path.
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether st's rights give uid (with group gid) all of bits (4 read, 2 write, 1 pass).
bool Allows(const struct stat& st, uid_t uid, gid_t gid, unsigned bits) {
  if (uid == 0) return true;
  // Only one class of bits counts, chosen owner first, then group, then other: an owner whose
  // owner bits lack read is refused even when others may read. Only the single gid is compared;
  // supplementary groups are not considered. Example: mode 0751 for a user neither owner nor in
  // the group gives have = 1, so bits 1 passes and 5 fails.
  unsigned have = st.st_uid == uid   ? (st.st_mode >> 6) & 7
                  : st.st_gid == gid ? (st.st_mode >> 3) & 7
                                     : st.st_mode & 7;
  return (have & bits) == bits;
}

size_t Depth(const std::string& p) {
  std::string c = path::clean(p);
  // "/" is special-cased because its one slash would otherwise rank it equal to "/tmp";
  // "/home/u/.cache" gives 3.
  if (c == "/") return 0;
  return static_cast<size_t>(std::count(c.begin(), c.end(), '/'));
}

// What the box is shown of the git folders: an empty folder in the shared one's place holding
// the history (objects, references, HEAD) and the configuration's copy, and of the worktree's own
// folder its HEAD, index and links to the shared one. Nothing else (a per-worktree configuration,
// submodules' configurations, hooks, logs) is there, whatever it holds.
void ShowGitFolder(const Box& box, const std::string& common, const std::string& own,
                   std::vector<BoxMount>& mounts) {
  const auto show = [&](const std::string& p) {
    struct stat sb {};
    // lstat, not stat: a link or a missing entry is skipped rather than followed out of the git
    // folder.
    if (::lstat(p.c_str(), &sb) == 0 && (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode))) {
      mounts.push_back({BoxMount::Kind::read_only, p});
    }
  };
  // The small tmpfs over the shared folder hides everything in it; the entries pushed next are
  // deeper, so BoxArgs mounts them on top of it.
  mounts.push_back({BoxMount::Kind::empty_dir, common, "65536"});
  for (const char* name : {"objects", "refs", "reftable", "packed-refs", "HEAD", "shallow"}) {
    show(path::join(common, name));
  }
  // With no written copy, no "config" is shown at all; the real one stays covered by the tmpfs.
  if (!box.git_config.empty()) {
    mounts.push_back({BoxMount::Kind::file_from, path::join(common, "config"), box.git_config});
  }
  // Without a record from WorktreeGitDir, only the shared folder's entries are shown.
  if (own.empty()) return;
  for (const char* name : {"HEAD", "index", "commondir", "gitdir"}) show(path::join(own, name));
}

}  // namespace

std::optional<uid_t> HostUserId(const Box& box) {
  const std::string& u = box.host_user;
  // Nine digits at most keeps the value below 10^9, inside a 32-bit uid_t, so stoul can neither
  // throw nor overflow: "1000" gives 1000; "", "-1" and "1e3" give none.
  if (u.empty() || u.size() > 9 || u.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<uid_t>(std::stoul(u));
}

std::vector<std::string> CommandEnv(const Box& box) {
  std::vector<std::string> env = MinimalEnv();
  auto named = [&env](const std::string& name) {
    for (const std::string& e : env) {
      // Matching "NAME=" rather than the bare prefix keeps "PATH" from matching "PATHX=..."; a
      // name MinimalEnv already set keeps its value, and a name listed twice is added once.
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return true;
    }
    return false;
  };
  for (const std::string& name : box.pass_env) {
    // A name holding '=' could forge another variable's entry, so it is skipped.
    if (name.empty() || name.find('=') != std::string::npos || named(name)) continue;
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0') continue;
    std::string entry = name + "=" + v;
    if (proc::IsCredentialEntry(entry)) continue;
    env.push_back(std::move(entry));
  }
  return env;
}

std::vector<std::string> BoxArgs(const Box& box, const std::vector<BoxMount>& mounts,
                                 const std::string& work_dir,
                                 const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  if (!box.net_tool.empty()) {
    // Its own user and network namespace, no port forwarded either way, and the gateway address
    // not mapped to the host: the box reaches the outside only.
    args = {box.net_tool, "--config-net", "--quiet", "--no-map-gw", "-t",   "none", "-u",
            "none",       "-T",           "none",    "-U",          "none", "--"};
  }
  if (!box.host_user.empty()) {
    // The namespace is made by this user: made by root, the box's user would be root outside.
    args.insert(args.begin(), {box.setpriv, "--reuid=" + box.host_user, "--regid=" + box.host_user,
                               "--clear-groups", "--"});
  }
  args.insert(args.end(),
              {box.bwrap, "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts"});
  // With a net tool the network namespace comes from it, so bwrap must not make another one.
  if (box.net_tool.empty()) args.emplace_back("--unshare-net");
  // One number serves as both user and group id inside.
  if (!box.uid.empty()) args.insert(args.end(), {"--uid", box.uid, "--gid", box.uid});
  args.insert(args.end(),
              {"--disable-userns", "--cap-drop", "ALL", "--dev", "/dev", "--proc", "/proc",
               "--ro-bind", "/proc/sys", "/proc/sys", "--new-session", "--die-with-parent"});
  // The caller's list is copied and only reordered stably, so among mounts of equal depth their
  // given order holds; "/" (0) comes before "/tmp" (1), which comes before "/tmp/a" (2).
  std::vector<BoxMount> ordered = mounts;
  std::stable_sort(ordered.begin(), ordered.end(), [](const BoxMount& a, const BoxMount& b) {
    return Depth(a.path) < Depth(b.path);
  });
  for (const BoxMount& m : ordered) {
    switch (m.kind) {
      case BoxMount::Kind::empty_dir:
        // No "--size" when target is empty (hidden folders), so such a tmpfs takes bwrap's default
        // size.
        if (!m.target.empty()) args.insert(args.end(), {"--size", m.target});
        args.insert(args.end(),
                    {"--perms", m.path == "/tmp" || m.path == "/dev/shm" ? "1777" : "0700",
                     "--tmpfs", m.path});
        break;
      case BoxMount::Kind::empty_file:
        // Binding /dev/null read-only shows a hidden file as empty and unwritable.
        args.insert(args.end(), {"--ro-bind", "/dev/null", m.path});
        break;
      case BoxMount::Kind::read_only:
        args.insert(args.end(), {"--ro-bind", m.path, m.path});
        break;
      case BoxMount::Kind::writable:
        args.insert(args.end(), {"--bind", m.path, m.path});
        break;
      case BoxMount::Kind::link:
        args.insert(args.end(), {"--symlink", m.target, m.path});
        break;
      case BoxMount::Kind::file_from:
        args.insert(args.end(), {"--ro-bind", m.target, m.path});
        break;
    }
  }
  // prlimit runs inside the namespaces, after chdir, so its limits apply only to the command and
  // what it starts.
  args.insert(args.end(), {"--chdir", work_dir, "--", box.prlimit,
                           "--nproc=" + std::to_string(box.limits.processes),
                           "--data=" + std::to_string(box.limits.memory_bytes), "--"});
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

std::string WorktreeGitDir(const std::string& git_common_dir, const std::string& work_dir) {
  if (git_common_dir.empty()) return "";
  // Both sides are compared as real paths, so a link to work_dir still matches; an unresolvable
  // work_dir matches nothing.
  auto want = RealPath(work_dir);
  if (!want) return "";
  std::error_code ec;
  const std::string folder = path::join(git_common_dir, "worktrees");
  // With the error code form, a missing "worktrees" folder ends the loop at once instead of
  // throwing.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    // A linked entry is skipped so the record cannot be redirected to a folder outside
    // git_common_dir.
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    auto named = fs::read_file(path::join(e.path().string(), "gitdir"));
    if (!named) continue;
    std::string dot_git(text::trim_space(*named));
    auto real = RealPath(path::dir(dot_git));
    // Example: a "gitdir" holding "/w/t1/.git\n" is trimmed, its parent "/w/t1" resolved and
    // compared with work_dir's real path.
    if (path::base(dot_git) == ".git" && real && *real == *want) return e.path().string();
  }
  return "";
}

std::vector<std::string> SystemFolders() {
  std::vector<std::string> out;
  for (const char* p : kSystemFolders) {
    struct stat sb {};
    // Links are kept (not resolved) so BoxMounts can recreate them as the same links inside.
    if (::lstat(p, &sb) == 0 && (S_ISDIR(sb.st_mode) || S_ISLNK(sb.st_mode))) out.emplace_back(p);
  }
  return out;
}

std::vector<BoxMount> BoxMounts(const Box& box, const std::string& work_dir) {
  std::vector<BoxMount> mounts;
  for (const std::string& p : SystemFolders()) {
    char target[PATH_MAX];
    // readlink does not end the text with a NUL, so n alone gives its length; 0 or -1 means a real
    // folder, bound read-only.
    ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
    if (n > 0) {
      mounts.push_back({BoxMount::Kind::link, p, std::string(target, static_cast<size_t>(n))});
    } else {
      mounts.push_back({BoxMount::Kind::read_only, p});
    }
  }
  // Unsized, each of these would hold half the machine's memory, which no OOM kill frees.
  const std::string size = std::to_string(box.limits.tmp_bytes);
  mounts.push_back({BoxMount::Kind::empty_dir, "/tmp", size});
  mounts.push_back({BoxMount::Kind::empty_dir, "/dev/shm", size});
  // A relative home or "/" is refused: a tmpfs over "/" would hide every other mount.
  if (!box.home.empty() && path::is_abs(box.home) && path::clean(box.home) != "/") {
    mounts.push_back({BoxMount::Kind::empty_dir, path::clean(box.home), size});
    for (const std::string& f : box.home_folders) {
      // Each home folder must exist, differ from home and lie inside it; otherwise its bind would
      // sit outside the empty home or replace it.
      if (RealPath(f) && path::clean(f) != path::clean(box.home) && path::within(box.home, f)) {
        mounts.push_back({BoxMount::Kind::writable, path::clean(f)});
      }
    }
  }
  for (const std::string& h : box.hidden) {
    auto real = RealPath(h);
    if (!real) continue;
    struct stat sb {};
    // stat follows the resolved path, so the cover matches what the path really is: folder or
    // file.
    if (::stat(real->c_str(), &sb) != 0) continue;
    mounts.push_back(
        {S_ISDIR(sb.st_mode) ? BoxMount::Kind::empty_dir : BoxMount::Kind::empty_file, *real});
  }
  auto host = HostUserId(box);
  if (auto common = RealPath(box.git_common_dir);
      common && !box.git_common_dir.empty() && (!host || ReachableBy(*common, *host, *host))) {
    ShowGitFolder(box, *common, WorktreeGitDir(*common, work_dir), mounts);
  }
  // Pushed last and the deepest or equal, so after sorting the worktree is bound over anything
  // shown above it.
  mounts.push_back({BoxMount::Kind::writable, RealPath(work_dir).value_or(work_dir)});
  return mounts;
}

bool ReachableBy(const std::string& p, uid_t uid, gid_t gid) {
  auto real = RealPath(p);
  if (!real) return false;
  std::string at = "/";
  struct stat st {};
  // Each folder on the way is checked for pass before descending: for "/a/b", "/" and "/a" need
  // pass, then "/a/b" needs read, plus pass if it is a folder (5). The real path is walked, so
  // links cannot skip a folder.
  for (const auto& element : std::filesystem::path(*real).relative_path()) {
    if (::stat(at.c_str(), &st) != 0 || !Allows(st, uid, gid, 1)) return false;
    at = path::join(at, element.string());
  }
  if (::stat(real->c_str(), &st) != 0) return false;
  return Allows(st, uid, gid, S_ISDIR(st.st_mode) ? 5 : 4);
}

Status ClearSetIds(const std::string& dir) {
  Status cleared = ok();
  TreeVisit v;
  // A folder the runner cannot open is its own user's, below a folder no one else can pass.
  v.pass_unopened = true;
  v.pre = [&](const TreeEntry& e) {
    if (S_ISREG(e.st.st_mode) && (e.st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      // Masking with 01777 keeps the sticky and rights bits and drops 04000 and 02000; the first
      // failure stops the walk and is the one returned.
      if (auto s = ChmodEntry(e.dir_fd, *e.name, e.st.st_mode & 01777); !s) {
        cleared = fail(wrap(path::join(dir, *e.rel), s.error()));
        return TreeStep::stop;
      }
    }
    return TreeStep::next;
  };
  // A failure of the walk itself takes precedence over a chmod failure.
  if (auto s = WalkTree(dir, v); !s) return s;
  return cleared;
}

Status GiveWorktreeToBox(const Box& box, const std::string& dir) {
  auto host = HostUserId(box);
  auto failed = [](const char* op, const std::string& p) {
    return fail(wrap("hand the worktree to the box", fs::os_failure(op, p, errno)));
  };
  // O_NOFOLLOW makes a dir that is a link fail here; later changes to the top go through this
  // descriptor.
  Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return failed("open", dir);
  if (!host) {
    if (::fchmod(top.get(), 0700) != 0) return failed("chmod", dir);
    return ok();
  }
  Status given = ok();
  TreeVisit v;
  v.pre = [&](const TreeEntry& e) {
    // The folder and its ".git" file stay ours: git checks who owns both before it trusts them.
    if (*e.rel == ".git") return TreeStep::next;
    // AT_SYMLINK_NOFOLLOW changes a link itself, never what it names.
    if (::fchownat(e.dir_fd, e.name->c_str(), *host, *host, AT_SYMLINK_NOFOLLOW) != 0) {
      given = failed("lchown", path::join(dir, *e.rel));
      return TreeStep::stop;
    }
    return TreeStep::next;
  };
  if (auto s = WalkTree(dir, v); !s) return fail(wrap("hand the worktree to the box", s.error()));
  if (!given) return given;
  // -1 keeps the owner; only the group becomes the box user's, after everything below has been
  // handed over.
  if (::fchown(top.get(), static_cast<uid_t>(-1), *host) != 0) return failed("chown", dir);
  if (::fchmod(top.get(), 0770) != 0) return failed("chmod", dir);
  return ok();
}

Result<proc::Outcome> RunInBox(const Box& box, const std::string& work_dir,
                               const std::vector<std::string>& argv, proc::Options opts) {
  // A copy, so the caller's Box is never changed.
  Box shown = box;
  std::string copy;
  if (!box.bwrap.empty() && !box.git_common_dir.empty()) {
    auto written = WriteShownGitConfig(opts.stop, box.git_common_dir);
    if (written) {
      copy = *written;
      shown.git_config = copy;
    } else {
      // Never the configuration as it is: without the git folder, git in the box fails and the
      // command still runs.
      log::line("executor: " + written.error().message + "; the box shows no git folder");
      // Clearing git_common_dir makes BoxMounts leave the git folder out entirely.
      shown.git_common_dir.clear();
    }
  }
  std::optional<BoxCgroup> cgroup;
  if (box.own_cgroup && !box.bwrap.empty()) {
    auto made = BoxCgroup::Make(CgroupPlaceHere(), box.limits.memory_bytes, box.limits.processes);
    if (!made) {
      // The copy is deleted on every return once written, this early one included.
      if (!copy.empty()) (void)::unlink(copy.c_str());
      return fail(made.error());
    }
    cgroup.emplace(std::move(*made));
  }
  std::vector<std::string> started = Boxed(shown, work_dir, argv);
  // Wrap goes outermost, so the shell joins the cgroup before setpriv and bwrap start and all
  // their processes are counted.
  if (cgroup) started = cgroup->Wrap(started);
  auto r = proc::run(started, opts);
  // Destroying the cgroup kills stragglers and removes it before the worktree is scanned for
  // set-id bits.
  cgroup.reset();
  if (!copy.empty()) (void)::unlink(copy.c_str());
  // A failure here is only logged; the command's outcome is returned regardless.
  if (auto st = ClearSetIds(work_dir); !st) {
    log::line("executor: clear set-id bits: " + st.error().message);
  }
  return r;
}

std::vector<std::string> Boxed(const Box& box, const std::string& work_dir,
                               const std::vector<std::string>& argv) {
  // With the box turned off, argv runs as given, unchanged.
  if (box.bwrap.empty()) return argv;
  return BoxArgs(box, BoxMounts(box, work_dir), work_dir, argv);
}

Status ProbeBox(const Box& box) {
  std::string tmpl = path::join(fs::temp_dir(), "ludra-box-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return fail(wrap("make a folder for the box", fs::os_failure("mkdtemp", tmpl, errno)));
  }
  // The probe's folder gets the same ownership as a real worktree, so a box that could not use one
  // fails here too.
  if (auto st = GiveWorktreeToBox(box, tmpl); !st) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return st;
  }
  proc::Options opts;
  opts.env = CommandEnv(box);
  opts.timeout = kProbeLimit;
  opts.output_cap = 4096;
  auto r = proc::run(Boxed(box, tmpl, {"true"}), opts);
  std::error_code ec;
  // Removed on both outcomes before the result is judged.
  std::filesystem::remove_all(tmpl, ec);
  if (!r) return fail(r.error());
  if (!r->success()) {
    // The first line of output, trimmed, is usually bwrap's own message; with no output, the exit
    // status is reported instead.
    std::string first(text::trim_space(r->output.substr(0, r->output.find('\n'))));
    return fail(Errc::unavailable, "bwrap failed: " + (first.empty() ? r->status_text() : first));
  }
  return {};
}

}  // namespace ludra::executor
