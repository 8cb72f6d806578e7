// The shared test helpers: what they promise is what every other test leans on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace ludra::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TempDirTest, RealFolderRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir("ludra-support");
    path = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(path, std::filesystem::canonical(path).string());
    EXPECT_EQ(dir.file("a/b"), path + "/a/b");
    std::filesystem::create_directories(dir.file("a"));
    std::ofstream(dir.file("a/b")) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ScopedEnvTest, PutsBackTheFirstValueOrAbsence) {
  ScopedEnv outer;
  outer.Set("LUDRA_SUPPORT_SET", "before");
  outer.Unset("LUDRA_SUPPORT_UNSET");
  {
    ScopedEnv env;
    env.Set("LUDRA_SUPPORT_SET", "one");
    env.Set("LUDRA_SUPPORT_SET", "two");
    env.Unset("LUDRA_SUPPORT_SET");
    env.Set("LUDRA_SUPPORT_UNSET", "now set");
    EXPECT_EQ(Env("LUDRA_SUPPORT_SET"), std::nullopt);
    EXPECT_EQ(Env("LUDRA_SUPPORT_UNSET"), "now set");
  }
  EXPECT_EQ(Env("LUDRA_SUPPORT_SET"), "before");
  EXPECT_EQ(Env("LUDRA_SUPPORT_UNSET"), std::nullopt);
  outer.Restore();
  EXPECT_EQ(Env("LUDRA_SUPPORT_SET"), std::nullopt);
}

TEST(TempHomeTest, FreshHomeWithoutOurSettingsWhileItLives) {
  ScopedEnv env;
  env.Set("HOME", "/home/op");
  env.Set("LUDRA_TOKEN", "secret");
  env.Set("TORVIK_COORDINATOR", "http://old");
  std::string path;
  {
    TempHome home;
    path = home.path();
    EXPECT_EQ(Env("HOME"), path);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(home.file(".ludra"), path + "/.ludra");
    EXPECT_EQ(Env("LUDRA_TOKEN"), std::nullopt);
    EXPECT_EQ(Env("TORVIK_COORDINATOR"), std::nullopt);
  }
  EXPECT_EQ(Env("HOME"), "/home/op");
  EXPECT_EQ(Env("LUDRA_TOKEN"), "secret");
  EXPECT_EQ(Env("TORVIK_COORDINATOR"), "http://old");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaitUntilTest, AnswersWhetherTheConditionCame) {
  int asked = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++asked == 3; }, seconds(20)));
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(WaitUntil([] { return false; }, milliseconds(20)));
  // A zero bound still asks once.
  EXPECT_TRUE(WaitUntil([] { return true; }, milliseconds(0)));
}

TEST(ChildProcessTest, ArgumentsEnvironmentAndOutputFiles) {
  TempDir dir;
  const std::vector<std::string> argv{"/bin/sh", "-c", "echo out $1; echo err $X >&2; exit 3", "sh",
                                      "arg"};
  ChildProcess both;
  ASSERT_TRUE(both.Start(argv, {.env = std::vector<std::string>{"X=y"}, .log = dir.file("log")}));
  EXPECT_GT(both.pid(), 0);
  EXPECT_EQ(both.WaitExit(seconds(20)), 3);
  EXPECT_FALSE(both.started());
  EXPECT_EQ(Read(dir.file("log")), "out arg\nerr y\n");

  ChildProcess apart;
  ASSERT_TRUE(apart.Start(
      argv,
      {.env = std::vector<std::string>{"X=z"}, .log = dir.file("err"), .out = dir.file("out")}));
  EXPECT_EQ(apart.WaitExit(seconds(20)), 3);
  EXPECT_EQ(Read(dir.file("out")), "out arg\n");
  EXPECT_EQ(Read(dir.file("err")), "err z\n");

  ChildProcess missing;
  EXPECT_FALSE(missing.Start({dir.file("no-such-program")}));
  EXPECT_FALSE(missing.started());
}

TEST(ChildProcessTest, InheritsTheEnvironmentButNoOtherDescriptor) {
  ScopedEnv env;
  env.Set("LUDRA_SUPPORT_INHERITED", "yes");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec on purpose
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c",
                           "test \"$LUDRA_SUPPORT_INHERITED\" = yes || exit 1; "
                           "test -e /proc/$$/fd/" +
                               std::to_string(fds[1]) + " && exit 2; exit 0"}));
  EXPECT_EQ(child.WaitExit(seconds(20)), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ChildProcessTest, StopAsksFirstAndKillsWhatIgnoresIt) {
  ChildProcess polite;
  ASSERT_TRUE(polite.Start({"/bin/sleep", "60"}));
  int status = polite.Stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(polite.started());

  TempDir dir;
  ChildProcess stubborn;
  ASSERT_TRUE(stubborn.Start({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 60"},
                             {.log = dir.file("log")}));
  ASSERT_TRUE(WaitUntil([&] { return Read(dir.file("log")) == "ready\n"; }, seconds(20)));
  status = stubborn.Stop(milliseconds(200));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ChildProcessTest, EndedAndReapedWhenTheObjectGoes) {
  pid_t pid = -1;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start({"/bin/sleep", "60"}));
    pid = child.pid();
    EXPECT_EQ(child.Wait(milliseconds(0)), std::nullopt);  // still running
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ludra::testing
