/*
 * Tests the runner's self-updater against a scripted fake coordinator. Each test scripts the
 * version and binary answers, builds a SelfUpdater over the shared TaskGate, and calls Check or
 * Loop; the options point the executable at a temp file and replace process exit with a hook. The
 * hook counts exits and tries to enter the gate with an already-stopped token, recording whether
 * that entry succeeded, which shows whether the gate was still held at exit. Assertions read back
 * the executable, its ".new" sibling, the fake's request count and the captured log lines.
 */
#include "runner/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "fakes/fake_http.h"
#include "runner/runner_fixture.h"

namespace ludra::runner {
namespace {

using fakes::ScriptedResponse;
using ludra::testing::TempDir;
using ludra::testing::TempHome;
using ludra::testing::WaitUntil;
using testing::LogCapture;

// Answers "--version" as a newer build would.
const std::string kNewBinary = "#!/bin/sh\necho 0.1.0+9.abc1234\n";

// Builds one scripted reply; the content type defaults to JSON because only the version endpoint
// uses that default.
ScriptedResponse Answer(int status, std::string body, std::string type = "application/json") {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    exe_ = dir_.file("ludra-runner");
    // Mode 0755 is written here so the install test can check that the replaced file keeps it.
    ASSERT_TRUE(fs::write_file(exe_, "old build", 0755));
  }

  // The channel offers version with the digest sha (the real one when empty).
  void Offer(std::string version, std::string sha = "", std::string header_sha = "") {
    // An empty sha means the real digest of kNewBinary is offered, and an empty header_sha sends
    // no X-Runner-Sha256 header.
    if (sha.empty()) sha = crypto::sha256_hex(kNewBinary);
    fake_.on("GET", "/runner/version",
             Answer(200, R"({"version":")" + version + R"(","sha256":")" + sha + R"("})"));
    ScriptedResponse bin = Answer(200, kNewBinary, "application/octet-stream");
    if (!header_sha.empty()) bin.headers.push_back({"X-Runner-Sha256", header_sha});
    fake_.on("GET", "/runner/binary", bin);
  }

  // own_build 5 is the build the offered versions are compared with: "0.1.0+6.abc1234" carries
  // build 6, and 6 > 5 installs. A zero first_delay lets Loop check at once.
  SelfUpdateOptions Options(int64_t interval = 86400) {
    SelfUpdateOptions o;
    o.interval_sec = interval;
    o.first_delay = std::chrono::seconds(0);
    o.own_build = 5;
    o.locate_executable = [this]() -> Result<std::string> { return exe_; };
    o.exit_process = [this] {
      ++exits_;
      // The gate stays closed through the exit: no claim can start.
      std::stop_source s;
      s.request_stop();
      // Entry with a stopped token succeeds only if the gate is open, so a false value means the
      // updater still held the gate when it exited.
      entered_at_exit_ = gate_.Enter(s.get_token());
    };
    return o;
  }

  std::string Exe() { return *fs::read_file(exe_); }
  bool NewFileExists() { return fs::read_file(exe_ + ".new").has_value(); }

  TempHome home_;
  TempDir dir_;
  fakes::FakeHttp fake_;
  Client client_{fake_.url(), "tok"};
  TaskGate gate_;
  std::string exe_;
  std::atomic<int> exits_{0};
  std::atomic<bool> entered_at_exit_{true};
};

TEST_F(SelfUpdateTest, OnlyAStrictlyNewerBuildIsInstalled) {
  struct Case {
    std::string version;
    bool installs;
  } cases[] = {
      {"0.1.0+6.abc1234", true}, {"0.1.0+5.abc1234", false}, {"0.1.0+4.abc1234", false},
      {"0123456789ab", false},   {"0.1.0+0.abc", false},
  };
  for (const auto& c : cases) {
    // The executable and the exit count are reset on each pass because an installing case replaced
    // the file.
    ASSERT_TRUE(fs::write_file(exe_, "old build", 0755));
    exits_ = 0;
    Offer(c.version);
    LogCapture logs;
    size_t before = fake_.count();
    // An empty stop token lets Check run to the end.
    SelfUpdater(client_, gate_, Options()).Check({});
    if (c.installs) {
      EXPECT_EQ(Exe(), kNewBinary) << c.version;
      EXPECT_EQ(exits_, 1) << c.version;
      EXPECT_FALSE(entered_at_exit_) << c.version;
      EXPECT_FALSE(NewFileExists()) << c.version;
      EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                  "self-update: newer build 6 > 5 (" + c.version + "); updating",
                                  "self-update: replaced binary; exiting for systemd restart"}));
      struct stat st {};
      ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      // An install leaves the gate closed, so it is reopened before the next case.
      gate_.Reopen();
    } else {
      EXPECT_EQ(Exe(), "old build") << c.version;
      EXPECT_EQ(exits_, 0) << c.version;
      // A refused version ends the check after the version request alone: no binary download and
      // no log line.
      EXPECT_EQ(fake_.count() - before, 1u) << c.version << ": only the version is asked";
      EXPECT_TRUE(logs.lines().empty()) << c.version << ": " << logs.all();
    }
  }
}

TEST_F(SelfUpdateTest, BadDigestsLeaveTheExecutableAlone) {
  const std::string good = crypto::sha256_hex(kNewBinary);
  const std::string bad(64, '0');
  struct Case {
    std::string sha, header;
  } cases[] = {{bad, ""}, {good, bad}, {bad, good}};
  for (const auto& c : cases) {
    Offer("0.1.0+9.x", c.sha, c.header);
    LogCapture logs;
    SelfUpdater(client_, gate_, Options()).Check({});
    EXPECT_EQ(Exe(), "old build");
    EXPECT_FALSE(NewFileExists());
    EXPECT_EQ(exits_, 0);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u) << logs.all();
    EXPECT_TRUE(lines[1].starts_with("self-update: checksum mismatch: ")) << lines[1];
    // The mismatch line names both the expected and the computed digest.
    EXPECT_NE(lines[1].find(good), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(bad), std::string::npos) << lines[1];
  }
}

// Each body matches its listed digest, so the refusal comes from the downloaded file itself: it is
// not a program, fails, or reports a build no newer than 5.
TEST_F(SelfUpdateTest, ADownloadThatDoesNotRunAsANewerBuildIsRefused) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"not a program", "plain bytes"},
      {"fails", "#!/bin/sh\nexit 3\n"},
      {"older build", "#!/bin/sh\necho 0.1.0+4.abc1234\n"},
      {"same build", "#!/bin/sh\necho 0.1.0+5.abc1234\n"},
      {"no build number", "#!/bin/sh\necho dev\n"},
  };
  for (const auto& c : cases) {
    fake_.on(
        "GET", "/runner/version",
        Answer(200, R"({"version":"0.1.0+9.x","sha256":")" + crypto::sha256_hex(c.body) + R"("})"));
    fake_.on("GET", "/runner/binary", Answer(200, c.body, "application/octet-stream"));
    LogCapture logs;
    SelfUpdater(client_, gate_, Options()).Check({});
    EXPECT_EQ(Exe(), "old build") << c.name;
    EXPECT_FALSE(NewFileExists()) << c.name;
    EXPECT_EQ(exits_, 0) << c.name;
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << logs.all();
    // The first of the two log lines is the "newer build" line. The second reports the refusal.
    EXPECT_TRUE(lines[1].starts_with("self-update: new executable: ")) << lines[1];
  }
}

TEST_F(SelfUpdateTest, FailuresAreOneLogLineEach) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string line;
  } cases[] = {
      {"no channel", [&] { fake_.on("GET", "/runner/version", Answer(404, "not configured")); },
       "self-update: fetch coordinator version: runner version: unexpected status 404"},
      {"download refused",
       [&] {
         // The version check succeeds with build 6, so the failure comes from the binary request.
         Offer("0.1.0+6.x");
         fake_.on("GET", "/runner/binary", Answer(500, "no"));
       },
       "self-update: download: download runner binary: unexpected status 500"},
  };
  for (const auto& c : cases) {
    c.setup();
    LogCapture logs;
    SelfUpdater(client_, gate_, Options()).Check({});
    EXPECT_TRUE(logs.has(c.line)) << c.name << ": " << logs.all();
    EXPECT_EQ(Exe(), "old build") << c.name;
  }

  SelfUpdateOptions o = Options();
  // A locate failure logs one line and sends no request.
  o.locate_executable = []() -> Result<std::string> { return fail(Errc::other, "boom"); };
  LogCapture logs;
  size_t before = fake_.count();
  SelfUpdater(client_, gate_, o).Check({});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"self-update: locate executable: boom"});
  EXPECT_EQ(fake_.count(), before);
}

TEST_F(SelfUpdateTest, WaitsForTheTaskInHand) {
  Offer("0.1.0+6.x");
  LogCapture logs;
  ASSERT_TRUE(gate_.Enter({}));  // a task is being handled
  std::thread check([&] { SelfUpdater(client_, gate_, Options()).Check({}); });
  // One waiter on the gate means the updater has downloaded and verified the file and is blocked
  // behind the held task.
  ASSERT_TRUE(WaitUntil([&] { return gate_.WaitingForTest() == 1; }, std::chrono::minutes(2)));
  // Downloaded and verified, but the running task keeps the executable in place.
  EXPECT_EQ(Exe(), "old build");
  EXPECT_TRUE(NewFileExists());
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(logs.has("self-update: waiting for the task in hand to finish"));
  // Leaving the gate lets the waiting updater move the ".new" file over the executable and exit.
  gate_.Leave();
  check.join();
  EXPECT_EQ(Exe(), kNewBinary);
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(entered_at_exit_);
}

TEST_F(SelfUpdateTest, StopWhileWaitingKeepsTheOldExecutable) {
  Offer("0.1.0+6.x");
  ASSERT_TRUE(gate_.Enter({}));
  std::stop_source stop;
  std::thread check([&] { SelfUpdater(client_, gate_, Options()).Check(stop.get_token()); });
  ASSERT_TRUE(WaitUntil([&] { return gate_.WaitingForTest() == 1; }, std::chrono::minutes(2)));
  // A stop while waiting discards the ".new" file and keeps the old executable.
  stop.request_stop();
  check.join();
  gate_.Leave();
  EXPECT_EQ(Exe(), "old build");
  EXPECT_FALSE(NewFileExists());
  EXPECT_EQ(exits_, 0);
  // The gate is open again for the poll loop.
  EXPECT_TRUE(gate_.Enter({}));
}

TEST_F(SelfUpdateTest, LoopOffOrChecking) {
  // An interval of zero or below turns the loop off: it returns without any request.
  for (int64_t off : {-1, 0}) {
    SelfUpdater(client_, gate_, Options(off)).Loop({});
    EXPECT_EQ(fake_.count(), 0u) << off;
  }

  fake_.on("GET", "/runner/version", Answer(404, ""));
  std::stop_source stop;
  std::thread loop([&] { SelfUpdater(client_, gate_, Options(3600)).Loop(stop.get_token()); });
  // With no first delay, the loop asks once at once. The 3600-second interval keeps it from asking
  // again before the stop.
  ASSERT_TRUE(WaitUntil([&] { return fake_.count() == 1; }, std::chrono::minutes(2)));
  stop.request_stop();
  loop.join();
  EXPECT_EQ(fake_.count(), 1u);
}

}  // namespace
}  // namespace ludra::runner
