// The real ludra-runner program: its command line, environment and signals against a recording
// fake coordinator, and a whole task round trip with the real coordinator and a fake Ollama.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "e2e/runner_surroundings.h"
#include "executor/git_fixture.h"
#include "fakes/fake_http.h"
#include "fakes/fake_models.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "version/version.h"

namespace ludra::e2e {
namespace {

const std::string kRunner = LUDRA_RUNNER_BIN;
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The bound only keeps a broken program from hanging the test.
constexpr std::chrono::seconds kPatience{30};

class RunnerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    AnswerAsCoordinator(coord_);
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env{"HOME=" + home_.path(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // A configuration for a render-only runner (no local model server to wait for).
  std::string Config(const std::string& coordinator, const std::string& extra = "") {
    std::string path = dir_.file("runner.json");
    WriteFile(path, R"({"coordinator":")" + coordinator +
                        R"(","token":"file-token","name":"e2e","pollIntervalSec":1,)"
                        R"("updateCheckIntervalSec":-1,"render":{"sshHost":"gpu1"})" +
                        extra + "}");
    return path;
  }

  // The runner with exactly env; its standard error goes to Log(), its standard output to Out().
  testing::ChildProcess Start(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), kRunner);
    testing::ChildProcess p;
    EXPECT_TRUE(p.Start(args, {.env = std::move(env),
                               .log = dir_.file("runner.log"),
                               .out = dir_.file("runner.log.out")}));
    return p;
  }
  std::string Log() const { return ReadWholeFile(dir_.file("runner.log")); }
  std::string Out() const { return ReadWholeFile(dir_.file("runner.log.out")); }

  testing::TempDir home_, dir_;
  fakes::FakeHttp coord_;
};

TEST_F(RunnerProgramTest, VersionHelpAndOptionErrors) {
  auto v = Start({"version"}, Env());
  EXPECT_EQ(v.WaitExit(kPatience), 0);
  EXPECT_EQ(Out(), version::Line() + "\n");

  auto h = Start({"-h"}, Env());
  EXPECT_EQ(h.WaitExit(kPatience), 0);
  EXPECT_NE(Log().find("-config string\n    \tpath to the runner config JSON (required)"),
            std::string::npos)
      << Log();

  auto bad = Start({"--bogus"}, Env());
  EXPECT_EQ(bad.WaitExit(kPatience), 2);
  EXPECT_TRUE(Log().starts_with("flag provided but not defined: -bogus\n")) << Log();

  auto missing = Start({}, Env());
  EXPECT_EQ(missing.WaitExit(kPatience), 1);
  EXPECT_TRUE(Log().ends_with(" --config is required\n")) << Log();

  auto unreadable = Start({"--config", dir_.file("absent.json")}, Env());
  EXPECT_EQ(unreadable.WaitExit(kPatience), 1);
  EXPECT_NE(Log().find(" load config: open config \"" + dir_.file("absent.json")),
            std::string::npos)
      << Log();
}

TEST_F(RunnerProgramTest, BoundToAnotherHostEndsWithStatusOne) {
  auto p = Start({"-config", Config(coord_.url(), R"(,"host":"not-this-machine-e2e")")}, Env());
  EXPECT_EQ(p.WaitExit(kPatience), 1);
  EXPECT_NE(Log().find(" runner: runner is bound to host \"not-this-machine-e2e\""),
            std::string::npos)
      << Log();
  EXPECT_EQ(coord_.count(), 0u);
}

TEST_F(RunnerProgramTest, OverridesAndTerminate) {
  struct Case {
    std::vector<std::string> env;
    std::string token;
    std::string said;  // the log line naming the variable whose token is used; "" for the file's
  } cases[] = {
      {{}, "file-token", ""},
      {{"TORVIK_TOKEN=legacy"}, "legacy", "TORVIK_TOKEN"},
      {{"LUDRA_TOKEN=", "TORVIK_TOKEN=legacy"}, "legacy", "TORVIK_TOKEN"},
      {{"LUDRA_TOKEN=fresh", "TORVIK_TOKEN=legacy"}, "fresh", "LUDRA_TOKEN"},
  };
  for (const auto& c : cases) {
    size_t before = coord_.count();
    // The file names a dead address; the option's address is the one used.
    auto p = Start({"--config=" + Config("http://127.0.0.1:1"), "--coordinator", coord_.url()},
                   Env(c.env));
    ASSERT_TRUE(testing::WaitUntil([&] { return coord_.count() > before; }, kPatience)) << Log();
    auto reqs = coord_.requests();
    EXPECT_EQ(reqs[before].path, "/workers/register");
    EXPECT_EQ(reqs[before].header("Authorization"), "Bearer " + c.token);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(kPatience), 0) << Log();
    std::string log = Log();
    EXPECT_NE(log.find(" ludra-runner starting: coordinator=" + coord_.url() + " name=e2e\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("runner: "), std::string::npos) << log;
    EXPECT_EQ(log.find(c.token), std::string::npos) << "the token is never logged";
    const std::string said =
        " config: the token from " + c.said + " replaces the config file's token\n";
    if (c.said.empty()) {
      EXPECT_EQ(log.find(" config: the token from "), std::string::npos) << log;
    } else {
      size_t at = log.find(said);
      EXPECT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said once\n" << log;
    }
  }
}

// A stop while the runner is still being built (here: its first calibration, whose probe the
// model server never answers) ends the process at once, before anything reaches the coordinator.
TEST_F(RunnerProgramTest, StopDuringCalibrationEndsAtOnceWithoutRegistering) {
  fakes::FakeHttp ollama;
  fakes::ScriptedResponse tags;
  tags.content_type = "application/json";
  tags.body = R"({"models":[{"name":"qwen"}]})";
  ollama.on("GET", "/api/tags", tags);
  fakes::ScriptedResponse never;
  never.delay = std::chrono::minutes(10);  // cut short when the fake stops
  ollama.on("POST", "/api/generate", never);

  // A graphics card, so the model is measured by probing rather than taken from memory size.
  std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  WriteFile(bin + "/nvidia-smi", "#!/bin/sh\necho '24576, 24576'\n");
  std::filesystem::permissions(bin + "/nvidia-smi", std::filesystem::perms::owner_all);

  std::string cfg = dir_.file("runner.json");
  WriteFile(cfg, R"({"coordinator":")" + coord_.url() +
                     R"(","token":"t","name":"e2e","pollIntervalSec":1,)"
                     R"("updateCheckIntervalSec":-1,"endpoints":[{"provider":"ollama",)"
                     R"("baseURL":")" +
                     ollama.url() + R"(","model":"qwen"}]})");
  std::vector<std::string> env{"HOME=" + home_.path(), "PATH=" + bin + ":/usr/bin:/bin"};
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    size_t probes = ollama.count();
    auto p = Start({"--config", cfg}, env);
    ASSERT_TRUE(testing::WaitUntil([&] { return ollama.count() > probes; }, kPatience)) << Log();
    ASSERT_EQ(ollama.last().path, "/api/generate");
    p.Signal(sig);
    std::optional<int> status = p.Wait(kPatience);
    ASSERT_TRUE(status.has_value()) << "still running after the signal\n" << Log();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status << "\n" << Log();
    EXPECT_EQ(Log().find("ludra-runner starting"), std::string::npos) << Log();
  }
  EXPECT_EQ(coord_.count(), 0u);
}

// A model that makes a FIFO in its worktree and asks to read it: the read is refused at once
// instead of blocking the runner for ever, the model hears why, and a terminate signal while the
// runner waits for the model's next answer ends the program.
TEST(RunnerToolTest, FifoReadIsRefusedAndTerminateEndsTheRunner) {
  net::global_init();
  ludra::testing::GitSandbox git;
  testing::TempDir dir;

  fakes::FakeHttp coord;
  AnswerAsCoordinator(coord, R"({"id":"0123456789abcdef","brief":"Read the pipe","type":"execute",)"
                             R"("priority":2,"status":"claimed","project":"default"})");

  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  ollama.Reply(fakes::ModelReply::Calls({{"c1", "run", R"({"command":"bash -c 'mkfifo pipe'"})"}}));
  ollama.Reply(fakes::ModelReply::Calls({{"c2", "read_file", R"({"path":"pipe"})"}}));
  fakes::ScriptedResponse never;
  never.delay = std::chrono::minutes(10);  // cut short when the fake stops
  fakes::ModelReply waiting;
  waiting.raw = never;
  ollama.Reply(waiting);
  auto model_calls = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : ollama.requests()) {
      if (r.path != "/api/tags" && r.path != "/api/ps") bodies.push_back(r.body);
    }
    return bodies;
  };

  std::string cfg = dir.file("runner.json");
  WriteFile(cfg, R"({"coordinator":")" + coord.url() +
                     R"(","token":"t","name":"e2e","pollIntervalSec":1,)"
                     R"("updateCheckIntervalSec":-1,"endpoints":[{"provider":"ollama",)"
                     R"("baseURL":")" +
                     ollama.base_url() + R"(","model":"qwen","numCtx":4096}],)" +
                     R"("executor":{"repoDir":")" + git.repo() + R"("}})");
  testing::ChildProcess runner;
  ASSERT_TRUE(runner.Start(
      {kRunner, "--config", cfg},
      {.env = SandboxEnv(git), .log = dir.file("runner.log"), .out = dir.file("runner.log.out")}));
  auto log = [&] { return ReadWholeFile(dir.file("runner.log")); };

  EXPECT_TRUE(testing::WaitUntil([&] { return model_calls().size() >= 3; }, kPatience))
      << "the runner never asked the model again after read_file\n"
      << log();
  if (auto calls = model_calls(); calls.size() >= 3) {
    EXPECT_NE(calls[2].find("pipe is not a regular file or folder"), std::string::npos) << calls[2];
  }

  // Ends the program whether it waits for the model or (before the fix) sits in the FIFO's open.
  runner.Signal(SIGTERM);
  EXPECT_EQ(runner.WaitExit(kPatience), 0) << log();
}

TEST(RunnerRoundTripTest, TaskCreatedOverHttpIsClaimedCompletedAndCharged) {
  net::global_init();
  testing::TempDir dir, home;
  // Authentication is on, as deployed: the runner works with a runner's token, a user posts the
  // task and looks at the board, and the cost is read by an administrator.
  std::vector<std::string> secrets;
  auto coord = StartWithTokens(
      kCoordinator, dir.path(),
      {{"e2e-runner", "runner"}, {"e2e-user", "user"}, {"e2e-admin", "admin"}}, secrets);
  ASSERT_NE(coord, nullptr);
  const std::string &runner_token = secrets[0], &user_token = secrets[1], &admin_token = secrets[2];

  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  ollama.Reply(fakes::ModelReply::Text("hello from qwen", 1000000, 1000000));

  std::string cfg = dir.file("runner.json");
  WriteFile(cfg, R"({"coordinator":")" + coord->base_url() + R"(","token":")" + runner_token +
                     R"(","name":"e2e-runner","pollIntervalSec":1,)"
                     R"("updateCheckIntervalSec":-1,"endpoints":[{"provider":"ollama",)"
                     R"("baseURL":")" +
                     ollama.base_url() + R"(","model":"qwen","tier":2,"numCtx":4096}]})");
  testing::ChildProcess runner;
  ASSERT_TRUE(
      runner.Start({kRunner, "--config", cfg},
                   {.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"},
                    .log = dir.file("runner.log"),
                    .out = dir.file("runner.log.out")}));
  auto runner_log = [&] { return ReadWholeFile(dir.file("runner.log")); };

  net::HttpClient http(std::chrono::seconds(10));
  auto call = [&](std::string method, std::string path, std::string body = "",
                  const std::string& token = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = coord->base_url() + path;
    req.body = std::move(body);
    req.bearer(token.empty() ? user_token : token);
    auto resp = http.send(req);
    return resp ? *resp : net::ClientResponse{};
  };
  auto created = call("POST", "/tasks",
                      R"({"id":"","brief":"Say hello","type":"draft","priority":2,)"
                      R"("requiredCaps":[],"pipeline":"","status":"","assignedWorker":"",)"
                      R"("deps":[],"contextRefs":[],"resultRef":"","created":0,"updated":0,)"
                      R"("project":""})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = nlohmann::json::parse(created.body)["id"];

  nlohmann::json task;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto tasks = nlohmann::json::parse(call("GET", "/tasks").body, nullptr, false);
        for (auto& t : tasks) {
          if (t["id"] == id && t["status"] == "done") task = t;
        }
        return !task.is_null();
      },
      kPatience))
      << runner_log();
  EXPECT_EQ(task["resultRef"], "hello from qwen");
  size_t generates = 0;
  for (const auto& r : ollama.requests()) generates += r.path == "/api/generate";
  EXPECT_EQ(generates, 1u);

  // The ledger entry: no price on the endpoint, so the reference prices 3 and 15 are all avoided.
  nlohmann::json cost;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        cost = nlohmann::json::parse(call("GET", "/cost?since=0", "", admin_token).body, nullptr,
                                     false);
        return cost.is_object() && cost["frontierAvoided"] == 18;
      },
      kPatience))
      << cost.dump() << "\n"
      << runner_log();
  EXPECT_EQ(cost["frontierSpent"], 0);

  auto workers = nlohmann::json::parse(call("GET", "/workers").body);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["name"], "e2e-runner");

  runner.Signal(SIGINT);
  EXPECT_EQ(runner.WaitExit(kPatience), 0) << runner_log();
  EXPECT_NE(runner_log().find("task " + id + " done (1000000\u21921000000 tokens, model=qwen)"),
            std::string::npos)
      << runner_log();
}

// A runner killed while it works on a task leaves the task claimed; started again under the same
// name, it fails that task so its pipeline can move on.
TEST(RunnerRestartTest, TaskHeldByAKilledRunnerIsFailedWhenItStartsAgain) {
  net::global_init();
  testing::TempDir dir, home;
  // Authentication is on, as deployed: both runs of the runner use one runner's token, a user
  // posts the task and looks at the board.
  std::vector<std::string> secrets;
  auto coord = StartWithTokens(kCoordinator, dir.path(),
                               {{"e2e-runner", "runner"}, {"e2e-user", "user"}}, secrets);
  ASSERT_NE(coord, nullptr);
  const std::string &runner_token = secrets[0], &user_token = secrets[1];

  // The model holds the first runner's call until the test lets go of it.
  std::atomic<bool> asked{false}, let_go{false};
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  ollama.ReplyWith([&](const fakes::RecordedRequest&) {
    asked = true;
    (void)testing::WaitUntil([&] { return let_go.load(); }, std::chrono::minutes(5));
    return fakes::ModelReply::Text("too late");
  });
  struct LetGo {
    std::atomic<bool>& flag;
    ~LetGo() { flag = true; }
  } let_go_on_exit{let_go};  // before the model server goes, whatever the test's outcome

  std::string cfg = dir.file("runner.json");
  WriteFile(cfg, R"({"coordinator":")" + coord->base_url() + R"(","token":")" + runner_token +
                     R"(","name":"e2e-restart","pollIntervalSec":1,)"
                     R"("updateCheckIntervalSec":-1,"endpoints":[{"provider":"ollama",)"
                     R"("baseURL":")" +
                     ollama.base_url() + R"(","model":"qwen","tier":2,"numCtx":4096}]})");
  auto start_runner = [&](testing::ChildProcess& p, const std::string& log) {
    return p.Start({kRunner, "--config", cfg},
                   {.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"},
                    .log = dir.file(log),
                    .out = dir.file(log + ".out")});
  };

  net::HttpClient http(std::chrono::seconds(10));
  auto call = [&](std::string method, std::string path, std::string body = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = coord->base_url() + path;
    req.body = std::move(body);
    req.bearer(user_token);
    auto resp = http.send(req);
    return resp ? *resp : net::ClientResponse{};
  };
  // A look now and then: the coordinator limits the rate of requests.
  auto task_of = [&](const std::string& id) {
    auto tasks = nlohmann::json::parse(call("GET", "/tasks").body, nullptr, false);
    if (!tasks.is_array()) return nlohmann::json();
    for (auto& t : tasks) {
      if (t["id"] == id) return t;
    }
    return nlohmann::json();
  };

  testing::ChildProcess first;
  ASSERT_TRUE(start_runner(first, "first.log"));
  auto created = call("POST", "/tasks",
                      R"({"id":"","brief":"Say hello","type":"draft","priority":2,)"
                      R"("requiredCaps":[],"pipeline":"","status":"","assignedWorker":"",)"
                      R"("deps":[],"contextRefs":[],"resultRef":"","created":0,"updated":0,)"
                      R"("project":""})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = nlohmann::json::parse(created.body)["id"];
  ASSERT_TRUE(testing::WaitUntil([&] { return asked.load(); }, kPatience))
      << ReadWholeFile(dir.file("first.log"));
  first.Signal(SIGKILL);
  first.WaitExit(kPatience);
  EXPECT_EQ(task_of(id)["status"], "claimed");

  testing::ChildProcess second;
  ASSERT_TRUE(start_runner(second, "second.log"));
  nlohmann::json task;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        task = task_of(id);
        return task.is_object() && task["status"] == "failed";
      },
      kPatience, std::chrono::milliseconds(200)))
      << task.dump() << "\n"
      << ReadWholeFile(dir.file("second.log"));
  EXPECT_EQ(task["resultRef"], "runner restarted while working on it");
  let_go = true;
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(kPatience), 0) << ReadWholeFile(dir.file("second.log"));
  EXPECT_NE(ReadWholeFile(dir.file("second.log"))
                .find("task " + id + " failed: runner restarted while working on it"),
            std::string::npos);
}

}  // namespace
}  // namespace ludra::e2e
