// The box the agent's commands run in: bwrap's arguments and their order, the environment, the
// worktree's own git folder, and, where bwrap runs here, commands in a real box over a git
// worktree.
#include "executor/box.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/proc.h"
#include "executor/git_fixture.h"
#include "executor/tools.h"
#include "support/proc_status.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace ludra::executor {
namespace {

using Strings = std::vector<std::string>;
using Kind = BoxMount::Kind;

TEST(BoxArgsTest, MountsGoParentsFirstAndTheCommandLast) {
  const std::vector<BoxMount> mounts{
      {Kind::writable, "/tmp/t/wt"},         {Kind::empty_dir, "/tmp"},
      {Kind::empty_dir, "/home/u/.ludra"},   {Kind::read_only, "/tmp/t/repo/.git"},
      {Kind::empty_file, "/home/u/.netrc"},  {Kind::writable, "/tmp/t/repo/.git/worktrees/wt"},
      {Kind::empty_dir, "/tmp/t/wt/hidden"},
  };
  const Strings want{"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                     "--unshare-pid", "--new-session", "--die-with-parent",
                     // one element
                     "--tmpfs", "/tmp",
                     // three elements, in the given order
                     "--bind", "/tmp/t/wt", "/tmp/t/wt", "--tmpfs", "/home/u/.ludra", "--ro-bind",
                     "/dev/null", "/home/u/.netrc",
                     // four
                     "--ro-bind", "/tmp/t/repo/.git", "/tmp/t/repo/.git", "--tmpfs",
                     "/tmp/t/wt/hidden",
                     // six
                     "--bind", "/tmp/t/repo/.git/worktrees/wt", "/tmp/t/repo/.git/worktrees/wt",
                     "--chdir", "/tmp/t/wt", "--", "bash", "-lc", "make test"};
  EXPECT_EQ(BoxArgs("/usr/bin/bwrap", mounts, "/tmp/t/wt", {"bash", "-lc", "make test"}), want);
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
    box_.hidden = {secrets_, git_.root() + "/home/.netrc", git_.root() + "/absent"};
    box_.git_common_dir = git_.repo() + "/.git";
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
  EXPECT_NE(out.find("[checkout 0]"), std::string::npos) << "the worktree's index is writable\n"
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
