// Render jobs end to end: the real coordinator, the real ludra-runner with a render section, and a
// real sshd on a loopback port standing in for the GPU host. A passing job with an input and an
// output, a failing one and one stopped by its time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

const std::string kRunner = LUDRA_RUNNER_BIN;
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
constexpr std::chrono::seconds kPatience{60};

std::string TaskBody(const std::string& brief, const std::vector<std::string>& refs) {
  nlohmann::json t = {{"id", ""},
                      {"brief", brief},
                      {"type", "render"},
                      {"priority", 2},
                      {"requiredCaps", {"gpu-render"}},
                      {"pipeline", ""},
                      {"status", ""},
                      {"assignedWorker", ""},
                      {"deps", nlohmann::json::array()},
                      {"contextRefs", refs},
                      {"resultRef", ""},
                      {"created", 0},
                      {"updated", 0},
                      {"project", ""}};
  return t.dump();
}

bool SleepRunning(const std::string& secs) {
  const std::string want = std::string("sleep") + '\0' + secs + '\0';
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd == want) return true;
  }
  return false;
}

TEST(RenderRoundTripTest, PassingFailingAndTimedOutJobs) {
  std::string why;
  auto sshd = testing::Sshd::Start(&why);
  if (!sshd) {
    if (testing::Sshd::Required()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  net::global_init();
  testing::TempDir dir, home, host;
  auto coord = CoordinatorProcess::Start(
      kCoordinator, {"-db", dir.file("ludra.db"), "-rate-limit", "0"}, dir.file("coordinator.log"));
  ASSERT_NE(coord, nullptr) << ReadWholeFile(dir.file("coordinator.log"));

  nlohmann::json render = {{"sshHost", "127.0.0.1"},
                           {"sshUser", sshd->user()},
                           {"sshOpts", sshd->ClientOptions()},
                           {"workDir", host.path() + "/jobs"},
                           {"allowedCmds", {"cat", "cp", "echo", "sh", "sleep"}},
                           {"gpuLabel", "loopback-gpu"}};
  nlohmann::json cfg = {{"coordinator", coord->base_url()},
                        {"token", ""},
                        {"name", "render-box"},
                        {"pollIntervalSec", 1},
                        {"updateCheckIntervalSec", -1},
                        {"render", render}};
  std::ofstream(dir.file("runner.json")) << cfg.dump();
  testing::ChildProcess runner;
  ASSERT_TRUE(
      runner.Start({kRunner, "--config", dir.file("runner.json")},
                   {.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"},
                    .log = dir.file("runner.log")}));
  auto runner_log = [&] { return ReadWholeFile(dir.file("runner.log")); };

  net::HttpClient http(std::chrono::seconds(10));
  auto call = [&](std::string method, std::string path, std::string body = "",
                  std::string type = "application/json") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = coord->base_url() + path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.set("Content-Type", type);
    auto resp = http.send(req);
    return resp ? *resp : net::ClientResponse{};
  };
  auto create = [&](const std::string& brief, const std::vector<std::string>& refs) {
    auto resp = call("POST", "/tasks", TaskBody(brief, refs));
    EXPECT_EQ(resp.status, 200) << resp.body;
    return nlohmann::json::parse(resp.body, nullptr, false).value("id", "");
  };
  auto finished = [&](const std::string& id) {
    nlohmann::json found;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          auto tasks = nlohmann::json::parse(call("GET", "/tasks").body, nullptr, false);
          if (!tasks.is_array()) return false;
          for (auto& t : tasks) {
            if (t["id"] == id && (t["status"] == "done" || t["status"] == "failed")) found = t;
          }
          return !found.is_null();
        },
        kPatience, std::chrono::milliseconds(200)))
        << runner_log();
    return found;
  };

  // The input is stored on the coordinator first, as the client does.
  auto up =
      call("POST", "/files?kind=input&name=scene.txt", "frame 1\n", "application/octet-stream");
  ASSERT_EQ(up.status, 200) << up.body;
  std::string file_id = nlohmann::json::parse(up.body)["id"];

  std::string pass = create("cat scene.txt && cp scene.txt rendered.txt",
                            {"file:" + file_id, "output:rendered.txt"});
  auto passed = finished(pass);
  EXPECT_EQ(passed["status"], "done") << passed.dump() << runner_log();
  std::string result = passed.value("resultRef", "");
  EXPECT_TRUE(result.starts_with("host=127.0.0.1 exit=0 passed=true dur=")) << result;
  EXPECT_NE(result.find("\n\nframe 1\n"), std::string::npos) << result;
  auto files = nlohmann::json::parse(call("GET", "/tasks/" + pass + "/files").body);
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["name"], "rendered.txt");
  EXPECT_EQ(files[0]["kind"], "output");
  EXPECT_NE(result.find("outputs: " + files[0]["id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(call("GET", "/files/" + files[0]["id"].get<std::string>()).body, "frame 1\n");

  std::string fail = create("echo bad frame && sh -c 'exit 2'", {"output:never.txt"});
  auto failed = finished(fail);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(nlohmann::json::parse(call("GET", "/tasks/" + fail + "/files").body).empty());

  // A passing command whose output is missing: the task fails and nothing is stored.
  std::string lost = create("cat scene.txt", {"file:" + file_id, "output:nowhere.txt"});
  auto lost_done = finished(lost);
  EXPECT_EQ(lost_done["status"], "failed");
  EXPECT_TRUE(nlohmann::json::parse(call("GET", "/tasks/" + lost + "/files").body).empty());

  // A sleep no other process of this machine runs.
  std::random_device rd;
  const std::string secs =
      std::to_string(100000000 + std::uniform_int_distribution<int>(0, 899999999)(rd));
  std::string slow = create("sleep " + secs, {"timeout=2", "workdir="});
  auto timed_out = finished(slow);
  EXPECT_EQ(timed_out["status"], "failed");
  EXPECT_TRUE(testing::WaitUntil([&] { return !SleepRunning(secs); }, kPatience))
      << "the job still runs on the host";

  std::string log = runner_log();
  EXPECT_NE(log.find("registered render target 127.0.0.1 (loopback-gpu)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("task " + fail +
                     " failed: render job did not pass: host=127.0.0.1 exit=2 "
                     "passed=false dur="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("task " + slow +
                     " failed: render job did not pass: host=127.0.0.1 TIMED "
                     "OUT after 2s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("task " + lost + " failed: render: fetch output nowhere.txt: pull exit 1: "),
            std::string::npos)
      << log;
  auto endpoints = nlohmann::json::parse(call("GET", "/endpoints").body);
  ASSERT_EQ(endpoints.size(), 1u) << endpoints.dump();
  EXPECT_EQ(endpoints[0]["provider"], "render");
  EXPECT_EQ(endpoints[0]["address"], "ssh://127.0.0.1");

  runner.Signal(SIGTERM);
  EXPECT_EQ(runner.WaitExit(kPatience), 0) << runner_log();
}

}  // namespace
}  // namespace ludra::e2e
