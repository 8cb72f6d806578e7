// Self-update with the real programs: a coordinator replaces itself from a channel served by
// python's http.server with the next build, and a runner replaces itself from a coordinator's
// runner channel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

// Paths to two builds of each program, given at compile time. SetUp requires the coordinator's two
// builds to report different --version output.
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kCoordinatorNext = LUDRA_COORDINATOR_NEXT_BIN;
const std::string kRunner = LUDRA_RUNNER_BIN;
const std::string kRunnerNext = LUDRA_RUNNER_NEXT_BIN;

// Bound on each --update-now run's exit.
constexpr std::chrono::seconds kPatience{60};

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream writes and closes at the end of the statement, so the file is complete
  // before the next step reads it. A failed write goes unnoticed.
  std::ofstream(path, std::ios::binary) << text;
}

void CopyExecutable(const std::string& from, const std::string& to) {
  // Overwriting lets the same path be refilled, and 0755 makes the copy executable whatever the
  // source's mode.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
}

// Succeeds for any existing entry. Here it is used to make sure no ".new" file is left behind.
bool Exists(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

// What a program prints for "--version", without the line feed.
std::string VersionOf(const std::string& bin) {
  // A failed start or a nonzero exit yields "". Every trailing line feed is stripped, so "x\n\n"
  // becomes "x".
  auto out = proc::run({bin, "--version"});
  if (!out || !out->success()) return "";
  std::string v = out->output;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// python's http.server over a folder, on a free loopback port.
class StaticChannel {
 public:
  explicit StaticChannel(const std::string& root) {
    auto python = proc::look_path("python3");
    // Without python3, port_ stays 0 and ready() is false, which the tests assert on.
    if (!python) return;
    net::HttpClient client(std::chrono::seconds(2));
    // Whatever ended the server (its port taken, most likely), another port is tried.
    port_ = StartOnFreePort(
        [&](int port) {
          // The candidate port is stored before the start, so the readiness probe's url() targets
          // it. The result of StartOnFreePort then sets port_ for good.
          port_ = port;
          server_.Start({*python, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                         "--directory", root});
        },
        [&] {
          net::ClientRequest req;
          req.url = url() + "/";
          auto resp = client.send(req);
          // The server counts as up once GET / on the folder answers 200.
          return resp && resp->status == 200;
        },
        [&] { return server_.Wait(std::chrono::milliseconds(0)).has_value(); },
        [] { return true; });
  }
  bool ready() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  testing::ChildProcess server_;
  int port_ = 0;
};

class CoordinatorSelfUpdateTest : public ::testing::Test {
 protected:
  // Layout: bin/ holds a copy of the current coordinator that updates replace, and channel/ holds
  // "binary" (the next build) plus the manifest written per test. Both builds' bytes are kept for
  // later comparison. Equal or empty versions would make every update "already up to date".
  void SetUp() override {
    net::global_init();
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::create_directories(dir_.file("channel"));
    std::filesystem::create_directories(dir_.file("data"));
    exe_ = dir_.file("bin/ludra-coordinator");
    CopyExecutable(kCoordinator, exe_);
    CopyExecutable(kCoordinatorNext, dir_.file("channel/binary"));
    old_ = ReadWholeFile(exe_);
    next_ = ReadWholeFile(kCoordinatorNext);
    next_version_ = VersionOf(kCoordinatorNext);
    ASSERT_FALSE(next_version_.empty());
    ASSERT_NE(next_version_, VersionOf(kCoordinator));
  }

  // The values are pasted into the JSON unescaped, so they must contain no quotes.
  void Manifest(const std::string& version, const std::string& sha) {
    WriteFile(dir_.file("channel/manifest"),
              R"({"version":")" + version + R"(","sha256":")" + sha + R"("})");
  }

  // Runs the copied coordinator with --update-now against url; its exit status.
  int UpdateNow(const std::string& url) {
    testing::ChildProcess p;
    EXPECT_TRUE(p.Start({exe_, "--db", db_, "--update-now", "--update-url", url},
                        {.log = dir_.file("update.log")}));
    // Returns the exit status, the value each test compares.
    return p.WaitExit(kPatience);
  }
  std::string UpdateLog() const { return ReadWholeFile(dir_.file("update.log")); }

  testing::TempDir dir_;
  std::string exe_, old_, next_, next_version_;
  // Initialised after dir_ because it is declared after it, so dir_.file() already has its folder.
  std::string db_ = dir_.file("data/ludra.db");
};

TEST_F(CoordinatorSelfUpdateTest, TheNextBuildReplacesTheRunningOneAndKeepsItsData) {
  net::HttpClient client(std::chrono::seconds(10));
  {
    auto c = CoordinatorProcess::Start(exe_, {"--db", db_}, dir_.file("first.log"));
    ASSERT_TRUE(c) << ReadWholeFile(dir_.file("first.log"));
    // The task is made by the old build so that its presence after the update shows the database
    // carried over.
    auto made = c->Call(client, "POST", "/tasks", "", R"({"brief":"survives the update"})");
    ASSERT_EQ(made.status, 200) << made.body;
    // Killed before the update run, so the --update-now process is the only coordinator on db_.
    c->Kill();
  }
  Manifest(next_version_, crypto::sha256_hex(next_));
  StaticChannel channel(dir_.file("channel"));
  ASSERT_TRUE(channel.ready());

  // The trailing "/" is dropped before "/manifest" and "/binary" are added.
  ASSERT_EQ(UpdateNow(channel.url() + "/"), 0) << UpdateLog();
  std::string log = UpdateLog();
  EXPECT_NE(log.find("self-update: newer build "), std::string::npos) << log;
  EXPECT_NE(log.find("self-update: installed " + next_version_ + "; re-exec"), std::string::npos)
      << log;
  // The new build ran the same command line: it checked again and found nothing newer.
  EXPECT_NE(log.find("update: already up to date"), std::string::npos) << log;
  // Compared with == inside EXPECT_TRUE, so a failure does not print both executables.
  EXPECT_TRUE(ReadWholeFile(exe_) == next_);
  // The replaced build is kept beside the executable as ".bak".
  EXPECT_TRUE(ReadWholeFile(exe_ + ".bak") == old_);
  EXPECT_FALSE(Exists(exe_ + ".new"));
  EXPECT_EQ(VersionOf(exe_), next_version_);

  auto c = CoordinatorProcess::Start(exe_, {"--db", db_}, dir_.file("second.log"));
  ASSERT_TRUE(c) << ReadWholeFile(dir_.file("second.log"));
  auto tasks = c->Call(client, "GET", "/tasks");
  EXPECT_NE(tasks.body.find("survives the update"), std::string::npos) << tasks.body;
  // The restarted coordinator reports its own, now newer, version on its update manifest.
  auto manifest = c->Call(client, "GET", "/update/manifest");
  auto j = nlohmann::json::parse(manifest.body, nullptr, false);
  EXPECT_EQ(j.value("version", ""), next_version_) << manifest.body;
  c->Kill();
}

// The background check, 30 s after the start: the serving process becomes the new build in place
// (same process, same address) and serves again.
TEST_F(CoordinatorSelfUpdateTest, TheBackgroundCheckReplacesTheServingProcess) {
  Manifest(next_version_, crypto::sha256_hex(next_));
  StaticChannel channel(dir_.file("channel"));
  ASSERT_TRUE(channel.ready());
  auto c = CoordinatorProcess::Start(
      exe_, {"--db", db_, "--update-url", channel.url(), "--update-interval", "24h"},
      dir_.file("serving.log"));
  ASSERT_TRUE(c) << ReadWholeFile(dir_.file("serving.log"));
  // Counts start-up lines in the log. Two means the process started once and then started again
  // after re-exec.
  auto starts = [&] {
    std::string log = c->Log();
    size_t n = 0;
    // Searching from one past each hit counts every occurrence once.
    for (size_t at = log.find("ludra-coordinator: db="); at != std::string::npos;
         at = log.find("ludra-coordinator: db=", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return starts() == 2; }, std::chrono::seconds(90),
                                 std::chrono::milliseconds(200)))
      << c->Log();
  EXPECT_NE(c->Log().find("self-update: installed " + next_version_ + "; re-exec"),
            std::string::npos)
      << c->Log();
  net::HttpClient client(std::chrono::seconds(10));
  // After re-exec the same address must answer /healthz again within 30 s.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        net::ClientRequest req;
        req.url = c->base_url() + "/healthz";
        auto resp = client.send(req);
        return resp && resp->status == 200;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << c->Log();
  // The process runs the file now in place, not the replaced one.
  std::error_code ec;
  // The pid is the one started before the update. Its exe link naming exe_ shows that the same
  // process now runs the file in place. A replaced, deleted image would read with " (deleted)"
  // appended.
  EXPECT_EQ(
      std::filesystem::read_symlink("/proc/" + std::to_string(c->pid()) + "/exe", ec).string(),
      exe_);
  EXPECT_TRUE(ReadWholeFile(exe_) == next_);
  c->Kill();
}

TEST_F(CoordinatorSelfUpdateTest, FailedOrSkippedUpdatesKeepTheExecutable) {
  StaticChannel channel(dir_.file("channel"));
  ASSERT_TRUE(channel.ready());
  // Cases run in order against the same executable and channel, each rewriting the manifest: a
  // hash of 64 zeros fails verification, port 1 on loopback makes the manifest fetch fail, and an
  // uncomparable version exits 0 with a skip.
  struct Case {
    std::string name, version, sha, url;
    int status;
    std::vector<std::string> log_has;
  } cases[] = {
      {"checksum mismatch",
       next_version_,
       std::string(64, '0'),
       channel.url(),
       1,
       {"update: checksum mismatch: got " + crypto::sha256_hex(next_) + " want " +
        std::string(64, '0')}},
      {"channel down",
       next_version_,
       crypto::sha256_hex(next_),
       "http://127.0.0.1:1",
       1,
       {"update: fetch manifest: "}},
      {"no comparable version",
       "0123456789ab",
       crypto::sha256_hex(next_),
       channel.url(),
       0,
       {"self-update: channel reports no comparable version (\"0123456789ab\"); skipping",
        "update: already up to date"}},
  };
  for (const auto& c : cases) {
    Manifest(c.version, c.sha);
    EXPECT_EQ(UpdateNow(c.url), c.status) << c.name << ": " << UpdateLog();
    for (const auto& want : c.log_has) {
      EXPECT_NE(UpdateLog().find(want), std::string::npos) << c.name << ": " << UpdateLog();
    }
    // Whatever the outcome, the executable must stay byte for byte the old build, with no ".new"
    // left.
    EXPECT_TRUE(ReadWholeFile(exe_) == old_) << c.name;
    EXPECT_FALSE(Exists(exe_ + ".new")) << c.name;
  }
}

// The coordinator serves the next runner build through --runner-bin. The runner, configured to
// poll it every second, must replace its own file and exit 0.
TEST(RunnerSelfUpdateTest, ARunnerReplacesItselfFromTheCoordinatorsRunnerChannel) {
  net::global_init();
  testing::TempDir dir, home;
  std::string runner = dir.file("ludra-runner");
  CopyExecutable(kRunner, runner);
  auto c = CoordinatorProcess::Start(kCoordinator,
                                     {"--db", dir.file("ludra.db"), "--runner-bin", kRunnerNext},
                                     dir.file("coordinator.log"));
  ASSERT_TRUE(c) << ReadWholeFile(dir.file("coordinator.log"));
  WriteFile(dir.file("runner.json"),
            R"({"coordinator":")" + c->base_url() +
                R"(","token":"t","name":"updating","pollIntervalSec":1,)"
                R"("updateCheckIntervalSec":3600,"render":{"sshHost":"gpu1"}})");
  testing::ChildProcess p;
  // HOME points at a separate empty folder and PATH is limited to the system directories.
  ASSERT_TRUE(p.Start({runner, "--config", dir.file("runner.json")},
                      {.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"},
                       .log = dir.file("runner.log")}));
  // The first check comes 30 s after the start; the runner then exits for its service manager.
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(90)), 0) << ReadWholeFile(dir.file("runner.log"));
  std::string log = ReadWholeFile(dir.file("runner.log"));
  EXPECT_NE(log.find("self-update: replaced binary"), std::string::npos) << log;
  // No "unexpected status" in the log means every coordinator answer the runner got was one it
  // accepted.
  EXPECT_EQ(log.find("unexpected status"), std::string::npos) << log;
  // The runner's file must now be byte for byte the next build, and it must report that build's
  // version.
  EXPECT_TRUE(ReadWholeFile(runner) == ReadWholeFile(kRunnerNext));
  EXPECT_EQ(VersionOf(runner), VersionOf(kRunnerNext));
  EXPECT_FALSE(Exists(runner + ".new"));
  c->Kill();
}

}  // namespace
}  // namespace ludra::e2e
