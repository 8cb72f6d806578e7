// Render jobs: what a job asks for, the allow-list, the arguments of ssh, scp and rsync, and
// whole jobs against a real sshd on a loopback port (inputs, outputs, time limit, cancellation).
#include "runner/render.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "runner/render_host.h"
#include "runner/runner.h"
#include "runner/runner_fixture.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::runner {
namespace {

using testing::FakeCoordinator;
using testing::LogCapture;
using testing::MakeTask;
using Strings = std::vector<std::string>;

fakes::ScriptedResponse Answer(std::string content_type, std::string body) {
  fakes::ScriptedResponse r;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// Host gpu1 as user ren on port 2222. An empty allowed list makes checkRenderCommand use the
// default list, as the allow-list cases show.
RenderConfig Section(Strings allowed = {}, std::string work_dir = "") {
  RenderConfig s;
  s.ssh_host = "gpu1";
  s.ssh_user = "ren";
  s.ssh_opts = StrList(Strings{"-o", "Port=2222"});
  s.work_dir = std::move(work_dir);
  s.allowed_cmds = StrList(std::move(allowed));
  return s;
}

// Builds task t-1 of kind render needing gpu-render; the brief is the shell command and the refs
// carry file:, output:, timeout= and workdir= entries.
records::Task RenderTask(std::string brief, Strings refs = {}) {
  return MakeTask("t-1", "render", {"gpu-render"}, std::move(refs), std::move(brief));
}

// The trimmed brief is the command. A timeout ref counts only when it is a positive integer, and
// invalid ones are skipped. With no valid one the section's timeout applies, or 3600 s when that
// is zero. The last workdir ref that passes the folder rules wins: /a is refused, " b/c " becomes
// /w/b/c, and "a" followed by an empty one gives /w. Keys match exactly and case-sensitively.
TEST(RenderJobTest, BriefFolderAndTimeLimit) {
  struct Case {
    std::string brief;
    int64_t section_timeout;
    std::string section_dir;
    Strings refs;
    std::string want_dir;
    int64_t want_timeout;
  };
  const Case cases[] = {
      {"  blender -b s  ", 0, "", {}, "", 3600},
      {"x", 120, "/w", {}, "/w", 120},
      {"x", 120, "", {"timeout=0", "timeout=abc", "timeout=-5", "timeout=1.5"}, "", 120},
      {"x", 0, "", {"timeout=0"}, "", 3600},
      {"x", 0, "", {" timeout = 90 "}, "", 90},
      {"x", 0, "", {"timeout=90", "timeout=bad"}, "", 90},
      {"x", 0, "/w", {"workdir=/a", "workdir= b/c "}, "/w/b/c", 3600},
      {"x", 0, "/w", {"workdir=/w/a"}, "/w/a", 3600},
      {"x", 0, "/w", {"workdir=a", "workdir="}, "/w", 3600},
      {"x", 0, "/w", {"Workdir=/a", "workdirx=/b", "file:f1", "output:o"}, "/w", 3600},
  };
  for (const Case& c : cases) {
    RenderConfig s = Section();
    s.timeout_sec = c.section_timeout;
    s.work_dir = c.section_dir;
    auto job = parseRenderJob(RenderTask(c.brief, c.refs), s);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->command, std::string(text::trim_space(c.brief)));
    EXPECT_EQ(job->work_dir, c.want_dir) << ::testing::PrintToString(c.refs);
    EXPECT_EQ(job->timeout.count(), c.want_timeout) << ::testing::PrintToString(c.refs);
  }
  // Only a brief that is blank after trimming is an error.
  auto empty = parseRenderJob(RenderTask("   "), Section());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "render: empty command");
}

// Refs keep their order, values are trimmed and empty ones dropped. The prefix is case-sensitive,
// so File:c is no input. Absolute outputs are kept here and judged later by OutputPath.
TEST(RenderJobTest, InputsAndOutputsInOrder) {
  auto t = RenderTask("x", {"file:a", "output: out.png ", "file:", "file: b", "output:", "File:c",
                            "output:/tmp/y.png"});
  EXPECT_EQ(parseInputs(t), (Strings{"a", "b"}));
  EXPECT_EQ(parseOutputs(t), (Strings{"out.png", "/tmp/y.png"}));
}

// The check finds every program a line starts: after assignments and leading redirections, and
// after |, && and ;. So with the default list, grep in a pipeline is refused and FOO=1 before
// blender is not a program. The default list has fifteen programs.
TEST(RenderAllowListTest, DefaultAndOwnLists) {
  struct Case {
    Strings allowed;
    std::string command;
    std::string refused;  // "" when allowed
  };
  const Case cases[] = {
      {{}, "FOO=1 blender -b scene.blend", ""},
      {{}, "rm -rf x", "rm"},
      {{}, "/usr/bin/ffmpeg -i a b", ""},
      {{}, "echo a | grep a", "grep"},
      {{}, "nvidia-smi && rocm-smi; true", ""},
      {{"sleep"}, "sleep 1", ""},
      {{"sleep"}, "blender -b x", "blender"},
      // The shell reads a leading redirection's target and an assignment as no program.
      {{"blender"}, ">./blender id", "id"},
      {{"blender"}, "2>./blender uname -a", "uname"},
      {{"blender"}, "FOO=1 id", "id"},
      {{"blender"}, "</dev/null id", "id"},
      {{"blender"}, "</dev/null blender -b x.blend", ""},
  };
  for (const Case& c : cases) {
    RenderJob job{c.command, "", std::chrono::seconds(1)};
    Status st = checkRenderCommand(job, Section(c.allowed));
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << c.command << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.command;
      EXPECT_EQ(st.error().message, "render: command not permitted: leading program \"" +
                                        c.refused + "\" is not in the allowlist");
    }
  }
  EXPECT_EQ(DefaultRenderAllowList().size(), 15u);
}

// BatchMode and ConnectTimeout come before the section's own options. The target is user@host, or
// the host alone when there is no user.
TEST(RenderArgsTest, SshLineQuotesTheFolder) {
  RenderConfig s = Section();
  EXPECT_EQ(sshBaseOpts(s),
            (Strings{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "Port=2222"}));
  EXPECT_EQ(sshTarget(s), "ren@gpu1");
  s.ssh_user = "";
  EXPECT_EQ(sshTarget(s), "gpu1");

  // The line goes, quoted once more, to the wrapper that runs it in a session of its own.
  Strings with = buildSSHArgs(s, "blender -b x", "it's");
  EXPECT_TRUE(with.back().starts_with("exec sh -c '")) << with.back();
  // The folder is single-quoted inside the cd, so it's becomes 'it'\''s'. The whole cd-and-command
  // line is then quoted again as one argument of the wrapper.
  EXPECT_TRUE(with.back().ends_with(" ludra-job " + shellQuote("cd 'it'\\''s' && blender -b x")))
      << with.back();
  // The host comes just before the remote line.
  EXPECT_EQ(with[with.size() - 2], "gpu1");
  // With no folder there is no cd, only the quoted command.
  Strings without = buildSSHArgs(s, "echo hi", "");
  EXPECT_TRUE(without.back().ends_with(" ludra-job 'echo hi'")) << without.back();
  // The command runs under a remote terminal so that a killed ssh hangs the job up.
  EXPECT_NE(std::find(without.begin(), without.end(), "-tt"), without.end());
}

// A text longer than 65536 bytes keeps its last 65536 bytes behind a truncation marker: 100000
// bytes keep everything from index 34464 on. A true second argument adds the marker to a short
// text as well.
TEST(RenderArgsTest, OutputTailNamesAndDirectSources) {
  EXPECT_EQ(tailBytes("short"), "short");
  std::string big(100000, 'a');
  big.replace(big.size() - 3, 3, "end");
  std::string t = tailBytes(big);
  EXPECT_EQ(t, "\u2026 [output truncated]\n" + big.substr(100000 - 65536));
  EXPECT_EQ(tailBytes("kept", true), "\u2026 [output truncated]\nkept");

  struct NameCase {
    std::string name;
    std::string want;  // "" when refused
  };
  // The last path part is kept. An empty last part, "." and ".." are refused. A leading dash is
  // not refused here; the rsync call below ends its options before the operands.
  for (const NameCase& c : std::vector<NameCase>{{"a/b.png", "b.png"},
                                                 {"b.png", "b.png"},
                                                 {"-x", "-x"},
                                                 {"", ""},
                                                 {"dir/", ""},
                                                 {".", ""},
                                                 {"..", ""},
                                                 {"a/..", ""},
                                                 {"a/.", ""}}) {
    auto got = SafeBaseName(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "unsafe file name \"" + c.name + "\"");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }

  struct SrcCase {
    std::string src;
    std::string want;
  };
  // A host prefix is stripped only when it names this machine: localhost or the given host name,
  // in any case. An empty prefix counts too, and a bare path passes as it is. Another host gives
  // an empty result.
  for (const SrcCase& c : std::vector<SrcCase>{{"localhost:/data/x.exr", "/data/x.exr"},
                                               {"LAB-box:/data/x.exr", "/data/x.exr"},
                                               {":/data/x", "/data/x"},
                                               {"other:/data/x", ""},
                                               {"/data/x", "/data/x"}}) {
    EXPECT_EQ(rsyncSource(c.src, "lab-box"), c.want) << c.src;
  }
}

// Records every program start and answers from a script.
class RecordingRunner {
 public:
  // The default answer is empty output with exit code 0.
  std::function<Result<CommandResult>(const std::string&, const Strings&)> answer =
      [](const std::string&, const Strings&) -> Result<CommandResult> {
    return CommandResult{"", 0, false};
  };

  // The call is recorded under the mutex before the answer is asked for, so calls() sees it even
  // if the answer blocks or comes from another thread.
  CommandRunner runner() {
    return [this](std::stop_token, const std::string& program, const Strings& args) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({program, args});
      }
      return answer(program, args);
    };
  }
  // Returns a copy taken under the lock, so callers may read it while calls continue.
  std::vector<std::pair<std::string, Strings>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Strings>> calls_;
};

// The source starts with a dash and the destination holds one, so "--" must precede them. The
// destination is prefixed with ren@gpu1. The -e option repeats the ssh options as one string.
TEST(RenderArgsTest, RsyncEndsItsOptionsBeforeTheOperands) {
  RecordingRunner rec;
  RenderHost host(Section(), rec.runner());
  ASSERT_TRUE(host.rsyncTo({}, "-src", "dir/-x"));
  auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            (std::pair<std::string, Strings>{
                "rsync",
                {"-a", "--mkpath", "-e", "ssh -o BatchMode=yes -o ConnectTimeout=10 -o Port=2222",
                 "--", "-src", "ren@gpu1:dir/-x"}}));

  // A failing rsync reports its exit code and only the first line of its output.
  rec.answer = [](const std::string&, const Strings&) -> Result<CommandResult> {
    return CommandResult{"lost connection\nmore", 12, false};
  };
  Status st = host.rsyncTo({}, "a", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "rsync exit 12: lost connection");
}

// A runner with a render section against the fake coordinator.
class RenderHandlerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runner> MakeRunner(RenderConfig section) {
    Config cfg = testing::TestConfig(coord_.url(), "");
    cfg.render = std::move(section);
    auto r = NewRunner(std::move(cfg), testing::TestOptions());
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }
  // A sleep no other process of this machine runs, for finding the job's command among them.
  static std::string UniqueSleep() {
    // The number lies from 100000000 to 999999999, so it always has nine digits.
    std::random_device rd;
    return std::to_string(100000000 + std::uniform_int_distribution<int>(0, 899999999)(rd));
  }

  std::string FailReason() {
    auto bodies = coord_.Bodies("POST", "/tasks/t-1/fail");
    if (bodies.empty()) return "";
    return nlohmann::json::parse(bodies.back())["reason"];
  }

  FakeCoordinator coord_;
  LogCapture log_;
};

// The allow-list check comes before anything else: no program starts and no file is fetched.
TEST_F(RenderHandlerTest, RefusedCommandReachesNeitherHostNorFiles) {
  auto runner = MakeRunner(Section());
  RecordingRunner rec;
  handleRenderWith(*runner, {}, RenderTask("rm -rf /", {"file:f1", "output:o"}), rec.runner());
  EXPECT_TRUE(rec.calls().empty());
  EXPECT_EQ(coord_.Count("GET", "/files"), 0u);
  EXPECT_EQ(FailReason(),
            "render: command not permitted: leading program \"rm\" is not in the allowlist");
}

// A failed command ends the job before outputs are fetched. The reason gives host, exit code,
// passed and duration, and no ledger entry is posted.
TEST_F(RenderHandlerTest, FailingJobFetchesNothingAndNamesItsFirstLine) {
  auto runner = MakeRunner(Section());
  RecordingRunner rec;
  rec.answer = [](const std::string&, const Strings&) -> Result<CommandResult> {
    return CommandResult{"boom\r\n", 2, false};
  };
  handleRenderWith(*runner, {}, RenderTask("echo x", {"output:o.png"}), rec.runner());
  ASSERT_EQ(rec.calls().size(), 1u);  // the job itself; no mkdir, no fetch
  EXPECT_EQ(rec.calls()[0].first, "ssh");
  EXPECT_EQ(FailReason(), "render job did not pass: host=gpu1 exit=2 passed=false dur=0s");
  EXPECT_EQ(coord_.Count("POST", "/ledger"), 0u);
}

// A stored file's name is checked before its content is requested; "x/.." leaves no usable base
// name.
TEST_F(RenderHandlerTest, UnsafeNamesFromOutsideAreRefused) {
  coord_.http().on("GET", "/files/f1/meta",
                   Answer("application/json",
                          R"({"id":"f1","name":"x/..","sha256":"","size":1,"mode":"inline"})"));
  auto runner = MakeRunner(Section());
  RecordingRunner rec;
  handleRenderWith(*runner, {}, RenderTask("echo x", {"file:f1"}), rec.runner());
  EXPECT_EQ(FailReason(), "render: stage inputs: file f1: unsafe file name \"x/..\"");
  EXPECT_EQ(coord_.Count("GET", "/files/f1"), 1u);  // the record only, never its content

  // Refused before the command runs: ".." leaves the job's folder.
  handleRenderWith(*runner, {}, RenderTask("echo x", {"output:out/.."}), rec.runner());
  EXPECT_TRUE(FailReason().starts_with("render: output \"out/..\" is outside the job's folder"))
      << FailReason();
  EXPECT_EQ(coord_.Count("POST", "/files"), 0u);
}

// Whole jobs against a real sshd that logs in the user the test runs as.
class RenderSshTest : public ::testing::Test {
 protected:
  // Without an sshd the tests are skipped, unless Sshd::Required() demands them, in which case
  // they fail with the reason.
  void SetUp() override {
    std::string why;
    sshd_ = ludra::testing::Sshd::Start(&why);
    if (!sshd_) {
      if (ludra::testing::Sshd::Required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }

  // Logs in as the user the sshd reports, working under the remote temporary folder's work
  // subfolder, which staging inputs creates.
  RenderConfig RealSection(Strings allowed = {}) {
    RenderConfig s;
    s.ssh_host = "127.0.0.1";
    s.ssh_user = sshd_->user();
    s.ssh_opts = StrList(sshd_->ClientOptions());
    s.work_dir = remote_.path() + "/work";
    s.allowed_cmds = StrList(std::move(allowed));
    return s;
  }

  std::unique_ptr<Runner> MakeRunner(RenderConfig section) {
    Config cfg = testing::TestConfig(coord_.url(), "");
    cfg.render = std::move(section);
    auto r = NewRunner(std::move(cfg), testing::TestOptions());
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }

  // Serves one stored file: its record (name, SHA-256, recorded source) and its content.
  void ServeFile(const std::string& id, const std::string& name, const std::string& content,
                 const std::string& src = "", const std::string& sha = "") {
    // An empty sha means the content's own SHA-256; passing one lets a record disagree with its
    // content.
    std::string meta = R"({"id":")" + id + R"(","taskId":"","name":")" + name + R"(","sha256":")" +
                       (sha.empty() ? crypto::sha256_hex(content) : sha) + R"(","size":)" +
                       std::to_string(content.size()) + R"(,"mode":"inline","src":")" + src +
                       R"(","kind":"input","created":0})";
    coord_.http().on("GET", "/files/" + id + "/meta", Answer("application/json", meta));
    coord_.http().on("GET", "/files/" + id, Answer("application/octet-stream", content));
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Whether any process of this machine runs with exactly these arguments.
  static bool Running(const Strings& argv) {
    std::string want;
    // Each argument in /proc/<pid>/cmdline ends with a NUL, so {"sleep", "123"} must match
    // "sleep\0123\0" exactly.
    for (const std::string& a : argv) want += a + '\0';
    // Processes come and go while /proc is read: one gone meanwhile (its entry, or the read of
    // its command line) is passed over, never an exception that would leave the test's job thread
    // unjoined.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename();
      // Only entries whose names are all digits are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto cmdline = fs::read_file(it->path().string() + "/cmdline");
      if (cmdline && *cmdline == want) return true;
    }
    return false;
  }

  // A sleep no other process of this machine runs, for finding the job's command among them.
  static std::string UniqueSleep() {
    std::random_device rd;
    return std::to_string(100000000 + std::uniform_int_distribution<int>(0, 899999999)(rd));
  }

  std::string FailReason() {
    auto bodies = coord_.Bodies("POST", "/tasks/t-1/fail");
    if (bodies.empty()) return "";
    return nlohmann::json::parse(bodies.back())["reason"];
  }

  std::unique_ptr<ludra::testing::Sshd> sshd_;
  ludra::testing::TempDir remote_{"ludra-render-host"};
  ludra::testing::TempDir local_{"ludra-render-local"};
  FakeCoordinator coord_;
  LogCapture log_;
};

// The stored name's folder part is dropped: only -in.txt reaches the work folder, and the "--" in
// the command keeps it from being read as an option. The output is uploaded under its own name.
// The result holds the header, the command's output and the stored output ids.
TEST_F(RenderSshTest, PassingJobStagesRunsAndStoresOutputs) {
  ServeFile("f1", "scenes/-in.txt", "scene data\n");
  coord_.http().on("POST", "/files",
                   Answer("application/json",
                          R"({"id":"out-1","taskId":"t-1","name":"res.txt","sha256":"",)"
                          R"("size":0,"mode":"inline","src":"","kind":"output","created":0})"));
  auto runner = MakeRunner(RealSection({"cat", "cp"}));
  handleRender(
      *runner, {},
      RenderTask("cat -- -in.txt && cp -- -in.txt res.txt", {"file:f1", "output:res.txt"}));

  EXPECT_EQ(FailReason(), "") << log_.all();
  EXPECT_EQ(Read(remote_.file("work/-in.txt")), "scene data\n");
  auto uploads = coord_.Requests("POST", "/files");
  ASSERT_EQ(uploads.size(), 1u) << log_.all();
  EXPECT_EQ(uploads[0].target, "/files?kind=output&name=res.txt&task=t-1");
  EXPECT_EQ(uploads[0].body, "scene data\n");

  auto done = coord_.Bodies("POST", "/tasks/t-1/complete");
  ASSERT_EQ(done.size(), 1u);
  std::string result = nlohmann::json::parse(done[0])["resultRef"];
  EXPECT_TRUE(result.starts_with("host=127.0.0.1 exit=0 passed=true dur=")) << result;
  EXPECT_TRUE(result.ends_with("\n\nscene data\n\n\noutputs: out-1")) << result;
  // A passing render posts one ledger entry with stage render.
  auto ledger = coord_.Bodies("POST", "/ledger");
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(ledger[0])["stage"], "render");
  EXPECT_TRUE(log_.has("staged input scenes/-in.txt (via server) -> 127.0.0.1:" + remote_.path() +
                       "/work/-in.txt"))
      << log_.all();
}

// A direct copy needs a source on this machine and content matching the recorded SHA-256.
// Downloads are content GETs: the meta GETs are subtracted from the count for /files/f1.
TEST_F(RenderSshTest, RecordedSourceIsCopiedDirectlyOnlyWhenItsContentMatches) {
  std::ofstream(local_.file("x.exr"), std::ios::binary) << "local pixels";
  struct Case {
    std::string src;
    std::string content_on_server;
    std::string want_via;
  };
  const std::string here = local_.file("x.exr");
  const Case cases[] = {
      // The record describes the local file: copied directly, the server is not asked.
      {"localhost:" + here, "local pixels", "rsync"},
      {"LAB-BOX:" + here, "local pixels", "rsync"},
      // The local file changed since: the recorded content comes from the coordinator.
      {"localhost:" + here, "server pixels", "server"},
      // Another host's file cannot be checked here.
      {"render-farm:" + here, "local pixels", "server"},
  };
  for (const Case& c : cases) {
    ServeFile("f1", "x.exr", c.content_on_server, c.src);
    ::unlink(remote_.file("in/x.exr").c_str());
    auto downloads = [&] {
      return coord_.Count("GET", "/files/f1") - coord_.Count("GET", "/files/f1/meta");
    };
    const size_t downloads_before = downloads();
    const int via_before = log_.count("(via " + c.want_via + ")");
    RenderHost host(RealSection(), execCommandRunner);
    ASSERT_TRUE(materializeInputs(Client(coord_.url(), "tok"), host, {},
                                  RenderTask("true", {"file:f1"}), remote_.path() + "/in",
                                  "lab-box"));
    EXPECT_EQ(Read(remote_.file("in/x.exr")), c.content_on_server) << c.src;
    EXPECT_EQ(log_.count("(via " + c.want_via + ")"), via_before + 1) << c.src << log_.all();
    EXPECT_EQ(downloads() - downloads_before, c.want_via == "server" ? 1u : 0u) << c.src;
  }
}

// A workDir under a plain file cannot be made. Staging fails with the remote exit code 1, and
// nothing is completed.
TEST_F(RenderSshTest, FolderThatCannotBeMadeFailsTheStaging) {
  ServeFile("f1", "in.txt", "data");
  std::ofstream(remote_.file("plain-file")) << "x";
  RenderConfig s = RealSection();
  s.work_dir = remote_.file("plain-file") + "/sub";
  auto runner = MakeRunner(s);
  handleRender(*runner, {}, RenderTask("true", {"file:f1"}));
  EXPECT_EQ(FailReason(), "render: stage inputs: prepare remote workdir: err=<nil> code=1")
      << log_.all();
  EXPECT_EQ(coord_.Count("POST", "/tasks/t-1/complete"), 0u);
}

// A brief that hides its programs in expansions never reaches the host.
TEST_F(RenderSshTest, ExpansionsCannotSmuggleAProgramPastTheList) {
  // The folder exists so that, had the command run, its touch of x=1 would leave a file there.
  std::filesystem::create_directories(remote_.file("work"));
  auto runner = MakeRunner(RealSection({"blender"}));
  handleRender(*runner, {}, RenderTask("${X:=id};${Y:=touch} x=1", {}));
  EXPECT_EQ(FailReason(), R"(render: command not permitted: "${" expansion is not allowed)")
      << log_.all();
  EXPECT_FALSE(std::filesystem::exists(remote_.file("work/x=1")));
  EXPECT_EQ(coord_.Count("POST", "/tasks/t-1/complete"), 0u);
}

// No output is fetched after a failed command, so nothing is uploaded.
TEST_F(RenderSshTest, FailingJobReportsItsExitStatus) {
  auto runner = MakeRunner(RealSection());
  handleRender(*runner, {}, RenderTask("echo to stdout; sh -c 'exit 2'", {"output:x"}));
  std::string reason = FailReason();
  EXPECT_TRUE(
      reason.starts_with("render job did not pass: host=127.0.0.1 exit=2 passed=false dur="))
      << reason;
  EXPECT_EQ(coord_.Count("POST", "/files"), 0u);
}

TEST_F(RenderSshTest, CommandReadingItsInputSeesItsEnd) {
  // The remote terminal must not leave a reading command waiting for input that never comes.
  RenderConfig s = RealSection({"cat", "echo"});
  // No workDir and no inputs: the command runs in the login folder.
  s.work_dir = "";
  auto runner = MakeRunner(s);
  handleRender(*runner, {}, RenderTask("cat && echo read to the end", {"timeout=60"}));
  auto done = coord_.Bodies("POST", "/tasks/t-1/complete");
  ASSERT_EQ(done.size(), 1u) << FailReason();
  std::string result = nlohmann::json::parse(done[0])["resultRef"];
  EXPECT_TRUE(result.starts_with("host=127.0.0.1 exit=0 passed=true")) << result;
  EXPECT_TRUE(result.ends_with("\n\nread to the end\n")) << result;
}

// The last kRenderOutputTail bytes of the output exactly, however its lines run: the remote
// terminal's two-byte line ends must not cost any.
TEST_F(RenderSshTest, OutputTailIsTheLastBytesExactly) {
  struct Case {
    std::string name;
    std::string command;
    std::string output;  // what the command prints
  };
  // Repeats "abcdefg\n" past 100000 bytes. head -c 100000 cuts at the same byte, so the expected
  // output is the first 100000 bytes.
  std::string short_lines;
  while (short_lines.size() < 100000) short_lines += "abcdefg\n";
  const Case cases[] = {
      {"short lines", "yes abcdefg | head -c 100000", short_lines.substr(0, 100000)},
      {"one long line", "yes x | head -c 200000 | tr -d '\\n' && echo",
       std::string(100000, 'x') + "\n"},
  };
  RenderConfig s = RealSection({"yes", "head", "tr", "echo"});
  s.work_dir = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = runRender({}, execCommandRunner, s, RenderTask(c.command, {"timeout=600"}));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->passed) << outcome->text.substr(0, 200);
    // Expected ending: a blank line, the truncation marker, then the last kRenderOutputTail bytes
    // exactly as the command wrote them.
    const std::string want =
        "\n\n\u2026 [output truncated]\n" + c.output.substr(c.output.size() - kRenderOutputTail);
    EXPECT_TRUE(outcome->text.ends_with(want))
        << outcome->text.size() << " bytes: " << outcome->text.substr(0, 120);
  }
}

// An output past maxFileMiB is refused as it streams: the copy stops reading past the bound (the
// 2 GiB file is sparse, so it costs the host no disk), and the task fails without it.
TEST_F(RenderSshTest, OutputPastMaxFileMiBIsRefused) {
  std::filesystem::create_directories(remote_.file("work"));
  std::ofstream(remote_.file("work/big.bin")).close();
  // resize_file extends the empty file to 2 GiB (2147483648 bytes) without writing its bytes.
  std::filesystem::resize_file(remote_.file("work/big.bin"), 2ull << 30);
  coord_.http().on("POST", "/files",
                   Answer("application/json",
                          R"({"id":"out-1","taskId":"t-1","name":"big.bin","sha256":"",)"
                          R"("size":0,"mode":"inline","src":"","kind":"output","created":0})"));
  Config cfg = testing::TestConfig(coord_.url(), "");
  cfg.render = RealSection({"echo"});
  // Sets a 5 MiB bound. Any upload that did start must stay within 6 MiB (6291456 bytes), which
  // shows reading stopped near the bound.
  cfg.max_file_mib = 5;
  auto runner = NewRunner(std::move(cfg), testing::TestOptions());
  ASSERT_TRUE(runner) << runner.error();
  handleRender(**runner, {}, RenderTask("echo made", {"output:big.bin"}));

  EXPECT_EQ(FailReason(), "render: fetch output big.bin: larger than maxFileMiB (5 MiB)")
      << log_.all();
  for (const auto& upload : coord_.Requests("POST", "/files")) {
    EXPECT_LE(upload.body.size(), size_t{6} << 20) << "stopped reading past the bound";
  }
  EXPECT_TRUE(coord_.Bodies("POST", "/tasks/t-1/complete").empty());
}

TEST_F(RenderSshTest, TimedOutJobLeavesNothingRunningOnTheHost) {
  const std::string secs = UniqueSleep();
  RenderConfig s = RealSection({"trap", "sleep"});
  s.work_dir = "";  // no inputs, so no folder is made on the host
  auto runner = MakeRunner(s);
  // The limit must outlast the login on a busy machine, or the command never starts: the test
  // sees it run before the limit ends it.
  std::atomic<bool> started{false};
  std::atomic<bool> over{false};
  // The watcher stops when the sleep is seen or when the handler has returned, whichever comes
  // first.
  std::thread watch([&] {
    (void)ludra::testing::WaitUntil(
        [&] {
          // Once over is set, started is no longer overwritten. Otherwise it takes each check's
          // result, so it stays true after the first sighting, because WaitUntil then returns.
          return over || (started = Running({"sleep", secs}));
        },
        std::chrono::minutes(2), std::chrono::milliseconds(50));
  });
  // A command that ignores the hang-up is ended all the same.
  handleRender(*runner, {}, RenderTask("trap '' HUP; sleep " + secs, {"timeout=30"}));
  over = true;
  watch.join();
  EXPECT_TRUE(started) << "the job's command never ran";
  std::string reason = FailReason();
  EXPECT_TRUE(reason.starts_with("render job did not pass: host=127.0.0.1 TIMED OUT after"))
      << reason;
  // The remote command ignores the hang-up, so this waits for the runner's ending of it to take
  // effect on the host.
  EXPECT_TRUE(ludra::testing::WaitUntil(
      [&] {
        return !Running({"sleep", secs});
      },
      std::chrono::minutes(2)))
      << "the job's command still runs on the host";
}

TEST_F(RenderSshTest, CancelledJobLeavesNothingRunningOnTheHost) {
  const std::string secs = UniqueSleep();
  RenderConfig s = RealSection({"trap", "sleep"});
  s.work_dir = "";
  std::stop_source stop;
  std::optional<Result<RenderOutcome>> outcome;
  // The job runs on its own thread so this thread can wait for the sleep and then request the
  // stop.
  std::thread job([&] {
    outcome =
        runRender(stop.get_token(), execCommandRunner, s, RenderTask("trap '' HUP; sleep " + secs));
  });
  bool started = ludra::testing::WaitUntil(
      [&] {
        return Running({"sleep", secs});
      },
      std::chrono::minutes(2));
  stop.request_stop();
  job.join();
  ASSERT_TRUE(started) << sshd_->Log();
  // A stopped job is an outcome that did not pass, with exit -1, not an error.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE((*outcome)->passed);
  EXPECT_TRUE((*outcome)->text.starts_with("host=127.0.0.1 exit=-1 passed=false"))
      << (*outcome)->text;
  EXPECT_TRUE(ludra::testing::WaitUntil(
      [&] {
        return !Running({"sleep", secs});
      },
      std::chrono::minutes(2)))
      << "the job's command still runs on the host";
}

}  // namespace
}  // namespace ludra::runner
