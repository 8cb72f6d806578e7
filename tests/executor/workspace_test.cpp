/*
 * Tests the executor's string helpers and, end to end, ExecuteTask: a task is forked into a
 * temporary git worktree, driven by a model through tools, then verified, committed and pushed.
 * The helper tests check branch sanitizing, first-line trimming, git reference checks and the
 * system prompt text. ExecuteTaskTest pairs a real GitSandbox (a repository with an origin) with a
 * fake OpenAI-style model server, and SetUp builds the provider and tool caller once. Each case
 * queues model replies in the order the run will ask for them, runs a TaskSpec made by Job through
 * Exec, then checks the TaskOutcome, origin's branches and the sandbox for leftover worktrees.
 */
#include "executor/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/cancel.h"
#include "executor/git_fixture.h"
#include "executor/tools.h"
#include "fakes/fake_http.h"
#include "fakes/fake_models.h"
#include "llm/llm.h"
#include "net/http_client.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace ludra::executor {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ModelReply;
using ludra::testing::GitSandbox;
using ludra::testing::ScopedEnv;
using ludra::testing::WaitUntil;

// "/", " " and ":" each become "-", so "co/runner one/abc12345" keeps its letters and digits with
// three dashes; a name with no separator comes back unchanged.
TEST(SanitizeBranchTest, SeparatorsBecomeDashes) {
  EXPECT_EQ(sanitizeBranch("co/runner one/abc12345"), "co-runner-one-abc12345");
  EXPECT_EQ(sanitizeBranch("a:b"), "a-b");
  EXPECT_EQ(sanitizeBranch("plain"), "plain");
}

// The cut is at the first "\n" and the kept part is trimmed of spaces, so a text that starts with
// a line feed gives "", which BlankFirstLineMakesTheCommitFail turns into an empty commit message.
TEST(FirstLineTest, TextBeforeTheFirstLineFeedTrimmed) {
  EXPECT_EQ(firstLine("  Fix the bug \nand more"), "Fix the bug");
  EXPECT_EQ(firstLine("one line"), "one line");
  EXPECT_EQ(firstLine("\nsecond"), "");
}

// Rejected names cover text git would read as an option (leading "-"), refspec syntax (":",
// leading "+"), ranges (".."), reflog syntax ("@{", a lone "@"), whitespace and control bytes,
// components that start with "." or end in ".lock", and bad slashes; "HEAD" is accepted.
TEST(CheckRefNameTest, RefusesWhatGitWouldNotTakeAsAName) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"main", true},
      {"co/lab/0123abcd", true},
      {"release-1.2", true},
      {"HEAD", true},
      {"", false},
      {"-x", false},
      {"--upload-pack=touch pwned", false},
      {"+main", false},
      {"main:refs/heads/evil", false},
      {"a..b", false},
      {"a b", false},
      {"a\tb", false},
      {"x@{1}", false},
      {"@", false},
      {"a/.hidden", false},
      {".hidden", false},
      {"a.lock", false},
      {"a/b.lock/c", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a.", false},
      {"a~1", false},
      {"a^", false},
      {"a?", false},
      {"a*", false},
      {"a[", false},
      {"a\\b", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    auto st = CheckRefName(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // The message is read only when a rejected name really produced an error, because calling
    // error() on a value would not be valid; a name that is wrongly accepted then fails only on
    // the check above.
    if (!c.ok && !st) {
      EXPECT_TRUE(st.error().message.starts_with("invalid git reference \"")) << c.name;
    }
  }
}

// The verification command must appear indented four spaces between blank lines, right before the
// one-tool-per-step rule, so the model sees exactly the command the run will use.
TEST(SystemPromptTest, NamesTheVerificationCommand) {
  std::string p = SystemPrompt("make test");
  EXPECT_TRUE(p.starts_with("You are an autonomous coding executor")) << p;
  EXPECT_NE(p.find("Verification command:\n\n    make test\n\nUse one tool per step."),
            std::string::npos)
      << p;
  EXPECT_TRUE(p.ends_with("Never ask questions \u2014 you cannot receive answers.")) << p;
}

// A real git sandbox and a scripted model behind a real provider.
class ExecuteTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called before any provider is made, since every provider here sends its requests over the
    // net layer to the fake server.
    net::global_init();
    // The "openai" provider points at the fake server's base URL with model "m" and key "key"; an
    // error stops the whole test in SetUp.
    auto p = llm::New("openai", model_.base_url(), "m", "key", 0, 0);
    ASSERT_TRUE(p) << p.error();
    provider_ = *p;
    // caller_ is taken from the provider held in provider_, which the fixture keeps alive for the
    // whole test.
    caller_ = llm::AsToolCaller(*provider_);
    ASSERT_NE(caller_, nullptr);
  }

  // content_json is spliced in as raw JSON, so callers pass a quoted JSON string such as
  // "\"hi\\n\""; path goes in unescaped. Each such reply reports 10 tokens in and 5 out.
  static ModelReply Write(std::string path, std::string content_json) {
    return ModelReply::Calls(
        {{"c1", "write_file", R"({"path":")" + path + R"(","content":)" + content_json + "}"}}, 10,
        5);
  }
  // Reports 3 tokens in and 2 out, so a write followed by Done sums to 13 in and 7 out over 2
  // turns.
  static ModelReply Done() {
    return ModelReply::Calls({{"c2", "done", R"({"summary":"made it"})"}}, 3, 2);
  }
  // A model that writes one file and finishes.
  void ScriptEdit(std::string path = "hello.txt") {
    // The write must be queued before done, since the fake server hands replies out in the order
    // they were queued.
    model_.Reply(Write(path, R"("hi\n")"));
    model_.Reply(Done());
  }

  // The two-line task lets the tests check that only "Add hello" becomes the commit subject; an
  // empty build_test means no verification command.
  TaskSpec Job(std::string branch, std::string build_test = "") {
    TaskSpec s;
    s.repo_dir = git_.repo();
    s.branch = std::move(branch);
    s.task = "Add hello\nwith details";
    s.build_test = std::move(build_test);
    s.push = true;
    return s;
  }
  // A fresh registry with the hardened policy is built for each run; the default stop token never
  // asks for a stop.
  TaskOutcome Exec(const TaskSpec& job, std::stop_token stop = {}) {
    Registry tools = ToolsWithPolicy(HardenedPolicy());
    return ExecuteTask(stop, *caller_, tools, job);
  }

  GitSandbox git_;
  // Replies queued here are shared by every Exec call in one test, so loops queue each case's
  // replies right before running it.
  FakeModelServer model_{ModelApi::openai};
  std::shared_ptr<llm::Provider> provider_;
  const llm::ToolCaller* caller_ = nullptr;
};

// Trace: Write then Done gives turns 2, tokens_in 10+3=13 and tokens_out 5+2=7, and the summary
// comes from Done's arguments.
TEST_F(ExecuteTaskTest, CommitsVerifiesAndPushesInATemporaryWorktree) {
  ScriptEdit();
  TaskOutcome out = Exec(Job("co/lab/abc12345", "pwd; test -f hello.txt"));
  ASSERT_TRUE(out.ok()) << *out.error;
  const TaskResult& r = out.result;
  EXPECT_EQ(r.branch, "co/lab/abc12345");
  EXPECT_TRUE(r.committed);
  EXPECT_TRUE(r.passed);
  EXPECT_TRUE(r.pushed) << r.push_error;
  EXPECT_FALSE(r.no_change);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.summary, "made it");
  EXPECT_EQ(r.turns, 2);
  EXPECT_EQ(r.tokens_in, 13);
  EXPECT_EQ(r.tokens_out, 7);
  EXPECT_NE(r.diff_stat.find("hello.txt"), std::string::npos) << r.diff_stat;
  // The verification ran inside a worktree folder of the task's own, which is gone afterwards.
  EXPECT_TRUE(r.build_output.starts_with(git_.tmp() + "/ludra-wt-task-")) << r.build_output;
  EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{});
  EXPECT_EQ(git_.Git(git_.repo(), {"worktree", "list", "--porcelain"}).find("ludra-wt-"),
            std::string::npos);
  // The branch reached origin with the task's first line; the repository keeps neither the
  // branch nor the commit's objects.
  EXPECT_FALSE(git_.RepoHas("co/lab/abc12345"));
  EXPECT_FALSE(git_.TryGit(
      git_.repo(), {"cat-file", "-e", git_.Git(git_.origin(), {"rev-parse", "co/lab/abc12345"})}));
  ASSERT_TRUE(git_.OriginHas("co/lab/abc12345"));
  EXPECT_EQ(git_.Git(git_.origin(), {"log", "-1", "--format=%s", "co/lab/abc12345"}), "Add hello");
  // The file was written as "hi\n", and the expected text shows the helper's output without that
  // line feed.
  EXPECT_EQ(git_.Git(git_.origin(), {"show", "co/lab/abc12345:hello.txt"}), "hi");
  // The model worked in the worktree with the system prompt naming the verification.
  auto first = model_.requests().front().body;
  // The first request's body carries the system prompt, which must name the verification command.
  EXPECT_NE(first.find("pwd; test -f hello.txt"), std::string::npos);
}

// Each row sets whether the model edits and what verification runs: "passed" stays false when
// there is nothing to commit or no command to run, and a silent or absent verification with no
// change reports kNoChangeText as its output.
TEST_F(ExecuteTaskTest, OutcomeOfVerificationAndChange) {
  struct Case {
    std::string name;
    bool edit;
    std::string build_test;
    bool committed, passed, no_change;
    std::string output;  // the build output, exactly
  } cases[] = {
      {"failing verification", true, "echo broken; exit 3", true, false, false, "broken\n"},
      {"no verification", true, "", true, false, false, ""},
      {"no change, verification passes", false, "echo fine", false, false, true, "fine\n"},
      {"no change, silent verification", false, "true", false, false, true,
       std::string(kNoChangeText)},
      {"no change, no verification", false, "", false, false, true, std::string(kNoChangeText)},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.edit) {
      ScriptEdit();
    } else {
      // A plain text reply with no tool calls ends the model loop without any edit, and the run is
      // still expected to succeed.
      model_.Reply(ModelReply::Text("I changed nothing"));
    }
    // Each case takes its own branch name so one case's push cannot collide with another's.
    std::string branch = "co/lab/case" + std::to_string(n++);
    TaskOutcome out = Exec(Job(branch, c.build_test));
    ASSERT_TRUE(out.ok()) << c.name << ": " << *out.error;
    EXPECT_EQ(out.result.committed, c.committed) << c.name;
    // A push happens exactly when a commit was made, since origin is reachable in this fixture.
    EXPECT_EQ(out.result.pushed, c.committed) << c.name;
    EXPECT_EQ(out.result.passed, c.passed) << c.name;
    EXPECT_EQ(out.result.no_change, c.no_change) << c.name;
    EXPECT_EQ(out.result.build_output, c.output) << c.name;
    EXPECT_EQ(out.result.diff_stat.empty(), c.no_change) << c.name;
    EXPECT_EQ(git_.OriginHas(branch), c.committed) << c.name;
    EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{}) << c.name;
  }
}

// Text or not is decided from the content, as git does by default (a NUL byte in the first 8000
// bytes), whatever the worktree's ".gitattributes" say; what was left out is named.
TEST_F(ExecuteTaskTest, NonTextFilesAreNeverCommitted) {
  // JSON text of binary content shared by the two ELF cases.
  const std::string elf = R"("\u007fELF\u0002\u0001\u0001\u0000\u0000\u0000\u0003\u0000>\u0000")";
  struct Case {
    std::string name;
    std::string attributes;  // the JSON text of ".gitattributes"; empty: none
    std::string file;
    std::string content;  // JSON text
    bool committed;
  } cases[] = {
      // "*" would match every path as a pathspec.
      {"a name that is a pattern", "", "*", R"("a\u0000b")", false},
      {"an ELF file with a diff attribute", R"("helper.bin diff\n")", "helper.bin", elf, false},
      {"an ELF file with text attributes", R"("* text -binary diff\n")", "helper.bin", elf, false},
      {"text with a NUL past the first 8000 bytes", "", "late.txt",
       "\"" + std::string(8000, 'x') + "\\u0000\"", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The attributes file, when given, is written first so it is in place before the judged file;
    // notes.txt must be committed in every case, showing that only the non-text file is dropped.
    if (!c.attributes.empty()) model_.Reply(Write(".gitattributes", c.attributes));
    model_.Reply(Write(c.file, c.content));
    model_.Reply(Write("notes.txt", R"("text\n")"));
    model_.Reply(Done());
    const std::string branch = "co/lab/bin" + std::to_string(n++);
    TaskOutcome out = Exec(Job(branch));
    ASSERT_TRUE(out.ok()) << c.name << ": " << *out.error;
    EXPECT_TRUE(out.result.pushed) << c.name << ": " << out.result.push_error;
    EXPECT_EQ(git_.TryGit(git_.origin(), {"cat-file", "-e", branch + ":" + c.file}).has_value(),
              c.committed)
        << c.name;
    EXPECT_TRUE(git_.TryGit(git_.origin(), {"cat-file", "-e", branch + ":notes.txt"})) << c.name;
    if (c.committed) {
      EXPECT_TRUE(out.result.not_text.empty()) << c.name;
      continue;
    }
    // A dropped file is named in not_text, and the diff stat ends with a line that names it.
    EXPECT_EQ(out.result.not_text, std::vector<std::string>{c.file}) << c.name;
    EXPECT_TRUE(out.result.diff_stat.ends_with("\nleft out of the commit (not text): " + c.file))
        << c.name << ": " << out.result.diff_stat;
  }

  // A change of nothing but a non-text file is no change.
  model_.Reply(Write("image.bin", R"("\u0000\u0001")"));
  model_.Reply(Done());
  TaskOutcome out = Exec(Job("co/lab/binonly", "true"));
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.no_change);
  EXPECT_FALSE(out.result.committed);
  EXPECT_EQ(out.result.diff_stat, "left out of the commit (not text): image.bin");
}

// A tracked file replaced by a folder is no file to judge as text: the folder's files are
// committed and the file's removal with them.
TEST_F(ExecuteTaskTest, ATrackedFileReplacedByAFolderIsCommitted) {
  // The tracked README.md is replaced by a folder of the same name holding one text file, all
  // through the run tool.
  model_.Reply(ModelReply::Calls(
      {{"c1", "run",
        R"({"command":"rm README.md && mkdir README.md && echo x > README.md/notes.txt"})"}},
      1, 1));
  model_.Reply(Done());
  TaskOutcome out = Exec(Job("co/lab/folder1"));
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.pushed) << out.result.push_error;
  EXPECT_TRUE(out.result.not_text.empty()) << out.result.diff_stat;
  // The expected listing holds only the new file, so README.md's removal went into the same
  // commit.
  EXPECT_EQ(git_.TryGit(git_.origin(), {"ls-tree", "-r", "--name-only", "co/lab/folder1"}),
            "README.md/notes.txt");
}

// What a task leaves out never reaches the repository's object store: three tasks that each write
// 12 MiB of non-text files and an 11 MB text file over the size limit (8 MiB here) grow it by the
// few objects of their small commits.
TEST_F(ExecuteTaskTest, LeftOutFilesNeverReachTheObjectStore) {
  // Sums the sizes of every regular file under the repository's object folder, loose objects and
  // packs alike.
  const auto store_bytes = [&] {
    uint64_t total = 0;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(git_.repo() + "/.git/objects")) {
      if (e.is_regular_file()) total += e.file_size();
    }
    return total;
  };
  const uint64_t before = store_bytes();
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  for (int i = 0; i < 3; ++i) {
    // Each run writes three files of 4194304 bytes (4 MiB) of random data, 12 MiB per run, plus
    // big.txt with 1,000,000 lines of 11 bytes, 11,000,000 bytes in all, over the 8 MiB (8,388,608
    // byte) limit set below.
    model_.Reply(ModelReply::Calls(
        {{"c1", "run",
          R"({"command":"head -c 4194304 /dev/urandom > a.bin && )"
          R"(head -c 4194304 /dev/urandom > b.bin && head -c 4194304 /dev/urandom > c.bin && )"
          R"(awk 'BEGIN{while(i++<1000000)print 1234567890}' > big.txt"})"}},
        1, 1));
    model_.Reply(Write("notes" + std::to_string(i) + ".txt", R"("text\n")"));
    model_.Reply(Done());
    TaskSpec job = Job("co/lab/heavy" + std::to_string(i));
    job.max_file_bytes = 8 * kMiB;
    TaskOutcome out = Exec(job);
    ASSERT_TRUE(out.ok()) << *out.error;
    EXPECT_TRUE(out.result.pushed) << out.result.push_error;
    // big.txt is text but too large, so it goes to left_out, while the random files are reported
    // as not text.
    EXPECT_EQ(out.result.left_out, std::vector<std::string>{"big.txt"});
    EXPECT_EQ(out.result.not_text, (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
  }
  // 69 MiB were left out.
  EXPECT_LT(store_bytes() - before, kMiB);
}

TEST_F(ExecuteTaskTest, LoopErrorStillCommitsAndPushes) {
  model_.Reply(Write("hello.txt", R"("hi\n")"));
  TaskSpec job = Job("co/lab/limit1", "test -f hello.txt");
  // Only the write reply is queued, so the loop stops after one iteration with an error, yet the
  // edit is still verified, committed and pushed, and tokens_in counts only the write's 10.
  job.max_iters = 1;
  TaskOutcome out = Exec(job);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "executor: hit max iterations (1)");
  EXPECT_TRUE(out.result.committed);
  EXPECT_TRUE(out.result.passed);
  EXPECT_TRUE(out.result.pushed);
  EXPECT_EQ(out.result.tokens_in, 10);
  EXPECT_TRUE(git_.OriginHas("co/lab/limit1"));
  EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{});
}

TEST_F(ExecuteTaskTest, RepositoryWithoutOriginForksFromHeadAndIsNotPushed) {
  // With origin removed and a commit made only locally, test -f local.txt passes only if the task
  // forked from local HEAD; no push is tried, so push_error stays empty.
  git_.Git(git_.repo(), {"remote", "remove", "origin"});
  git_.Write(git_.repo(), "local.txt", "local\n");
  git_.Git(git_.repo(), {"add", "-A"});
  git_.Git(git_.repo(), {"commit", "-q", "-m", "local only"});
  ScriptEdit();
  TaskOutcome out = Exec(Job("co/lab/local1", "test -f local.txt"));
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.committed);
  EXPECT_TRUE(out.result.passed);
  EXPECT_FALSE(out.result.pushed);
  EXPECT_EQ(out.result.push_error, "");
  EXPECT_TRUE(git_.RepoHas("co/lab/local1"));
  EXPECT_FALSE(git_.OriginHas("co/lab/local1"));
}

TEST_F(ExecuteTaskTest, ForksFromTheFetchedBaseNotTheStaleLocalOne) {
  // develop exists only upstream, and main moved upstream after the clone.
  std::string other = git_.OtherClone();
  git_.Git(other, {"checkout", "-q", "-b", "develop"});
  git_.Write(other, "dev.txt", "dev\n");
  git_.Git(other, {"add", "-A"});
  git_.Git(other, {"commit", "-q", "-m", "dev"});
  // develop and dev.txt exist only on origin, so verification passes only if the worktree was
  // forked from the fetched origin/develop.
  git_.Git(other, {"push", "-q", "origin", "develop"});

  ScriptEdit();
  TaskSpec job = Job("co/lab/dev1", "test -f dev.txt");
  job.base_ref = "develop";
  TaskOutcome out = Exec(job);
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.passed) << out.result.build_output;
  EXPECT_TRUE(out.result.pushed);
}

TEST_F(ExecuteTaskTest, FailuresBeforeTheWorktreeTouchNothing) {
  // co/lab/taken already exists so worktree add must fail. The foreign folder is open to every
  // user and given to uid and gid 65534; the chown must succeed for the case to be meaningful.
  git_.Git(git_.repo(), {"branch", "co/lab/taken"});
  const std::string foreign = git_.tmp() + "/ludra-wt-lab-Xy12Zw";
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  struct Case {
    std::string name;
    TaskSpec job;
    std::string want_prefix;
  } cases[] = {
      {"missing repo",
       [&] {
         auto s = Job("co/lab/x1");
         s.repo_dir = "";
         return s;
       }(),
       "ExecuteTask: RepoDir, Branch and Task are required"},
      {"missing task",
       [&] {
         auto s = Job("co/lab/x2");
         s.task = "";
         return s;
       }(),
       "ExecuteTask: RepoDir, Branch and Task are required"},
      {"missing branch", Job(""), "ExecuteTask: RepoDir, Branch and Task are required"},
      {"base upstream lacks",
       [&] {
         auto s = Job("co/lab/x3");
         s.base_ref = "nope";
         return s;
       }(),
       "ExecuteTask: fetch origin/nope failed; refusing to fork from a possibly-stale local base "
       "(a6db0459): origin has no branch \"nope\" (it has: main)"},
      {"branch exists", Job("co/lab/taken"), "worktree add: exit status 255: "},
      // Made by another user before the runner (or open to every user, when the test runs as
      // that user): a worktree there would be that user's to change.
      {"a worktree folder the runner did not make",
       [&] {
         auto s = Job("co/lab/x4");
         s.worktree_root = foreign;
         return s;
       }(),
       "the worktree folder " + foreign + " is not the runner's own ("},
  };
  for (const auto& c : cases) {
    TaskOutcome out = Exec(c.job);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(out.error->message.starts_with(c.want_prefix)) << c.name << ": " << *out.error;
    EXPECT_FALSE(out.result.committed) << c.name;
    // Every case must fail before the model is asked anything.
    EXPECT_EQ(model_.count(), 0u) << c.name;
    // co/lab/taken is skipped because the setup made it, and an empty name has no branch to look
    // for.
    if (!c.job.branch.empty() && c.job.branch != "co/lab/taken") {
      EXPECT_FALSE(git_.RepoHas(c.job.branch)) << c.name;
    }
  }
  // The foreign folder is the only leftover, still empty, with its mode and owner untouched: the
  // runner neither used nor removed it.
  EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{foreign});
  EXPECT_TRUE(std::filesystem::is_empty(foreign));
  struct stat st {};
  ASSERT_EQ(::lstat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(ExecuteTaskTest, BlankFirstLineMakesTheCommitFail) {
  ScriptEdit();
  TaskSpec job = Job("co/lab/blank1");
  // The first line is empty, so the commit message is empty and git commit refuses it with exit
  // status 1; the worktree must still be removed.
  job.task = "\nreal work below";
  TaskOutcome out = Exec(job);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->message.starts_with("git commit: exit status 1: ")) << *out.error;
  EXPECT_NE(out.error->message.find("empty commit message"), std::string::npos) << *out.error;
  EXPECT_FALSE(out.result.committed);
  EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{});
}

TEST_F(ExecuteTaskTest, VerificationPastItsLimitDoesNotPassAndTheWorktreeGoes) {
  ScriptEdit();
  TaskSpec job = Job("co/lab/slow1", "sleep 30");
  // The default limit is kVerifyLimit; 300 ms is far below the 30 s sleep, so verification is cut
  // off, does not pass, and the commit still goes ahead.
  EXPECT_EQ(job.verify_limit, kVerifyLimit);
  job.verify_limit = std::chrono::milliseconds(300);
  TaskOutcome out = Exec(job);
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_FALSE(out.result.passed);
  EXPECT_TRUE(out.result.committed);
  EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{});
}

TEST_F(ExecuteTaskTest, CancelledRunStillRemovesItsWorktree) {
  ScriptEdit();
  // The verification command creates this mark before sleeping, so the stop is requested while
  // verification runs.
  std::string mark = git_.root() + "/verifying";
  std::stop_source stop;
  // The jthread joins at the end of the test; if the mark never shows within 60 s the wait check
  // fails, yet the stop is still requested.
  std::jthread canceller([&] {
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(60)));
    stop.request_stop();
  });
  TaskOutcome out = Exec(Job("co/lab/stop1", "touch " + mark + "; sleep 30"), stop.get_token());
  ASSERT_FALSE(out.ok());
  // The stop lands in whichever git step follows verification; none of them may pass for success.
  EXPECT_TRUE(out.error->message.starts_with("read git configuration: ") ||
              out.error->message.starts_with("git rev-parse: ") ||
              out.error->message.starts_with("git symbolic-ref: ") ||
              out.error->message.starts_with("git add: ") ||
              out.error->message.starts_with("git diff: "))
      << *out.error;
  EXPECT_FALSE(out.result.passed);
  EXPECT_FALSE(out.result.committed);
  EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{});
  EXPECT_TRUE(git_.LeftoverWorktrees().empty());
}

// A link the task planted where git writes in its git folders is refused before our git runs:
// the canary outside and origin's branch stay as they were, and the worktree goes.
TEST_F(ExecuteTaskTest, LinksInTheGitFolderAreRefused) {
  // Each plant command runs as the verification inside the worktree and links a file git writes to
  // the canary or to origin's main ref file; after the run, the canary text, origin's main and
  // origin's branch list must all be unchanged.
  const std::string canary = git_.root() + "/canary";
  const std::string origin_main = git_.origin() + "/refs/heads/main";
  const std::string main_before = git_.Git(git_.origin(), {"rev-parse", "main"});
  struct Case {
    std::string name, plant;
  };
  const std::vector<Case> cases{
      {"message", "ln -sf " + canary + " \"$(git rev-parse --git-dir)/COMMIT_EDITMSG\""},
      {"head log", "ln -sf " + canary + " \"$(git rev-parse --git-dir)/logs/HEAD\""},
      {"orig head", "ln -sf " + origin_main + " \"$(git rev-parse --git-dir)/ORIG_HEAD\""},
      {"index", "ln -sf " + canary + " \"$(git rev-parse --git-dir)/index\""},
      {"branch log",
       "ln -sf " + canary + " \"$(git rev-parse --git-common-dir)/logs/refs/heads/co/lab/link\""},
  };
  for (const Case& c : cases) {
    // The canary is rewritten before each case so every case checks its own run.
    GitSandbox::Write(git_.root(), "canary", "untouched\n");
    ScriptEdit();
    TaskOutcome out = Exec(Job("co/lab/link", c.plant));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_NE(out.error->message.find("which is not a plain file; refusing to run git with it"),
              std::string::npos)
        << c.name << ": " << *out.error;
    EXPECT_FALSE(out.result.committed) << c.name;
    EXPECT_EQ(fs::read_file(canary).value_or(""), "untouched\n") << c.name;
    EXPECT_EQ(git_.Git(git_.origin(), {"rev-parse", "main"}), main_before) << c.name;
    EXPECT_FALSE(git_.OriginHas("co/lab/link")) << c.name;
    EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{}) << c.name;
    (void)git_.TryGit(git_.repo(), {"branch", "-D", "co/lab/link"});
    std::filesystem::remove(git_.repo() + "/.git/logs/refs/heads/co/lab/link");
  }
}

// Folders the task left without any right are removed with the rest, however deep; a worktree
// past its size fails the task, wherever the size lies, and so does a commit that would be.
TEST_F(ExecuteTaskTest, LockedFoldersGoAndOversizedWorktreesFail) {
  // printf repeats "d/" once per number from seq, giving a path of 300 nested "d" folders, which
  // the command creates and enters.
  const std::string deep =
      "mkdir -p $(printf 'd/%.0s' $(seq 300)) && cd $(printf 'd/%.0s' $(seq 300))";
  struct Case {
    std::string name;
    std::string command;
    std::string error;  // "": the task commits
  } cases[] = {
      {"folders without rights", "mkdir -p a/b && echo x > a/b/f && chmod 0 a/b a", ""},
      {"too large", "head -c 3000000 /dev/zero > big.bin", "the worktree grew past 2 MiB"},
      {"too large 300 folders down below a closed folder",
       "(" + deep + " && head -c 3000000 /dev/zero > big.bin && chmod 0555 .)",
       "the worktree grew past 2 MiB"},
      {"a closed folder 300 folders down", "(" + deep + " && echo x > f && chmod 0555 .)", ""},
      // Holes take no disk; the commit would hold every byte.
      {"a sparse text file past the bound",
       "head -c 8000 /dev/zero | tr '\\0' a > s.txt && truncate -s 3M s.txt",
       "the commit would hold 3 MiB, more than the 2 MiB a worktree may take"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ScriptEdit();
    TaskSpec job = Job("co/lab/locked" + std::to_string(n++), c.command);
    // uint64_t{2} << 20 is 2,097,152 bytes (2 MiB); 3,000,000 bytes of zeros is past it.
    job.max_worktree_bytes = uint64_t{2} << 20;
    TaskOutcome out = Exec(job);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << *out.error;
      EXPECT_TRUE(out.result.pushed) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_TRUE(out.error->message.starts_with(c.error)) << c.name << ": " << *out.error;
      EXPECT_FALSE(out.result.committed) << c.name;
    }
    EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(ExecuteTaskTest, WorktreeTheAgentLockedIsRemovedToo) {
  // The first reply locks the worktree with git through the run tool, before the usual write and
  // done.
  model_.Reply(
      ModelReply::Calls({{"c0", "run", R"({"command":"git worktree lock --reason mine ."})"}}));
  ScriptEdit();
  TaskOutcome out = Exec(Job("co/lab/lock1"));
  ASSERT_TRUE(out.ok()) << *out.error;
  // The fourth message is expected to be the lock command's tool output, showing it exited 0, so
  // the lock really was in place when removal ran.
  EXPECT_NE(out.result.messages.at(3).content.find("[exit 0]"), std::string::npos)
      << out.result.messages.at(3).content;
  EXPECT_TRUE(out.result.committed);
  EXPECT_EQ(git_.LeftoverWorktrees(), std::vector<std::string>{});
  EXPECT_EQ(git_.Git(git_.repo(), {"worktree", "list", "--porcelain"}).find("ludra-wt-"),
            std::string::npos);
}

TEST_F(ExecuteTaskTest, ContinuationForksFromThePushedBranch) {
  ScriptEdit("first.txt");
  // The first task pushes co/lab/aaaa1111 holding first.txt; the second forks from that branch, so
  // its verification needs both files.
  ASSERT_TRUE(Exec(Job("co/lab/aaaa1111")).ok());

  ScriptEdit("second.txt");
  TaskSpec job = Job("co/lab/bbbb2222", "test -f first.txt && test -f second.txt");
  job.base_ref = "co/lab/aaaa1111";
  TaskOutcome out = Exec(job);
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.passed) << out.result.build_output;
  ASSERT_TRUE(git_.OriginHas("co/lab/bbbb2222"));
  // Two commits past main, one per task, and an empty output from the ancestor check, show the
  // second branch was built on the first.
  EXPECT_EQ(git_.Git(git_.origin(), {"rev-list", "--count", "main..co/lab/bbbb2222"}), "2");
  EXPECT_EQ(git_.Git(git_.origin(),
                     {"merge-base", "--is-ancestor", "co/lab/aaaa1111", "co/lab/bbbb2222"}),
            "");
}

// A push to a remote that asks for credentials fails with git's own message: no askpass program
// (from the environment or git's configuration) and no terminal prompt is tried.
TEST_F(ExecuteTaskTest, PushThatNeedsCredentialsFailsWithoutPrompting) {
  // Every request to the fake remote gets a 401 with a Basic challenge, so git wants credentials;
  // only the push URL points there, and fetches still go to origin.
  fakes::FakeHttp remote;
  remote.otherwise([](const fakes::RecordedRequest&) {
    fakes::ScriptedResponse r;
    r.status = 401;
    r.headers = {{"WWW-Authenticate", "Basic realm=\"forge\""}};
    return r;
  });
  git_.Git(git_.repo(), {"remote", "set-url", "--push", "origin", remote.url("/repo.git")});
  const std::string asked = git_.root() + "/askpass-ran";
  const std::string askpass = git_.root() + "/askpass";
  // The askpass script appends its prompt to the "asked" file and exits 1, so the file exists only
  // if some route ran it.
  ASSERT_TRUE(fs::write_file(askpass, "#!/bin/sh\necho \"$1\" >> '" + asked + "'\nexit 1\n", 0755));

  enum class Via { terminal, git_askpass, ssh_askpass, config };
  const std::pair<Via, std::string> cases[] = {{Via::terminal, "terminal"},
                                               {Via::git_askpass, "GIT_ASKPASS"},
                                               {Via::ssh_askpass, "SSH_ASKPASS"},
                                               {Via::config, "core.askPass"}};
  int n = 0;
  for (const auto& [via, name] : cases) {
    SCOPED_TRACE(name);
    ScopedEnv env;
    if (via == Via::git_askpass) env.Set("GIT_ASKPASS", askpass);
    if (via == Via::ssh_askpass) env.Set("SSH_ASKPASS", askpass);
    if (via == Via::config) git_.Git(git_.repo(), {"config", "core.askPass", askpass});
    // Terminal prompts are switched on in every case, so the expected "terminal prompts disabled"
    // message shows the run turns them off itself.
    env.Set("GIT_TERMINAL_PROMPT", "1");

    // A prompt that waits for an answer would hold the test; the stop bounds it.
    std::stop_source limit;
    // The watchdog triggers the task's stop token only if it sleeps the full 120 s without being
    // told to stop.
    std::jthread watchdog([&limit](std::stop_token done) {
      if (sleep_for(done, std::chrono::seconds(120))) limit.request_stop();
    });
    ScriptEdit();
    TaskOutcome out = Exec(Job("co/lab/cred" + std::to_string(++n)), limit.get_token());
    watchdog.request_stop();
    ASSERT_TRUE(out.ok()) << *out.error;
    EXPECT_TRUE(out.result.committed);
    EXPECT_FALSE(out.result.pushed);
    EXPECT_NE(out.result.push_error.find("could not read Username for '" + remote.url() +
                                         "': terminal prompts disabled"),
              std::string::npos)
        << out.result.push_error;
    EXPECT_FALSE(std::filesystem::exists(asked)) << fs::read_file(asked).value_or("");
    // The configuration entry is removed so the next case starts without it.
    if (via == Via::config) git_.Git(git_.repo(), {"config", "--unset", "core.askPass"});
  }
  // At least one request per case reached the remote, so each push really was tried.
  EXPECT_GE(remote.count(), 4u);
}

// References from a task must never reach git as options or refspecs.
TEST_F(ExecuteTaskTest, HostileReferencesAreRefusedBeforeGitSeesThem) {
  std::string pwned = git_.root() + "/pwned";
  // The bases include option-like text, a refspec, a forced refspec, a range and reflog shorthand;
  // each must be refused by the reference check with no model request made.
  std::string bases[] = {
      "--upload-pack=touch " + pwned,
      "-oProxyCommand=touch " + pwned,
      "main:refs/heads/evil",
      "+main",
      "main..evil",
      "@{-1}",
  };
  for (const std::string& base : bases) {
    TaskSpec job = Job("co/lab/evil1");
    job.base_ref = base;
    TaskOutcome out = Exec(job);
    ASSERT_FALSE(out.ok()) << base;
    EXPECT_TRUE(out.error->message.starts_with("ExecuteTask: invalid git reference")) << *out.error;
  }
  // The task's branch name goes through the same check as the base.
  TaskOutcome out = Exec(Job("--output=" + pwned));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->message.starts_with("ExecuteTask: invalid git reference"));

  // No pwned file, no evil branch and no task branch show that git never took any of these values
  // as an option or refspec.
  EXPECT_FALSE(std::filesystem::exists(pwned));
  EXPECT_FALSE(git_.RepoHas("evil"));
  EXPECT_FALSE(git_.RepoHas("co/lab/evil1"));
  EXPECT_EQ(model_.count(), 0u);
}

}  // namespace
}  // namespace ludra::executor
