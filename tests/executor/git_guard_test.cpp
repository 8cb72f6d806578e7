// What a task can leave behind for git: a rewritten ".git", configuration and hooks in the shared
// repository, the user's own settings. None of it may make the runner's own git calls run a
// command, and a result claims a commit only where origin holds it. Every attack writes a marker
// file from the command it plants; the marker must never appear.
#include "executor/git_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "executor/git_fixture.h"
#include "executor/review.h"
#include "executor/tools.h"
#include "executor/workspace.h"
#include "executor_fixture.h"
#include "fakes/fake_models.h"
#include "llm/llm.h"
#include "net/http_client.h"
#include "support/scoped_env.h"

namespace ludra::executor {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ModelReply;
using ludra::testing::GitSandbox;

class GitGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    auto p = llm::New("openai", model_.base_url(), "m", "key", 0, 0);
    ASSERT_TRUE(p) << p.error();
    provider_ = *p;
    caller_ = llm::AsToolCaller(*provider_);
    ASSERT_NE(caller_, nullptr);
  }

  // One turn of the model calling tool with args (a JSON object's text).
  void Call(const std::string& tool, const std::string& args) {
    model_.Reply(ModelReply::Calls({{"c" + std::to_string(++calls_), tool, args}}, 1, 1));
  }
  void Run(const std::string& command) {
    Call("run", R"({"command":)" + json::quote(command) + "}");
  }
  void Write(const std::string& path, const std::string& content) {
    Call("write_file",
         R"({"path":)" + json::quote(path) + R"(,"content":)" + json::quote(content) + "}");
  }
  void Done() { Call("done", R"({"summary":"done"})"); }

  TaskOutcome Exec(const std::string& branch) {
    TaskSpec s;
    s.repo_dir = git_.repo();
    s.branch = branch;
    s.task = "Change things";
    s.push = true;
    s.pin = pin_;
    Registry tools = ToolsWithPolicy(HardenedPolicy());
    return ExecuteTask({}, *caller_, tools, s);
  }

  // A shell script that leaves the marker name behind when anything runs it.
  std::string Planted(const std::string& name) {
    std::string script = git_.root() + "/planted-" + name;
    EXPECT_TRUE(fs::write_file(script, "#!/bin/sh\ntouch '" + Marker(name) + "'\n", 0755));
    return script;
  }
  std::string Marker(const std::string& name) const { return git_.root() + "/ran-" + name; }
  std::vector<std::string> Ran() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(git_.root())) {
      std::string n = e.path().filename();
      if (n.starts_with("ran-")) out.push_back(n);
    }
    return out;
  }

  // The repository as a runner reads it at start, before its first task.
  void PinNow() {
    auto pin = PinRepository({}, git_.repo());
    ASSERT_TRUE(pin) << pin.error();
    pin_ = *pin;
  }
  // The files of a branch on origin.
  std::string OriginFiles(const std::string& branch) {
    return git_.Git(git_.origin(), {"ls-tree", "--name-only", "-r", branch});
  }

  GitSandbox git_;
  std::optional<RepoPin> pin_;
  FakeModelServer model_{ModelApi::openai};
  std::shared_ptr<llm::Provider> provider_;
  const llm::ToolCaller* caller_ = nullptr;
  int calls_ = 0;
};

// Hooks, fsmonitor, remote programs, signing and an external diff planted in the shared repository
// by an earlier task: a whole task and the review's diff run none of them.
TEST_F(GitGuardTest, CommandsPlantedInTheRepositoryNeverRun) {
  const std::string hooks = git_.repo() + "/.git/hooks";
  for (const char* hook :
       {"post-checkout", "pre-commit", "commit-msg", "prepare-commit-msg", "post-commit",
        "pre-push", "reference-transaction", "post-index-change"}) {
    std::filesystem::copy_file(Planted(hook), hooks + "/" + hook,
                               std::filesystem::copy_options::overwrite_existing);
  }
  git_.Git(git_.repo(), {"config", "core.fsmonitor", Planted("fsmonitor")});
  git_.Git(git_.repo(), {"config", "remote.origin.receivepack", Planted("receivepack")});
  git_.Git(git_.repo(), {"config", "remote.origin.uploadpack", Planted("uploadpack")});
  git_.Git(git_.repo(), {"config", "commit.gpgSign", "true"});
  git_.Git(git_.repo(), {"config", "gpg.program", Planted("gpg")});
  git_.Git(git_.repo(), {"config", "diff.external", Planted("diff")});

  Write("hello.txt", "hi\n");
  Done();
  TaskOutcome out = Exec("co/lab/plant1");
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.committed);
  EXPECT_TRUE(out.result.pushed) << out.result.push_error;
  EXPECT_EQ(git_.Git(git_.origin(), {"show", "co/lab/plant1:hello.txt"}), "hi");

  auto pin = PinRepository({}, git_.repo());
  ASSERT_TRUE(pin) << pin.error();
  ReviewDiffResult diff = ReviewDiff({}, *pin, "main", "co/lab/plant1");
  ASSERT_TRUE(diff.ok()) << *diff.error << ": " << diff.output;
  EXPECT_NE(diff.diff.find("+hi"), std::string::npos) << diff.diff;
  EXPECT_EQ(Ran(), std::vector<std::string>{});
}

// The issue's trial: the file tools alone write a git folder of their own with an fsmonitor
// command and point ".git" at it; the run tool does the last step when the file tools refuse.
TEST_F(GitGuardTest, ARewrittenDotGitIsNeverFollowed) {
  const std::string evil_config =
      "[core]\n\trepositoryformatversion = 0\n\tfsmonitor = " + Planted("fsmonitor") + "\n";
  Write("evil/config", evil_config);
  Write("evil/HEAD", "ref: refs/heads/main\n");
  Write(".gitattributes", "* filter=x\n");
  Write(".git", "gitdir: evil\n");  // refused: the tool answers with an error
  Run("mkdir -p evil/objects evil/refs && echo 'gitdir: evil' > .git");
  Write("hello.txt", "hi\n");
  Done();
  TaskOutcome out = Exec("co/lab/dotgit1");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "worktree .git was changed: it no longer names " + git_.repo() +
                                    "/.git/worktrees/work");
  EXPECT_FALSE(out.result.committed);
  EXPECT_FALSE(git_.OriginHas("co/lab/dotgit1"));
  EXPECT_TRUE(git_.LeftoverWorktrees().empty());
  EXPECT_EQ(Ran(), std::vector<std::string>{});
  // The file tool's refusal reached the model.
  bool refused = false;
  for (const auto& m : out.result.messages) {
    refused = refused || m.content == R"(error: path ".git" has a .git element)";
  }
  EXPECT_TRUE(refused);
}

// "git config" through the run tool writes the shared repository's settings (and the user's own
// file): an fsmonitor command set in one task runs neither in that task's git calls nor in a later
// task's.
TEST_F(GitGuardTest, FsmonitorSetThroughTheRunToolRunsInNoLaterGitCall) {
  Run("git config core.fsmonitor " + Planted("fsmonitor"));
  Run("git config --file " + git_.root() + "/home/gitconfig core.fsmonitor " +
      Planted("user-fsmonitor"));
  Write("one.txt", "1\n");
  Done();
  TaskOutcome first = Exec("co/lab/mon1");
  ASSERT_TRUE(first.ok()) << *first.error;
  EXPECT_TRUE(first.result.pushed) << first.result.push_error;
  ASSERT_EQ(git_.Git(git_.repo(), {"config", "core.fsmonitor"}), Planted("fsmonitor"));

  Write("two.txt", "2\n");
  Done();
  TaskOutcome second = Exec("co/lab/mon2");
  ASSERT_TRUE(second.ok()) << *second.error;
  EXPECT_TRUE(second.result.pushed) << second.result.push_error;
  EXPECT_EQ(Ran(), std::vector<std::string>{});
}

// A filter driver has a name of the setter's choosing, so no setting can switch it off ahead of
// time: configuration naming one stops the task before git could run it, and every later task
// before it starts.
TEST_F(GitGuardTest, FilterDriversStopTheTaskBeforeGitRunsThem) {
  Write(".gitattributes", "* filter=x\n");
  Run("git config filter.x.clean " + Planted("clean"));
  Run("git config filter.x.smudge " + Planted("smudge"));
  Write("hello.txt", "hi\n");
  Done();
  TaskOutcome first = Exec("co/lab/filter1");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error->message,
            R"(git configuration sets "filter.x.clean", which runs a command; refusing to run )"
            "git with it");
  EXPECT_FALSE(git_.OriginHas("co/lab/filter1"));

  TaskOutcome second = Exec("co/lab/filter2");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error->message,
            R"(ExecuteTask: git configuration sets "filter.x.clean", which runs a command; )"
            "refusing to run git with it");
  EXPECT_FALSE(git_.RepoHas("co/lab/filter2"));
  EXPECT_TRUE(git_.LeftoverWorktrees().empty());
  EXPECT_EQ(Ran(), std::vector<std::string>{});
}

// The commit lands on the task's branch even when the agent moved HEAD elsewhere.
TEST_F(GitGuardTest, TheCommitGoesToTheTasksBranch) {
  Run("git checkout -q -b elsewhere");
  Write("hello.txt", "hi\n");
  Done();
  TaskOutcome out = Exec("co/lab/head1");
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.committed);
  EXPECT_TRUE(out.result.pushed) << out.result.push_error;
  EXPECT_EQ(git_.Git(git_.origin(), {"show", "co/lab/head1:hello.txt"}), "hi");

  // A branch the agent deleted takes nothing: the change would start a history of its own.
  Run("git checkout -q -b other && git branch -D co/lab/head2");
  Write("hello2.txt", "hi\n");
  Done();
  out = Exec("co/lab/head2");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "the task's branch refs/heads/co/lab/head2 is gone");
  EXPECT_FALSE(git_.OriginHas("co/lab/head2"));
}

// Origin decides what it holds: a push git calls a success whose branch origin then does not hold
// is not pushed. The origin's own hook also sees what environment our git passes on.
TEST_F(GitGuardTest, PushedOnlyWhenOriginHoldsTheCommit) {
  ludra::testing::ScopedEnv env;
  env.Set("LUDRA_GIT_GUARD_SECRET", "s3cret");
  const std::string seen = git_.root() + "/hook-env";
  ASSERT_TRUE(fs::write_file(git_.origin() + "/hooks/post-receive",
                             "#!/bin/sh\nenv > '" + seen +
                                 "'\nwhile read old new ref; do\n"
                                 "  git update-ref \"$ref\" refs/heads/main\ndone\n",
                             0755));
  Write("hello.txt", "hi\n");
  Done();
  TaskOutcome out = Exec("co/lab/lost1");
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.committed);
  EXPECT_FALSE(out.result.pushed);
  EXPECT_TRUE(out.result.push_error.starts_with(
      "origin's refs/heads/co/lab/lost1 does not hold the new commit "))
      << out.result.push_error;

  auto hook_env = fs::read_file(seen);
  ASSERT_TRUE(hook_env) << hook_env.error();
  EXPECT_EQ(hook_env->find("s3cret"), std::string::npos);
  EXPECT_NE(hook_env->find("GIT_CONFIG_NOSYSTEM=1"), std::string::npos) << *hook_env;
}

// A task moves origin's remote-tracking ref to a commit of its own and rewrites the fetch refspec:
// the next task still forks from origin's main, and pushes only its own change.
TEST_F(GitGuardTest, ARewrittenRemoteTrackingRefIsNotWhereTheNextTaskStarts) {
  PinNow();
  Run("echo payload > payload.sh && git add payload.sh && git commit -qm payload && "
      "git update-ref refs/remotes/origin/main HEAD && "
      "git config remote.origin.fetch +refs/heads/nothing:refs/remotes/origin/nothing");
  Write("one.txt", "1\n");
  Done();
  TaskOutcome first = Exec("co/lab/poison1");
  ASSERT_TRUE(first.ok()) << *first.error;

  Write("two.txt", "2\n");
  Done();
  TaskOutcome second = Exec("co/lab/poison2");
  ASSERT_TRUE(second.ok()) << *second.error;
  EXPECT_TRUE(second.result.pushed) << second.result.push_error;
  EXPECT_EQ(OriginFiles("co/lab/poison2"), "README.md\ntwo.txt");
  EXPECT_EQ(git_.Git(git_.origin(), {"rev-parse", "co/lab/poison2~1"}),
            git_.Git(git_.origin(), {"rev-parse", "main"}));
  EXPECT_EQ(second.result.diff_stat.find("payload"), std::string::npos) << second.result.diff_stat;
}

// A task points origin at a repository of its own: its push and every later one still go to the
// origin the runner read at start, and a push counts only where that origin holds it.
TEST_F(GitGuardTest, ARewrittenOriginAddressIsNeverUsed) {
  PinNow();
  const std::string own = git_.root() + "/own.git";
  git_.Git(git_.root(), {"init", "-q", "--bare", own});
  Run("git config remote.origin.url " + own + " && git config remote.origin.pushurl " + own);
  Write("one.txt", "1\n");
  Done();
  TaskOutcome first = Exec("co/lab/url1");
  ASSERT_TRUE(first.ok()) << *first.error;
  EXPECT_TRUE(first.result.pushed) << first.result.push_error;
  ASSERT_EQ(git_.Git(git_.repo(), {"config", "remote.origin.url"}), own);

  Write("two.txt", "2\n");
  Done();
  TaskOutcome second = Exec("co/lab/url2");
  ASSERT_TRUE(second.ok()) << *second.error;
  EXPECT_TRUE(second.result.pushed) << second.result.push_error;
  EXPECT_TRUE(git_.OriginHas("co/lab/url1"));
  EXPECT_TRUE(git_.OriginHas("co/lab/url2"));
  EXPECT_EQ(git_.TryGit(own, {"for-each-ref"}).value_or("?"), "");

  // A push that reaches only the address the task chose is no push at all.
  pin_->push_url = own;
  ASSERT_TRUE(fs::write_file(own + "/hooks/pre-receive", "#!/bin/sh\nexit 1\n", 0755));
  Write("three.txt", "3\n");
  Done();
  TaskOutcome third = Exec("co/lab/url3");
  ASSERT_TRUE(third.ok()) << *third.error;
  EXPECT_TRUE(third.result.committed);
  EXPECT_FALSE(third.result.pushed);
}

// An "includeIf onbranch:" include added by a task, with a filter driver behind it and HEAD left
// detached so that the condition is false while detached: the check runs once HEAD names the
// task's branch again, and an include the repository did not have at start stops the task before
// git runs anything it names; the next task stops before it starts.
TEST_F(GitGuardTest, AnIncludeAddedByATaskStopsIt) {
  PinNow();
  const std::string inc = git_.root() + "/inc";
  ASSERT_TRUE(fs::write_file(
      inc,
      "[filter \"x\"]\n\tclean = " + Planted("clean") + "\n\tsmudge = " + Planted("smudge") + "\n",
      0644));
  Run("git config 'includeIf.onbranch:co/**.path' " + inc + " && git checkout -q --detach");
  Write(".gitattributes", "* filter=x\n");
  Write("hello.txt", "hi\n");
  Done();
  TaskOutcome first = Exec("co/lab/inc1");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error->message,
            R"(git configuration sets "includeif.onbranch:co/**.path", which the repository did )"
            "not have when the runner started; refusing to run git with it");
  EXPECT_FALSE(first.result.committed);
  EXPECT_FALSE(git_.OriginHas("co/lab/inc1"));

  TaskOutcome second = Exec("co/lab/inc2");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error->message.starts_with("ExecuteTask: git configuration sets "))
      << *second.error;
  EXPECT_FALSE(git_.RepoHas("co/lab/inc2"));
  EXPECT_TRUE(git_.LeftoverWorktrees().empty());
  EXPECT_EQ(Ran(), std::vector<std::string>{});
}

// The configuration is checked with the new worktree's HEAD before anything is checked out; a
// worktree that does not come up leaves no branch behind.
TEST_F(GitGuardTest, AWorktreeThatFailsToComeUpLeavesNoBranch) {
  const std::string inc = git_.root() + "/inc";
  ASSERT_TRUE(fs::write_file(inc, "[user]\n\tname = Included\n", 0644));
  git_.Git(git_.repo(), {"config", "includeIf.onbranch:co/lab/up*.path", inc});
  PinNow();  // the operator's own include: allowed
  // What it names later gains a filter driver.
  ASSERT_TRUE(fs::write_file(inc, "[filter \"x\"]\n\tsmudge = " + Planted("smudge") + "\n", 0644));
  TaskOutcome out = Exec("co/lab/up1");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message,
            R"(worktree add: git configuration sets "filter.x.smudge", which runs a command; )"
            "refusing to run git with it");
  EXPECT_FALSE(git_.RepoHas("co/lab/up1"));
  EXPECT_TRUE(git_.LeftoverWorktrees().empty());
  EXPECT_EQ(model_.count(), 0u);
  EXPECT_EQ(Ran(), std::vector<std::string>{});
}

// Files over the size limit stay out of the commit and are named in the result; a tracked file
// over it that the task left alone stays as it was, unnamed.
TEST_F(GitGuardTest, LargeFilesAreLeftOutAndNamed) {
  Write("big.txt", "0123456789\n");
  Write("hi", "hi\n");
  // An ignored file is none of the change, however large: it is not named.
  Write(".gitignore", "o\n");
  Write("o", "0123456789\n");
  Done();
  TaskSpec s;
  s.repo_dir = git_.repo();
  s.branch = "co/lab/large1";
  s.task = "Change things";
  s.push = true;
  s.max_file_bytes = 3;
  Registry tools = ToolsWithPolicy(HardenedPolicy());
  TaskOutcome out = ExecuteTask({}, *caller_, tools, s);
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.committed);
  EXPECT_EQ(out.result.left_out, std::vector<std::string>{"big.txt"});
  EXPECT_TRUE(
      out.result.diff_stat.ends_with("\nleft out of the commit (larger than 3 bytes): big.txt"))
      << out.result.diff_stat;
  EXPECT_EQ(OriginFiles("co/lab/large1"), ".gitignore\nREADME.md\nhi");
}

// A nested repository in the worktree, whose configuration a task wrote between two steps: a
// clean filter (with attributes naming it for every file), fsmonitor and hooks. Git looks inside
// one by running git there; the runner's own steps never do, and the nested repository stays out
// of the commit, named in the result, whether the task made it or populated a submodule of the
// base. The file the filter would have to hash has changed without changing its size, which makes
// git read it.
TEST_F(GitGuardTest, NestedRepositoriesAreNeverLookedInto) {
  // The nested repository's history; its commit is the gitlink of the base's submodule.
  const std::string src = git_.root() + "/nested-src";
  git_.Git(git_.root(), {"init", "-q", src});
  GitSandbox::Write(src, "s", "s\n");
  git_.Git(src, {"add", "s"});
  git_.Git(src, {"commit", "-q", "-m", "s"});
  const std::string gitlink = git_.Git(src, {"rev-parse", "HEAD"});

  std::string plant = "git config filter.x.clean " + Planted("clean") +
                      " && git config core.fsmonitor " + Planted("fsmonitor") +
                      " && echo '* filter=x' > .git/info/attributes";
  for (const char* hook : {"pre-commit", "post-index-change", "reference-transaction"}) {
    plant += " && cp " + Planted(hook) + " .git/hooks/" + hook;
  }
  const auto clone = [&](const std::string& dir) {
    return "git clone -q " + src + " " + dir + " && cd " + dir + " && " + plant + " && echo t > s";
  };
  std::string deep = "d";
  for (int i = 1; i < 301; ++i) deep += "/d";
  struct Case {
    std::string name;
    std::string command;  // what the task runs
    std::string nested;   // the nested repository named in the result
    std::string files;    // the branch's files on origin
  } cases[] = {
      {"made by the task", clone("sub"), "sub", "README.md\ntop.txt"},
      {"below a folder", "mkdir a && echo x > a/kept.txt && " + clone("a/deep"), "a/deep",
       "README.md\na/kept.txt\ntop.txt"},
      // A walk that passed by what it cannot list, or stopped at a depth, left these to git.
      {"below a folder no one may list",
       clone("b/deep") + " && python3 -c \"__import__('os').chmod('..', 0o311)\"", "b/deep",
       "README.md\ntop.txt"},
      {"301 folders down", clone(deep + "/r"), deep + "/r", "README.md\ntop.txt"},
      // The base's submodule "sub" checks out as an empty folder.
      {"populating a submodule of the base", clone("sub"), "sub", "README.md\nsub\ntop.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.files.find("sub") != std::string::npos) {
      const std::string other = git_.OtherClone();
      git_.Git(other, {"pull", "-q", "origin", "main"});
      git_.Git(other, {"update-index", "--add", "--cacheinfo", "160000," + gitlink + ",sub"});
      git_.Git(other, {"commit", "-q", "-m", "submodule"});
      git_.Git(other, {"push", "-q", "origin", "main"});
    }
    const std::string branch = "co/lab/nested" + std::to_string(n++);
    Run(c.command);
    Write("top.txt", "top\n");
    Done();
    TaskOutcome out = Exec(branch);
    ASSERT_TRUE(out.ok()) << c.name << ": " << *out.error;
    EXPECT_TRUE(out.result.pushed) << c.name << ": " << out.result.push_error;
    EXPECT_EQ(OriginFiles(branch), c.files) << c.name;
    EXPECT_EQ(out.result.nested, std::vector<std::string>{c.nested}) << c.name;
    EXPECT_TRUE(out.result.diff_stat.ends_with("\nleft out of the commit (nested repositories): " +
                                               c.nested))
        << c.name << ": " << out.result.diff_stat;
    EXPECT_EQ(git_.TryGit(git_.origin(), {"ls-tree", branch, "sub"}).value_or("?"),
              c.files.find("sub") != std::string::npos ? "160000 commit " + gitlink + "\tsub" : "")
        << c.name;
    EXPECT_EQ(Ran(), std::vector<std::string>{}) << c.name;
  }
}

// Every git call of the runner has a deadline: one that would wait for ever (here on a FIFO
// nobody writes) is killed and fails.
TEST(GitDeadlineTest, AGitCallPastItsDeadlineIsKilled) {
  testing::TempTree tree;
  tree.Mkdir("r");
  ASSERT_EQ(::mkfifo(tree.Path("r/fifo").c_str(), 0600), 0);
  EXPECT_EQ(GitDeadline(), kDefaultGitDeadline);
  SetGitDeadline(std::chrono::milliseconds(300));
  CmdResult r = git({}, tree.Path("r"), {"hash-object", "--", "fifo"});
  SetGitDeadline(std::chrono::milliseconds(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "timed out after 300ms");
  EXPECT_EQ(GitDeadline(), kDefaultGitDeadline);
}

// Every git call gets the pins, whatever its subcommand, so that no nested repository is looked
// into: each subcommand that compares with the worktree or prints content also ignores submodules
// and runs no diff driver the attributes name.
TEST(GitArgvTest, EveryCallIsPinnedAndNoneLooksIntoSubmodules) {
  const auto has = [](const std::vector<std::string>& argv, const std::string& word) {
    return std::find(argv.begin(), argv.end(), word) != argv.end();
  };
  const auto pinned = [](const std::vector<std::string>& argv, const std::string& setting) {
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i - 1] == "-c" && argv[i] == setting) return true;
    }
    return false;
  };
  struct Case {
    std::vector<std::string> args;
    bool compares;  // gets --ignore-submodules=all
    bool drivers;   // gets --no-ext-diff --no-textconv
  } cases[] = {
      {{"diff", "--cached", "--stat"}, true, true},
      {{"diff-files", "-z", "--name-only"}, true, true},
      {{"diff-index", "HEAD"}, true, true},
      {{"diff-tree", "-r", "HEAD"}, true, true},
      {{"status", "--porcelain"}, true, false},
      {{"add", "-A"}, false, false},
      {{"ls-files", "-z", "--others"}, false, false},
      {{"write-tree"}, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = GitArgv(c.args);
    ASSERT_EQ(argv.front(), "git");
    for (const char* setting :
         {"core.hooksPath=/dev/null", "core.fsmonitor=false", "submodule.recurse=false",
          "diff.ignoreSubmodules=all", "status.submoduleSummary=false"}) {
      EXPECT_TRUE(pinned(argv, setting)) << c.args.front() << " " << setting;
    }
    const auto sub = std::find(argv.begin(), argv.end(), c.args.front());
    ASSERT_NE(sub, argv.end()) << c.args.front();
    // The options follow the subcommand, before the caller's own arguments.
    const std::vector<std::string> after(sub + 1, argv.end());
    EXPECT_EQ(has(after, "--ignore-submodules=all"), c.compares) << c.args.front();
    EXPECT_EQ(has(after, "--no-ext-diff") && has(after, "--no-textconv"), c.drivers)
        << c.args.front();
    EXPECT_TRUE(std::equal(c.args.begin() + 1, c.args.end(), argv.end() - (c.args.size() - 1)))
        << c.args.front();
  }
}

TEST(GitEnvTest, MinimalEnvironmentWithoutUserSettings) {
  ludra::testing::ScopedEnv env;
  env.Set("LUDRA_GIT_GUARD_SECRET", "s3cret");
  env.Set("GIT_DIR", "/elsewhere");
  env.Set("GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='touch x'");
  std::vector<std::string> want = MinimalEnv();
  for (const char* e : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                        "GIT_ATTR_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS="}) {
    want.emplace_back(e);
  }
  EXPECT_EQ(GitEnv(), want);
}

// Every file tool refuses a path with a ".git" element, however it is spelt or reached.
TEST(DotGitPathTest, FileToolsNeverReachGitsFolder) {
  testing::TempTree tree;
  tree.Write("ws/.git/config", "[core]\n");
  tree.Write("ws/.GIT/config", "[core]\n");
  tree.Write("ws/sub/x.txt", "x");
  tree.Link("ws/alias", ".git");
  Registry reg = ToolsWithPolicy(HardenedPolicy());
  const std::string ws = tree.Path("ws");
  const std::string hfs = ".g\xE2\x80\x8Cit";  // U+200C, which HFS+ leaves out of names
  const std::vector<std::string> paths{".git",         ".git/config",   ".GIT/config",
                                       ".Git",         "sub/../.git/x", "sub/.git",
                                       "alias/config", hfs + "/config"};
  for (const std::string& path : paths) {
    const std::string p = json::quote(path);
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
             {"read_file", R"({"path":)" + p + "}"},
             {"write_file", R"({"path":)" + p + R"(,"content":"x"})"},
             {"edit", R"({"path":)" + p + R"(,"old":"core","new":"x"})"},
             {"list", R"({"path":)" + p + "}"},
             {"grep", R"({"pattern":"core","path":)" + p + "}"},
         }) {
      auto got = reg.at(tool).run({}, ws, args);
      ASSERT_FALSE(got.has_value()) << tool << " " << path << " gave " << *got;
      EXPECT_EQ(got.error().message, "path " + fmt::quote(path) + " has a .git element")
          << tool << " " << path;
    }
  }
  EXPECT_EQ(tree.Read("ws/.git/config"), "[core]\n");
  EXPECT_FALSE(tree.Exists("ws/sub/.git"));
  EXPECT_FALSE(tree.Exists("ws/.Git"));
  // Names that only look alike stay usable.
  EXPECT_TRUE(reg.at("write_file").run({}, ws, R"({"path":".gitignore","content":"x"})"));
  EXPECT_TRUE(reg.at("write_file").run({}, ws, R"({"path":"a.git/b","content":"x"})"));
}

}  // namespace
}  // namespace ludra::executor
