// The seven tools, each through the registry the loop uses: main paths, errors, limits, and the
// attacks a model could try through them.
#include "executor/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>

#include "base/json.h"
#include "executor_fixture.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace ludra::executor {
namespace {

using testing::TempTree;

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Mkdir("ws");
    tree_.Write("outside/secret.txt", "secret");
    ws_ = tree_.Path("ws");
  }

  Result<std::string> Call(const std::string& name, const std::string& args,
                           const RunPolicy& policy = HardenedPolicy()) {
    Registry reg = ToolsWithPolicy(policy);
    auto it = reg.find(name);
    if (it == reg.end()) return fail(Error::other("no tool " + name));
    return it->second.run({}, ws_, args);
  }
  std::string Ok(const std::string& name, const std::string& args) {
    auto r = Call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args << ": " << r.error();
    return r.value_or("");
  }
  std::string Err(const std::string& name, const std::string& args,
                  const RunPolicy& policy = HardenedPolicy()) {
    auto r = Call(name, args, policy);
    EXPECT_FALSE(r.has_value()) << name << " " << args << " gave " << r.value_or("");
    return r ? "" : r.error().message;
  }

  TempTree tree_;
  std::string ws_;
};

std::string NumberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  return s;
}

TEST(RegistryTest, SevenToolsWithSchemasThatAreJson) {
  Registry reg = ToolsWithPolicy({.timeout = std::chrono::seconds(5)});
  std::set<std::string> names;
  for (const auto& def : ToolDefs(reg)) {
    names.insert(def.name);
    auto schema = json::parse(def.parameters);
    ASSERT_TRUE(schema.has_value()) << def.name << ": " << schema.error();
    EXPECT_EQ((*schema)["type"], "object") << def.name;
    EXPECT_EQ((*schema)["additionalProperties"], false) << def.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"done", "edit", "grep", "list", "read_file", "run",
                                          "write_file"}));
  // The run tool's description names the default limit whatever the policy says.
  EXPECT_EQ(reg.at("run").def.description,
            "Run a bash command in the workspace (120s timeout). Returns combined output + exit "
            "code; a non-zero exit is a normal result.");
}

TEST_F(ToolsTest, ReadFileRanges) {
  tree_.Write("ws/three.txt", "a\nb\nc");
  tree_.Write("ws/big.txt", NumberedLines(1000));
  tree_.Write("ws/crlf.txt", "one\r\ntwo\r\n");
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"path":"three.txt","offset":4})",
       "[file three.txt has 3 lines; offset 4 is past the end]"},
      {R"({"path":"three.txt","offset":3})", "[three.txt lines 3-3 of 3]\nc"},
      {R"({"path":"three.txt","offset":-5,"limit":2})",
       "[three.txt lines 1-2 of 3]\na\nb\n[1 more lines below — call read_file with offset=3 to "
       "continue]"},
      {R"({"path":"three.txt","limit":9223372036854775807})",
       "[three.txt lines 1-3 of 3]\na\nb\nc"},
      {R"({"path":"crlf.txt"})", "[crlf.txt lines 1-3 of 3]\none\r\ntwo\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok("read_file", c.args), c.want) << c.args;

  std::string big = Ok("read_file", R"({"path":"big.txt"})");
  EXPECT_TRUE(big.starts_with("[big.txt lines 1-600 of 1000]\nline 1\n")) << big.substr(0, 80);
  EXPECT_TRUE(big.ends_with(
      "\nline 600\n[400 more lines below — call read_file with offset=601 to continue]"));
}

TEST_F(ToolsTest, ReadFileCutsLongBodies) {
  tree_.Write("ws/wide.txt", std::string(70000, 'x') + "\nend");
  std::string got = Ok("read_file", R"({"path":"wide.txt"})");
  std::string header = "[wide.txt lines 1-2 of 2]\n";
  std::string note = "\n… [truncated at 64 KiB — narrow the range with a smaller limit]";
  EXPECT_EQ(got, header + std::string(65536, 'x') + note);
}

TEST_F(ToolsTest, ReadFileFailures) {
  tree_.Mkdir("ws/dir");
  EXPECT_EQ(Err("read_file", R"({"path":"nope.txt"})"),
            "read file: open " + ws_ + "/nope.txt: no such file or directory");
  EXPECT_EQ(Err("read_file", R"({"path":"dir"})"),
            "read file: read " + ws_ + "/dir: is a directory");
  EXPECT_TRUE(Err("read_file", R"({"path":5})").starts_with("invalid arguments: "));
  EXPECT_TRUE(Err("read_file", "not json").starts_with("invalid arguments: "));
  EXPECT_EQ(Err("read_file", "{}"), "path cannot be empty");
}

// A huge file is an error the model can read, never an allocation that brings the runner down.
TEST_F(ToolsTest, HugeFilesAreRefusedOrPassedOver) {
  tree_.Sparse("ws/a_huge.bin", uintmax_t{64} << 30);
  tree_.Write("ws/b.txt", "needle\n");
  EXPECT_EQ(Err("read_file", R"({"path":"a_huge.bin"})"),
            "read file: read " + ws_ + "/a_huge.bin: file too large (over 10 MiB)");
  EXPECT_EQ(Err("edit", R"({"path":"a_huge.bin","old":"x","new":"y"})"),
            "read file: read " + ws_ + "/a_huge.bin: file too large (over 10 MiB)");
  EXPECT_EQ(Ok("grep", R"({"pattern":"needle|\\x00"})"), "b.txt:1: needle");
}

TEST_F(ToolsTest, WriteFileCreatesFoldersAndReplacesContent) {
  ::umask(022);
  EXPECT_EQ(Ok("write_file", R"({"path":"a/b/c.txt","content":"héllo"})"),
            "wrote 6 bytes to a/b/c.txt");
  EXPECT_EQ(tree_.Read("ws/a/b/c.txt"), "héllo");
  struct stat st {};
  ASSERT_EQ(::stat(tree_.Path("ws/a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(tree_.Path("ws/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(Ok("write_file", R"({"path":"a/b/c.txt","content":""})"), "wrote 0 bytes to a/b/c.txt");
  EXPECT_EQ(tree_.Read("ws/a/b/c.txt"), "");

  EXPECT_EQ(Err("write_file", R"({"path":"a","content":"x"})"),
            "write file: open " + ws_ + "/a: is a directory");
  tree_.Write("ws/plain", "p");
  EXPECT_TRUE(Err("write_file", R"({"path":"plain/x","content":"x"})").starts_with("evaluate "));
}

TEST_F(ToolsTest, EditReplacesExactlyOneOccurrence) {
  tree_.Write("ws/f.go", "alpha beta alpha");
  tree_.Write("ws/g.go", "one two");
  tree_.Write("ws/empty", "");
  EXPECT_EQ(Ok("edit", R"({"path":"g.go","old":"two","new":"2"})"), "edited g.go");
  EXPECT_EQ(tree_.Read("ws/g.go"), "one 2");

  EXPECT_EQ(Err("edit", R"({"path":"f.go","old":"alpha","new":"x"})"),
            "old string is not unique in f.go");
  EXPECT_EQ(tree_.Read("ws/f.go"), "alpha beta alpha");
  EXPECT_EQ(Err("edit", R"({"path":"f.go","old":"gamma","new":"x"})"),
            "old string not found in f.go");
  EXPECT_EQ(Err("edit", R"({"path":"f.go","old":"","new":"x"})"),
            "old string is not unique in f.go");
  EXPECT_EQ(Ok("edit", R"({"path":"empty","old":"","new":"fresh"})"), "edited empty");
  EXPECT_EQ(tree_.Read("ws/empty"), "fresh");
  EXPECT_EQ(Err("edit", R"({"path":"nope","old":"a","new":"b"})"),
            "read file: open " + ws_ + "/nope: no such file or directory");
}

TEST_F(ToolsTest, ListSortsByBytesAndMarksFolders) {
  tree_.Write("ws/b.txt", "");
  tree_.Write("ws/B.txt", "");
  tree_.Write("ws/sub/x", "");
  tree_.Mkdir("ws/empty");
  tree_.Link("ws/dirlink", "sub");
  EXPECT_EQ(Ok("list", "{}"), "B.txt\nb.txt\ndirlink\nempty/\nsub/");
  EXPECT_EQ(Ok("list", R"({"path":"sub"})"), "x");
  EXPECT_EQ(Ok("list", R"({"path":"empty"})"), "");
  EXPECT_EQ(Err("list", R"({"path":"gone"})"),
            "read dir: open " + ws_ + "/gone: no such file or directory");
}

TEST_F(ToolsTest, GrepSearchesInByteOrderAndSkipsGit) {
  tree_.Write("ws/b/code.go", "func foo42() {}\nbar\n");
  tree_.Write("ws/B.go", "x := foo7\n");
  tree_.Write("ws/a.go", "nothing\nfoo1 here\n");
  tree_.Write("ws/.git/objects/x", "foo99\n");
  tree_.Write("ws/sub/.git/config", "foo98\n");
  tree_.Write("outside/other.go", "foo100\n");
  tree_.Link("ws/link.go", tree_.Path("outside/other.go"));  // never followed on the walk
  EXPECT_EQ(Ok("grep", R"({"pattern":"\\bfoo\\d+"})"),
            "B.go:1: x := foo7\na.go:2: foo1 here\nb/code.go:1: func foo42() {}");
  EXPECT_EQ(Ok("grep", R"({"pattern":"foo\\d","path":"b"})"), "b/code.go:1: func foo42() {}");
  EXPECT_EQ(Ok("grep", R"({"pattern":"foo","path":"a.go"})"), "a.go:2: foo1 here");
  EXPECT_EQ(Ok("grep", R"({"pattern":"zzz"})"), "no matches");
  tree_.Link("ws/inlink.go", "a.go");  // named as the path, a link is not followed either
  EXPECT_EQ(Ok("grep", R"({"pattern":"foo","path":"inlink.go"})"), "no matches");
  EXPECT_TRUE(Err("grep", R"({"pattern":"(unclosed"})").starts_with("invalid pattern: "));
  EXPECT_EQ(Err("grep", R"({"pattern":"x","path":"../outside"})"),
            R"(path "../outside" escapes the workspace)");
}

// Line-local meaning of anchors and classes, whichever way the file is searched.
TEST_F(ToolsTest, GrepMatchesEachLineOnItsOwn) {
  tree_.Write("ws/f.txt", "alpha\nbeta gamma\nBETA\n");
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"^beta", "f.txt:2: beta gamma"},
      {"a$", "f.txt:1: alpha\nf.txt:2: beta gamma"},
      {"\\\\Abeta", "f.txt:2: beta gamma"},
      {"gamma\\\\z", "f.txt:2: beta gamma"},
      {"(?i)^beta$", "f.txt:3: BETA"},
      {"(?s)a.b", "no matches"},
      {"a\\\\sb", "no matches"},  // would only match across a line break
      {"^$", "f.txt:4: "},        // the empty line after the final newline
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ok("grep", R"({"pattern":")" + c.pattern + R"("})"), c.want) << c.pattern;
  }
}

// Long matching lines, in one file under many names (hard links), make an answer of at most
// 64 KiB, cut with a note, however many there are.
TEST_F(ToolsTest, GrepAnswersAreBoundedInBytes) {
  tree_.Write("ws/long.txt", std::string(1 << 20, 'z') + "\n");
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::link(tree_.Path("ws/long.txt").c_str(),
                     tree_.Path("ws/link" + std::to_string(i) + ".txt").c_str()),
              0);
  }
  std::string got = Ok("grep", R"({"pattern":"z+"})");
  EXPECT_TRUE(got.starts_with("link0.txt:1: zzz")) << got.substr(0, 40);
  EXPECT_TRUE(got.ends_with("\n… [matches cut at 64 KiB — narrow the pattern or the path]"));
  EXPECT_LE(got.size(), size_t{65536} + 100);
}

TEST_F(ToolsTest, GrepStopsAtTwoHundredMatches) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "hit " + std::to_string(i) + "\n";
  tree_.Write("ws/many.txt", many);
  tree_.Write("ws/z.txt", "hit later\n");
  std::string got = Ok("grep", R"({"pattern":"hit"})");
  size_t lines = 1;
  for (char ch : got) lines += ch == '\n';
  EXPECT_EQ(lines, 200u);
  EXPECT_TRUE(got.ends_with("many.txt:200: hit 199")) << got.substr(got.size() - 40);
}

TEST_F(ToolsTest, RunReportsOutputAndExitCode) {
  EXPECT_EQ(Ok("run", R"({"command":"echo hi; pwd; echo err >&2; bash -c 'exit 3'"})"),
            "$ echo hi; pwd; echo err >&2; bash -c 'exit 3'\nhi\n" + ws_ + "\nerr\n\n[exit 3]");
  EXPECT_EQ(Ok("run", R"({"command":"true"})"), "$ true\n\n[exit 0]");
  EXPECT_EQ(Err("run", R"({"command":"curl http://example.invalid"})"),
            R"(command not permitted: leading program "curl" is not in the allowlist)");
  EXPECT_EQ(Err("run", R"j({"command":"echo $(id)"})j"),
            R"(command not permitted: "$(" substitution is not allowed)");
}

TEST_F(ToolsTest, RunCapsOutput) {
  RunPolicy p = HardenedPolicy();
  p.allowed.clear();
  auto got = Call("run", R"({"command":"head -c 307200 /dev/zero | tr '\\0' a"})", p);
  ASSERT_TRUE(got.has_value()) << got.error();
  std::string head = "$ head -c 307200 /dev/zero | tr '\\0' a\n";
  EXPECT_EQ(*got, head + std::string(262144, 'a') + "\n… [output truncated]\n[exit 0]");
}

TEST_F(ToolsTest, RunStopsAtItsTimeLimit) {
  RunPolicy p = HardenedPolicy();
  p.allowed.clear();
  p.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(Err("run", R"({"command":"sleep 30"})", p), "command timed out after 300ms");
}

TEST_F(ToolsTest, RunPassesOnlyTheMinimalEnvironment) {
  ludra::testing::ScopedEnv env;
  env.Set("LUDRA_EXECUTOR_TEST_SECRET", "s3cret");
  std::string got = Ok("run", R"({"command":"env"})");
  EXPECT_EQ(got.find("s3cret"), std::string::npos);
  EXPECT_NE(got.find("PATH="), std::string::npos);
}

TEST_F(ToolsTest, DoneGivesItsSummary) {
  EXPECT_EQ(Ok("done", R"({"summary":"all green"})"), "all green");
  EXPECT_TRUE(Err("done", "{oops").starts_with("invalid arguments: "));
}

// What a model could try through the file tools to reach outside the work folder.
TEST_F(ToolsTest, AttacksThroughTheFileToolsAreRefused) {
  tree_.Link("ws/out_dir", tree_.Path("outside"));
  tree_.Link("ws/out_file", tree_.Path("outside/secret.txt"));
  tree_.Link("ws/dangling", tree_.Path("outside/planted.txt"));
  tree_.Link("ws/rel_dangling", "../outside/planted2.txt");
  struct Case {
    std::string tool;
    std::string args;
  } cases[] = {
      {"write_file", R"({"path":"dangling","content":"pwned"})"},
      {"write_file", R"({"path":"rel_dangling","content":"pwned"})"},
      {"write_file", R"({"path":"out_file","content":"pwned"})"},
      {"write_file", R"({"path":"out_dir/secret.txt","content":"pwned"})"},
      {"write_file", R"({"path":"out_dir/new/planted.txt","content":"pwned"})"},
      {"write_file", R"({"path":"../outside/planted.txt","content":"pwned"})"},
      {"write_file", R"({"path":")" + tree_.Path("outside/planted.txt") + R"(","content":"x"})"},
      {"edit", R"({"path":"out_file","old":"secret","new":"pwned"})"},
      {"read_file", R"({"path":"out_file"})"},
      {"read_file", R"({"path":"out_dir/secret.txt"})"},
      {"list", R"({"path":"out_dir"})"},
      {"grep", R"({"pattern":"secret","path":"out_dir"})"},
  };
  for (const auto& c : cases) {
    std::string msg = Err(c.tool, c.args);
    bool refused = msg.find("escapes the workspace") != std::string::npos ||
                   msg.find("is absolute") != std::string::npos;
    EXPECT_TRUE(refused) << c.args << ": " << msg;
  }
  EXPECT_EQ(tree_.Read("outside/secret.txt"), "secret");
  EXPECT_FALSE(tree_.Exists("outside/planted.txt"));
  EXPECT_FALSE(tree_.Exists("outside/planted2.txt"));
  EXPECT_FALSE(tree_.Exists("outside/new"));
}

// "..\0" is an ordinary name to a check on the whole string and ".." to the kernel, which reads
// the path only up to the NUL. Every tool refuses such a path, and any other control character.
TEST_F(ToolsTest, ControlCharactersInPathsAreRefusedByEveryTool) {
  tree_.Mkdir("ws/sub");
  struct Case {
    std::string tool;
    std::string args;
  } cases[] = {
      {"read_file", R"({"path":"..\u0000/outside/secret.txt"})"},
      {"read_file", R"({"path":"sub/..\u0000/..\u0000/outside/secret.txt"})"},
      {"write_file", R"({"path":"..\u0000/outside/NUL-ESCAPED.txt","content":"pwned"})"},
      {"write_file", R"({"path":"..\u0000/..\u0000/NUL-ESCAPED.txt","content":"pwned"})"},
      {"edit", R"({"path":"..\u0000/outside/secret.txt","old":"secret","new":"pwned"})"},
      {"list", R"({"path":"..\u0000/outside"})"},
      {"grep", R"({"pattern":"secret","path":"..\u0000"})"},
      {"grep", R"({"pattern":"secret","path":"sub/..\u0000/..\u0000/outside"})"},
      {"write_file", R"({"path":"a\u001b[2Jb.txt","content":"x"})"},
      {"write_file", R"({"path":"tab\tname.txt","content":"x"})"},
      {"write_file", R"({"path":"line\nbreak.txt","content":"x"})"},
      {"read_file", R"({"path":"del\u007f.txt"})"},
  };
  for (const auto& c : cases) {
    std::string msg = Err(c.tool, c.args);
    EXPECT_NE(msg.find("holds a control character"), std::string::npos) << c.args << ": " << msg;
  }
  EXPECT_EQ(tree_.Read("outside/secret.txt"), "secret");
  EXPECT_FALSE(tree_.Exists("outside/NUL-ESCAPED.txt"));
  EXPECT_FALSE(tree_.Exists("NUL-ESCAPED.txt"));
  EXPECT_EQ(Ok("list", "{}"), "sub/");
}

// A FIFO (or a device) blocks an open or a read until someone writes to it. The tools refuse
// anything but regular files and folders at once; a call that hangs all the same is released
// here so the test ends and fails.
TEST_F(ToolsTest, FifosAreRefusedWithoutBlocking) {
  const std::string fifo = tree_.Path("ws/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string tool;
    std::string args;
    std::string want;  // a part of the answer
  } cases[] = {
      {"read_file", R"({"path":"pipe"})", "is not a regular file or folder"},
      // The old file is looked at before anything is written beside it.
      {"write_file", R"({"path":"pipe","content":"x"})", "is not a regular file or folder"},
      {"edit", R"({"path":"pipe","old":"a","new":"b"})", "is not a regular file or folder"},
      {"list", R"({"path":"pipe"})", "not a directory"},
      {"grep", R"({"pattern":"x","path":"pipe"})", "no matches"},
      {"grep", R"({"pattern":"x"})", "no matches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    Registry reg = ToolsWithPolicy(HardenedPolicy());
    auto call = std::async(std::launch::async,
                           [&reg, &c, this] { return reg.at(c.tool).run({}, ws_, c.args); });
    bool returned = ludra::testing::WaitUntil(
        [&] { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30));
    if (!returned) {
      // A blocked writer then meets a closed pipe: an error, not a signal that ends the test.
      ::signal(SIGPIPE, SIG_IGN);
      int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ::close(other_end);
    }
    EXPECT_TRUE(returned) << "the call blocked on the FIFO";
    Result<std::string> r = call.get();
    std::string answer = r ? *r : r.error().message;
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
  }
}

// A write the file system cannot hold (here a file-size limit, as a full disk would) fails
// before anything replaces the old file: it keeps its content and its mode, and no temporary file
// stays behind. A write that succeeds keeps the old mode too.
TEST_F(ToolsTest, AWriteThatFailsLeavesTheOldFileWhole) {
  const std::string old = "marker\n" + std::string(3000, 'o');
  tree_.Write("ws/a.sh", old);
  ASSERT_EQ(::chmod(tree_.Path("ws/a.sh").c_str(), 0750), 0);
  const std::string big = json::quote(std::string(100000, 'n'));
  {
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 8192;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string write_err = Err("write_file", R"({"path":"a.sh","content":)" + big + "}");
    std::string edit_err = Err("edit", R"({"path":"a.sh","old":"marker","new":)" + big + "}");
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(write_err.starts_with("write file: write " + ws_ + "/a.sh: ")) << write_err;
    EXPECT_TRUE(edit_err.starts_with("write file: write " + ws_ + "/a.sh: ")) << edit_err;
  }
  EXPECT_EQ(tree_.Read("ws/a.sh"), old);
  struct stat st {};
  ASSERT_EQ(::stat(tree_.Path("ws/a.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Ok("list", "{}"), "a.sh");

  EXPECT_EQ(Ok("write_file", R"({"path":"a.sh","content":"new\n"})"), "wrote 4 bytes to a.sh");
  EXPECT_EQ(tree_.Read("ws/a.sh"), "new\n");
  ASSERT_EQ(::stat(tree_.Path("ws/a.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Ok("list", "{}"), "a.sh");
}

// A hard link is the outside file under a second name: writing through it would change that
// file, so writes refuse any file with more than one link and leave it as it was.
TEST_F(ToolsTest, WritesRefuseHardLinkedFiles) {
  tree_.Write("outside/victim.txt", "victim");
  ASSERT_EQ(::link(tree_.Path("outside/victim.txt").c_str(), tree_.Path("ws/hl").c_str()), 0);
  std::string msg = Err("write_file", R"({"path":"hl","content":"pwned"})");
  EXPECT_EQ(msg, "write file: " + ws_ + "/hl has 2 hard links");
  msg = Err("edit", R"({"path":"hl","old":"victim","new":"pwned"})");
  EXPECT_EQ(msg, "write file: " + ws_ + "/hl has 2 hard links");
  EXPECT_EQ(tree_.Read("outside/victim.txt"), "victim");

  // With the other name gone the file is the work folder's own again.
  ASSERT_EQ(::unlink(tree_.Path("outside/victim.txt").c_str()), 0);
  EXPECT_EQ(Ok("write_file", R"({"path":"hl","content":"mine"})"), "wrote 4 bytes to hl");
  EXPECT_EQ(tree_.Read("ws/hl"), "mine");
}

TEST_F(ToolsTest, LinksThatStayInsideWork) {
  tree_.Write("ws/src/real.txt", "one");
  tree_.Link("ws/alias.txt", "src/real.txt");
  tree_.Link("ws/later", "src/later.txt");  // dangling, but inside
  EXPECT_EQ(Ok("read_file", R"({"path":"alias.txt"})"), "[alias.txt lines 1-1 of 1]\none");
  EXPECT_EQ(Ok("edit", R"({"path":"alias.txt","old":"one","new":"two"})"), "edited alias.txt");
  EXPECT_EQ(tree_.Read("ws/src/real.txt"), "two");
  EXPECT_EQ(Ok("write_file", R"({"path":"later","content":"new"})"), "wrote 3 bytes to later");
  EXPECT_EQ(tree_.Read("ws/src/later.txt"), "new");
}

}  // namespace
}  // namespace ludra::executor
