// The box the agent's commands run in: bwrap's arguments and their order, the environment, the
// worktree's own git folder, and, where bwrap runs here, commands in a real box over a git
// worktree.
#include "executor/box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "executor/box_cgroup.h"
#include "executor/git_fixture.h"
#include "executor/tools.h"
#include "fakes/fake_http.h"
#include "support/proc_status.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace ludra::executor {
namespace {

using Strings = std::vector<std::string>;
using Kind = BoxMount::Kind;

TEST(BoxArgsTest, MountsGoParentsFirstAndTheCommandLast) {
  const std::vector<BoxMount> mounts{
      {Kind::writable, "/tmp/t/wt"},
      {Kind::empty_dir, "/tmp", "1048576"},
      {Kind::empty_dir, "/home/u"},
      {Kind::read_only, "/tmp/t/repo/.git"},
      {Kind::empty_file, "/etc/shadow"},
      {Kind::link, "/bin", "usr/bin"},
      {Kind::read_only, "/usr"},
      {Kind::writable, "/home/u/.cache"},
      {Kind::empty_dir, "/tmp/t/wt/hidden"},
      {Kind::file_from, "/tmp/t/repo/.git/config", "/tmp/shown-config"},
  };
  Box box;
  box.bwrap = "/usr/bin/bwrap";
  box.limits = {.tmp_bytes = 1, .memory_bytes = 2048, .processes = 64};
  const Strings want{
      "/usr/bin/bwrap", "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
      "--unshare-net", "--disable-userns", "--cap-drop", "ALL", "--dev", "/dev", "--proc", "/proc",
      "--ro-bind", "/proc/sys", "/proc/sys", "--new-session", "--die-with-parent",
      // one element, in the given order
      "--size", "1048576", "--perms", "1777", "--tmpfs", "/tmp", "--symlink", "usr/bin", "/bin",
      "--ro-bind", "/usr", "/usr",
      // two
      "--perms", "0700", "--tmpfs", "/home/u", "--ro-bind", "/dev/null", "/etc/shadow",
      // three
      "--bind", "/tmp/t/wt", "/tmp/t/wt", "--bind", "/home/u/.cache", "/home/u/.cache",
      // four
      "--ro-bind", "/tmp/t/repo/.git", "/tmp/t/repo/.git", "--perms", "0700", "--tmpfs",
      "/tmp/t/wt/hidden",
      // five: the shown configuration over the real one
      "--ro-bind", "/tmp/shown-config", "/tmp/t/repo/.git/config",
      // the limits, then the command
      "--chdir", "/tmp/t/wt", "--", "/usr/bin/prlimit", "--nproc=64", "--data=2048", "--", "bash",
      "-lc", "make test"};
  EXPECT_EQ(BoxArgs(box, mounts, "/tmp/t/wt", {"bash", "-lc", "make test"}), want);
}

// As root the command runs as an unprivileged user, outside too: the runner drops to it before
// anything makes a namespace; with outbound network the box keeps the network namespace the
// user-mode stack made, and that stack forwards nothing and maps no host.
TEST(BoxArgsTest, RootGetsAnUnprivilegedUserAndOutboundGoesThroughPasta) {
  Box box;
  box.bwrap = "/usr/bin/bwrap";
  box.uid = "65534";
  box.host_user = "65534";
  box.net_tool = "/usr/bin/pasta";
  Strings args = BoxArgs(box, {}, "/w", {"true"});
  const Strings head{"/usr/bin/setpriv",
                     "--reuid=65534",
                     "--regid=65534",
                     "--clear-groups",
                     "--",
                     "/usr/bin/pasta",
                     "--config-net",
                     "--quiet",
                     "--no-map-gw",
                     "-t",
                     "none",
                     "-u",
                     "none",
                     "-T",
                     "none",
                     "-U",
                     "none",
                     "--",
                     "/usr/bin/bwrap",
                     "--unshare-user",
                     "--unshare-pid",
                     "--unshare-ipc",
                     "--unshare-uts",
                     "--uid",
                     "65534",
                     "--gid",
                     "65534",
                     "--disable-userns",
                     "--cap-drop",
                     "ALL"};
  ASSERT_GE(args.size(), head.size());
  EXPECT_EQ(Strings(args.begin(), args.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--unshare-net"), 0);
}

// The box shows an allow-list: system folders, a sized /tmp, an empty home with the named
// folders, the history and HEAD of the git folders read-only and the worktree writable; nothing
// else.
TEST(BoxMountsTest, OnlyNamedFoldersAreShown) {
  ludra::testing::GitSandbox git;
  const std::string wt = git.tmp() + "/wt";
  git.Git(git.repo(), {"worktree", "add", "-q", "-b", "task", wt});
  const std::string home = git.root() + "/home";
  std::filesystem::create_directories(home + "/.cache/go");
  Box box;
  box.bwrap = "/usr/bin/bwrap";
  box.git_common_dir = git.repo() + "/.git";
  box.home = home;
  box.home_folders = {home + "/.cache/go", home + "/absent", git.root() + "/elsewhere"};
  box.limits.tmp_bytes = 4096;
  box.git_config = git.root() + "/shown-config";
  std::vector<BoxMount> got = BoxMounts(box, wt);
  std::vector<BoxMount> want;
  for (const std::string& f : SystemFolders()) {
    char target[4096];
    ssize_t n = ::readlink(f.c_str(), target, sizeof target);
    want.push_back(n > 0 ? BoxMount{Kind::link, f, std::string(target, static_cast<size_t>(n))}
                         : BoxMount{Kind::read_only, f});
  }
  want.push_back({Kind::empty_dir, "/tmp", "4096"});
  want.push_back({Kind::empty_dir, "/dev/shm", "4096"});
  want.push_back({Kind::empty_dir, home, "4096"});
  want.push_back({Kind::writable, home + "/.cache/go"});
  const std::string common = git.repo() + "/.git";
  want.push_back({Kind::empty_dir, common, "65536"});
  for (const char* name : {"objects", "refs", "HEAD"}) {
    want.push_back({Kind::read_only, common + "/" + name});
  }
  want.push_back({Kind::file_from, common + "/config", box.git_config});
  for (const char* name : {"HEAD", "index", "commondir", "gitdir"}) {
    want.push_back({Kind::read_only, common + "/worktrees/wt/" + name});
  }
  want.push_back({Kind::writable, wt});
  EXPECT_EQ(got, want);
  // A root runner's box user that cannot reach the git folder is not shown it (bwrap would fail).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(git.root().c_str(), 0700), 0);
    box.host_user = "65534";
    std::vector<BoxMount> without = BoxMounts(box, wt);
    for (const BoxMount& m : without) EXPECT_FALSE(m.path.starts_with(git.repo())) << m.path;
  }
  const Strings system = SystemFolders();
  EXPECT_NE(std::find(system.begin(), system.end(), "/usr"), system.end());
  for (const char* never : {"/", "/home", "/root", "/run", "/var", "/proc", "/sys"}) {
    EXPECT_EQ(std::find(system.begin(), system.end(), never), system.end()) << never;
  }
}

TEST(BoxArgsTest, WithoutBwrapTheCommandIsUnchanged) {
  EXPECT_EQ(Boxed(Box{}, "/w", {"bash", "-lc", "x"}), (Strings{"bash", "-lc", "x"}));
}

TEST(BoxEnvTest, OnlyListedNamesJoinTheMinimalEnvironment) {
  ludra::testing::ScopedEnv env;
  env.Set("PATH", "/usr/bin:/bin");
  env.Set("OPERATOR_KEY", "k1");
  env.Set("UNLISTED_KEY", "k2");
  env.Set("LUDRA_TOKEN", "ldr_secret");
  env.Set("EMPTY_KEY", "");
  env.Unset("GOPATH");
  Box box;
  box.pass_env = {"OPERATOR_KEY", "LUDRA_TOKEN", "PATH", "EMPTY_KEY", "OPERATOR_KEY", "A=B", ""};
  Strings got = CommandEnv(box);
  Strings want = MinimalEnv();
  want.push_back("OPERATOR_KEY=k1");
  EXPECT_EQ(got, want);
  EXPECT_EQ(CommandEnv(Box{}), MinimalEnv());
}

// A real box needs bwrap and namespaces; where they are missing the probe says why.
bool BoxesWork(std::string* why) {
  auto bwrap = proc::look_path("bwrap");
  if (!bwrap) {
    *why = bwrap.error().message;
    return false;
  }
  Box box;
  box.bwrap = *bwrap;
  if (auto st = ProbeBox(box); !st) {
    *why = st.error().message;
    return false;
  }
  return true;
}

TEST(BoxProbeTest, MissingProgramIsNamed) {
  Box box;
  box.bwrap = "/nonexistent/bwrap";
  auto st = ProbeBox(box);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("/nonexistent/bwrap"), std::string::npos) << st.error();
}

std::string ReadFile(const std::string& path) { return fs::read_file(path).value_or(""); }

class RealBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!BoxesWork(&why)) GTEST_SKIP() << "no box here: " << why;
    wt_ = git_.tmp() + "/wt";
    git_.Git(git_.repo(), {"worktree", "add", "-q", "-b", "task", wt_});
    secrets_ = git_.root() + "/secrets";
    std::filesystem::create_directories(secrets_);
    std::ofstream(secrets_ + "/runner.json") << "{\"token\":\"ldr_secret\"}";
    std::ofstream(git_.root() + "/home/.netrc") << "machine x password p";
    box_.bwrap = proc::look_path("bwrap").value_or("");
    std::ofstream(git_.root() + "/home/.bash_history")
        << "ludra runner join http://c --token ldr_history\n";
    box_.hidden = {git_.root() + "/absent"};
    box_.git_common_dir = git_.repo() + "/.git";
    box_.home = git_.root() + "/home";
    if (::geteuid() == 0) {
      // As a root runner makes it: the box is the unprivileged user outside too, and the
      // worktree is handed to it (the sandbox lets it pass the folders on the way).
      box_.uid = "65534";
      box_.host_user = "65534";
      box_.setpriv = proc::look_path("setpriv").value_or("");
    }
    ASSERT_TRUE(GiveWorktreeToBox(box_, wt_));
  }

  std::string Run(const std::string& command) {
    RunPolicy policy = HardenedPolicy();
    policy.allowed = {};
    policy.box = box_;
    auto r = MakeRun(policy).run({}, wt_, R"({"command":)" + json::quote(command) + "}");
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }

  ludra::testing::GitSandbox git_;
  std::string wt_, secrets_;
  Box box_;
};

// The home is empty, no capability is left (also as root), no mount can be undone and no user
// namespace made, and the machine's loopback is another one.
TEST_F(RealBoxTest, NoHomeNoCapabilityNoLoopback) {
  fakes::FakeHttp listener;
  const std::string port = std::to_string(listener.port());
  std::string out =
      Run("cat ~/.bash_history; ls -A ~; echo [home]; grep CapEff /proc/self/status; "
          "umount -l /usr; echo [umount $?]; umount -l " +
          wt_ +
          "; echo [umount-wt $?]; "
          "unshare -U true; echo [userns $?]; "
          "bash -c 'echo > /dev/tcp/127.0.0.1/" +
          port +
          "'; echo [loopback $?]; "
          "cat /proc/net/unix | wc -l");
  EXPECT_EQ(out.find("ldr_history"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[home]\n"), std::string::npos) << "the home is empty\n" << out;
  EXPECT_NE(out.find("CapEff:\t0000000000000000"), std::string::npos) << out;
  EXPECT_EQ(out.find("[umount 0]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[umount-wt 0]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[userns 0]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[loopback 0]"), std::string::npos) << out;
  EXPECT_TRUE(listener.requests().empty());
}

// A 4 GiB allocation and a full /tmp fail that command alone.
TEST_F(RealBoxTest, MemoryAndTmpBoundsFailTheCommandAlone) {
  box_.limits.tmp_bytes = uint64_t{8} << 20;
  std::string out =
      Run("python3 -c 'b = bytearray(4 << 30); print(\"allocated\")'; echo [alloc $?]; "
          "head -c 20M /dev/zero > /tmp/fill; echo [tmp $?]; du -m /tmp/fill");
  EXPECT_NE(out.find("MemoryError"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nallocated\n"), std::string::npos) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_NE(out.find("\n8\t/tmp/fill"), std::string::npos) << out;
  // The machine goes on: the next command starts as always.
  EXPECT_NE(Run("echo still").find("\nstill\n"), std::string::npos);
}

// Shared memory is memory too: a command holding more than the box's bound of it, which no
// bound on a process's data sees, is stopped where a cgroup can be made.
TEST_F(RealBoxTest, SharedMemoryPastTheBoundStopsTheCommand) {
  if (!CgroupPlaceHere().usable()) GTEST_SKIP() << "no cgroup can be made here";
  box_.own_cgroup = true;
  box_.limits.memory_bytes = uint64_t{512} << 20;
  box_.limits.tmp_bytes = uint64_t{4} << 30;
  const std::string touch = "[m.__setitem__(i, 1) for i in range(0, len(m), 4096)]; print('held')";
  std::string out =
      Run("python3 -c \"import mmap; m = mmap.mmap(-1, 2 << 30, flags=mmap.MAP_SHARED); " + touch +
          "\"; echo [anonymous $?]; python3 -c \"import mmap, os; f = os.open('/dev/shm/x', "
          "os.O_CREAT | os.O_RDWR); os.ftruncate(f, 2 << 30); m = mmap.mmap(f, 2 << 30); " +
          touch + "\"; echo [shm $?]");
  EXPECT_EQ(out.find("\nheld\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[anonymous 137]"), std::string::npos) << out;
  EXPECT_NE(out.find("[shm 137]"), std::string::npos) << out;
  EXPECT_NE(Run("echo still").find("\nstill\n"), std::string::npos);
}

// A fork bomb stops at the box's process bound, counted in the box alone. The kernel exempts a
// real root from that bound, so as root the box runs here as the user a runner of its own has.
TEST_F(RealBoxTest, ForkBombStopsAtTheProcessBound) {
  Box box;
  box.bwrap = box_.bwrap;
  box.uid = box_.uid;
  box.limits.processes = 64;
  // A folder every user may enter, for the command to start in.
  std::string dir = "/tmp/ludra-fork-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  Strings argv = BoxArgs(box, BoxMounts(box, dir), dir,
                         {"python3", "-c",
                          "import os, time\n"
                          "n = 0\n"
                          "try:\n"
                          "    while True:\n"
                          "        if os.fork() == 0:\n"
                          "            time.sleep(600)\n"
                          "            os._exit(0)\n"
                          "        n += 1\n"
                          "except OSError:\n"
                          "    print('forks stopped at', n)\n"});
  if (::geteuid() == 0) {
    for (std::string& a : argv) {
      if (a == "65534") a = "1000";  // the inside id of a runner user of its own
    }
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  proc::Options opts;
  opts.dir = dir;
  opts.env = MinimalEnv();
  opts.timeout = std::chrono::seconds(120);
  auto r = proc::run(argv, opts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success()) << r->status_text() << "\n" << r->output;
  EXPECT_NE(r->output.find("forks stopped at 6"), std::string::npos) << r->output;
}

TEST_F(RealBoxTest, HiddenFilesStayHiddenAndOnlyTheWorktreeIsWritable) {
  std::string out =
      Run("cat " + secrets_ + "/runner.json; echo [$?]; cat " + git_.root() +
          "/home/.netrc; echo [netrc]; echo x > " + git_.root() +
          "/outside.txt; echo [$?]; "
          "echo made > made.txt; echo tmp > /tmp/t && cat /tmp/t; "
          "test -e /proc/" +
          std::to_string(::getpid()) +
          " && echo runner-visible; "
          "git status --short; git update-ref refs/heads/evil HEAD; echo [ref $?]; "
          "git config remote.origin.url /elsewhere; echo [config $?]; git checkout -- README.md; "
          "echo [checkout $?]");
  EXPECT_EQ(out.find("ldr_secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("password"), std::string::npos) << out;
  EXPECT_NE(out.find("[netrc]"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(git_.root() + "/outside.txt")) << out;
  EXPECT_TRUE(std::filesystem::exists(wt_ + "/made.txt")) << out;
  EXPECT_NE(out.find("\ntmp\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nrunner-visible"), std::string::npos) << out;
  EXPECT_NE(out.find("?? made.txt"), std::string::npos) << "git reads the repository\n" << out;
  EXPECT_EQ(out.find("[ref 0]"), std::string::npos) << "refs are read-only\n" << out;
  EXPECT_EQ(out.find("[config 0]"), std::string::npos) << "config is read-only\n" << out;
  EXPECT_EQ(out.find("[checkout 0]"), std::string::npos)
      << "the worktree's own git folder is read-only\n"
      << out;
  EXPECT_FALSE(git_.RepoHas("evil"));
  EXPECT_EQ(git_.Git(git_.repo(), {"config", "remote.origin.url"}), git_.origin());
  // The private /tmp went with the command.
  EXPECT_NE(Run("test -e /tmp/t && echo kept || echo gone").find("\ngone\n"), std::string::npos);
}

TEST_F(RealBoxTest, BackgroundProcessesEndWithTheCommand) {
  const std::string plain = testing::UniqueSleepSeconds(), session = testing::UniqueSleepSeconds();
  std::string out = Run("sleep " + plain + " > /dev/null 2>&1 & setsid sleep " + session +
                        " > /dev/null 2>&1 < /dev/null & echo started");
  EXPECT_NE(out.find("started"), std::string::npos) << out;
  EXPECT_TRUE(ludra::testing::WaitUntil(
      [&] { return !testing::SleepRunning(plain) && !testing::SleepRunning(session); },
      std::chrono::seconds(30)))
      << "a background process outlived its box";
}

// Every tmpfs has the box's size; the kernel's settings and the host name are the machine's.
TEST_F(RealBoxTest, TmpfsSizesAndReadOnlyKernelSettings) {
  box_.limits.tmp_bytes = uint64_t{16} << 20;
  const std::string before = ReadFile("/proc/sys/kernel/printk_ratelimit");
  std::string out = Run("df -k --output=size,target /tmp /dev/shm " + box_.home +
                        " | tail -n +2; head -c 20M /dev/zero > /dev/shm/fill; echo [shm $?]; "
                        "echo 7 > /proc/sys/kernel/printk_ratelimit; echo [sysctl $?]; "
                        "echo \\|core > /proc/sys/kernel/core_pattern; echo [core $?]; "
                        "hostname box-renamed; echo [hostname $?]");
  for (const std::string& target : {std::string("/tmp"), std::string("/dev/shm"), box_.home}) {
    EXPECT_NE(out.find("16384 " + target + "\n"), std::string::npos) << target << "\n" << out;
  }
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_EQ(out.find("[sysctl 0]"), std::string::npos) << out;
  EXPECT_NE(out.find("printk_ratelimit: Read-only file system"), std::string::npos) << out;
  EXPECT_EQ(out.find("[core 0]"), std::string::npos) << out;
  EXPECT_EQ(ReadFile("/proc/sys/kernel/printk_ratelimit"), before);
  EXPECT_NE(ReadFile("/proc/sys/kernel/hostname"), "box-renamed\n");
}

// A set-uid or set-gid file the box made keeps neither bit once the command is over, and the
// worktree it lies in is closed to other users. A root runner's box makes files as its own
// unprivileged user, never root's.
TEST_F(RealBoxTest, NoSetIdFileLeavesTheBox) {
  std::string deep = "z";
  for (int i = 1; i < 301; ++i) deep += "/z";
  std::string out =
      Run("cp /usr/bin/id x; chmod 4755 x; mkdir -p d/e; cp x d/e/y; chmod 6755 "
          "d/e/y; cp x g; chmod 2755 g; ls -l x d/e/y g; mkdir -p " +
          deep + " && cp x " + deep + "/s && chmod 4755 " + deep + "/s");
  EXPECT_NE(out.find("rws"), std::string::npos) << "the bits were set inside\n" << out;
  // The file tools write a new file in place of one; the box's rights go with it, its set-id bits
  // never.
  RunPolicy policy = HardenedPolicy();
  policy.box = box_;
  Registry tools = ToolsWithPolicy(policy);
  ASSERT_TRUE(::chmod((wt_ + "/" + deep + "/s").c_str(), 06755) == 0);
  auto edited =
      tools.at("write_file").run({}, wt_, R"({"path":")" + deep + R"(/s","content":"x"})");
  ASSERT_TRUE(edited) << edited.error();
  for (const std::string& name : std::vector<std::string>{"x", "d/e/y", "g", deep, deep + "/s"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((wt_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << name;
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 65534u) << name;
    }
  }
  struct stat top {};
  ASSERT_EQ(::stat(wt_.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & S_IRWXO, 0u) << std::oct << top.st_mode;
}

// A link the box leaves where a set-id file was is never followed: the file it names keeps its
// rights, whoever owns it.
TEST_F(RealBoxTest, ClearingSetIdBitsNeverFollowsALink) {
  const std::string outside = git_.root() + "/outside";
  ASSERT_TRUE(fs::write_file(outside, "secret", 0600));
  ASSERT_EQ(::chmod(outside.c_str(), 04600), 0);
  std::string deep = wt_;
  for (int i = 0; i < 300; ++i) deep += "/l";
  std::filesystem::create_directories(deep);
  for (const std::string& at : {wt_ + "/link", deep + "/link"}) {
    ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0) << at;
  }
  ASSERT_TRUE(ClearSetIds(wt_));
  ASSERT_TRUE(GiveWorktreeToBox(box_, wt_));
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04600u) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// The repository's configuration reaches the box without what lets anyone in; the rest of it,
// and the file itself, stay as they were.
TEST_F(RealBoxTest, NoCredentialOfTheRepositorysConfigurationInTheBox) {
  const std::string config = git_.repo() + "/.git/config";
  ASSERT_TRUE(
      fs::write_file(git_.tmp() + "/included", "[user]\n\tname = ldr_include_secret\n", 0644));
  for (const Strings& kv : {
           Strings{"http.extraHeader", "Authorization: Bearer ldr_header_secret"},
           Strings{"http.https://example.com/.extraHeader", "X-Token: ldr_header2_secret"},
           Strings{"credential.helper", "store --file /ldr_helper_secret"},
           Strings{"remote.backup.url", "https://bob:ldr_url/secret@example.com/r.git"},
           Strings{"url.https://ann:ldr_base_secret@example.com/.insteadOf", "ex:"},
           Strings{"include.path", git_.tmp() + "/included"},
           Strings{"sendemail.smtpPass", "ldr_smtp_secret"},
       }) {
    git_.Git(git_.repo(), {"config", "--add", kv[0], kv[1]});
  }
  // A per-worktree configuration and a submodule's, which no cleaned copy covers.
  const std::string common = git_.repo() + "/.git";
  ASSERT_TRUE(
      fs::write_file(common + "/config.worktree", "[x]\n\ty = ldr_wtconfig_secret\n", 0644));
  ASSERT_TRUE(fs::write_file(common + "/worktrees/wt/config.worktree",
                             "[x]\n\ty = ldr_own_wtconfig_secret\n", 0644));
  std::filesystem::create_directories(common + "/modules/m");
  ASSERT_TRUE(fs::write_file(common + "/modules/m/config",
                             "[remote \"origin\"]\n\turl = https://u:ldr_module_secret@e.com/m\n",
                             0644));
  const std::string original = ReadFile(config);
  std::string out = Run(
      "git config --list --show-scope; git -c extensions.worktreeConfig=true config --list; cat " +
      config + " " + common + "/config.worktree " + common + "/worktrees/wt/config.worktree " +
      common + "/modules/m/config; git log --oneline -1; git status --short | head -3");
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("core.bare=false"), std::string::npos) << out;
  // History and status still read in the box.
  EXPECT_NE(out.find(git_.Git(git_.repo(), {"log", "--format=%h %s", "-1"})), std::string::npos)
      << out;
  EXPECT_EQ(ReadFile(config), original);
}

TEST(WorktreeGitDirTest, OnlyTheRepositorysOwnRecordCounts) {
  ludra::testing::GitSandbox git;
  const std::string wt = git.tmp() + "/wt";
  git.Git(git.repo(), {"worktree", "add", "-q", "-b", "task", wt});
  const std::string common = git.repo() + "/.git";
  EXPECT_EQ(WorktreeGitDir(common, wt), common + "/worktrees/wt");
  EXPECT_EQ(WorktreeGitDir(common, git.repo()), "");
  EXPECT_EQ(WorktreeGitDir("", wt), "");
  // A rewritten .git file in the worktree points nowhere new.
  std::ofstream(wt + "/.git") << "gitdir: " << common << "\n";
  EXPECT_EQ(WorktreeGitDir(common, wt), common + "/worktrees/wt");
}

}  // namespace
}  // namespace ludra::executor
