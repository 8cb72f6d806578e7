// The real ludra-runner program: its command line, environment and signals against a recording
// fake coordinator, and a whole task round trip with the real coordinator and a fake Ollama.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/coordinator_process.h"
#include "fakes/fake_http.h"
#include "fakes/fake_models.h"
#include "net/http_client.h"
#include "version/version.h"

extern char** environ;

namespace ludra::e2e {
namespace {

const std::string kRunner = LUDRA_RUNNER_BIN;
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;

class Folder {
 public:
  Folder() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "ludra-runner-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool WaitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// One ludra-runner process with an environment of our choosing; its output goes to a file.
class RunnerProcess {
 public:
  RunnerProcess(std::vector<std::string> args, std::vector<std::string> env, std::string log)
      : log_(std::move(log)) {
    std::vector<std::string> argv{kRunner};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (log_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (::posix_spawn(&pid_, kRunner.c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  ~RunnerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process ends within 30 s; -1 after a signal or a time-out.
  int Wait() {
    std::optional<int> status = WaitRaw();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // The wait status once the process ends within 30 s; nothing after a time-out.
  std::optional<int> WaitRaw() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string Log() const { return ReadWholeFile(log_); }
  std::string Out() const { return ReadWholeFile(log_ + ".out"); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

class RunnerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    coord_.otherwise([](const fakes::RecordedRequest& r) {
      fakes::ScriptedResponse s;
      s.content_type = "application/json";
      if (r.path == "/workers/register") {
        s.body = R"({"id":"w-1"})";
      } else if (r.path == "/endpoints") {
        s.body = R"({"id":"e-1"})";
      } else {
        s.status = 204;
      }
      return s;
    });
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

  std::unique_ptr<RunnerProcess> Start(std::vector<std::string> args,
                                       std::vector<std::string> env) {
    return std::make_unique<RunnerProcess>(std::move(args), std::move(env),
                                           dir_.file("runner.log"));
  }

  Folder home_, dir_;
  fakes::FakeHttp coord_;
};

TEST_F(RunnerProgramTest, VersionHelpAndOptionErrors) {
  auto v = Start({"version"}, Env());
  EXPECT_EQ(v->Wait(), 0);
  EXPECT_EQ(v->Out(), version::Line() + "\n");

  auto h = Start({"-h"}, Env());
  EXPECT_EQ(h->Wait(), 0);
  EXPECT_NE(h->Log().find("-config string\n    \tpath to the runner config JSON (required)"),
            std::string::npos)
      << h->Log();

  auto bad = Start({"--bogus"}, Env());
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_TRUE(bad->Log().starts_with("flag provided but not defined: -bogus\n")) << bad->Log();

  auto missing = Start({}, Env());
  EXPECT_EQ(missing->Wait(), 1);
  EXPECT_TRUE(missing->Log().ends_with(" --config is required\n")) << missing->Log();

  auto unreadable = Start({"--config", dir_.file("absent.json")}, Env());
  EXPECT_EQ(unreadable->Wait(), 1);
  EXPECT_NE(unreadable->Log().find(" load config: open config \"" + dir_.file("absent.json")),
            std::string::npos)
      << unreadable->Log();
}

TEST_F(RunnerProgramTest, BoundToAnotherHostEndsWithStatusOne) {
  auto p = Start({"-config", Config(coord_.url(), R"(,"host":"not-this-machine-e2e")")}, Env());
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Log().find(" runner: runner is bound to host \"not-this-machine-e2e\""),
            std::string::npos)
      << p->Log();
  EXPECT_EQ(coord_.count(), 0u);
}

TEST_F(RunnerProgramTest, OverridesAndTerminate) {
  struct Case {
    std::vector<std::string> env;
    std::string token;
  } cases[] = {
      {{}, "file-token"},
      {{"TORVIK_TOKEN=legacy"}, "legacy"},
      {{"LUDRA_TOKEN=", "TORVIK_TOKEN=legacy"}, "legacy"},
      {{"LUDRA_TOKEN=fresh", "TORVIK_TOKEN=legacy"}, "fresh"},
  };
  for (const auto& c : cases) {
    size_t before = coord_.count();
    // The file names a dead address; the option's address is the one used.
    auto p = Start({"--config=" + Config("http://127.0.0.1:1"), "--coordinator", coord_.url()},
                   Env(c.env));
    ASSERT_TRUE(WaitFor([&] { return coord_.count() > before; })) << p->Log();
    auto reqs = coord_.requests();
    EXPECT_EQ(reqs[before].path, "/workers/register");
    EXPECT_EQ(reqs[before].header("Authorization"), "Bearer " + c.token);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Log();
    std::string log = p->Log();
    EXPECT_NE(log.find(" ludra-runner starting: coordinator=" + coord_.url() + " name=e2e\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("runner: "), std::string::npos) << log;
    EXPECT_EQ(log.find(c.token), std::string::npos) << "the token is never logged";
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
    ASSERT_TRUE(WaitFor([&] { return ollama.count() > probes; })) << p->Log();
    ASSERT_EQ(ollama.last().path, "/api/generate");
    p->Signal(sig);
    std::optional<int> status = p->WaitRaw();
    ASSERT_TRUE(status.has_value()) << "still running after the signal\n" << p->Log();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status << "\n" << p->Log();
    EXPECT_EQ(p->Log().find("ludra-runner starting"), std::string::npos) << p->Log();
  }
  EXPECT_EQ(coord_.count(), 0u);
}

TEST(RunnerRoundTripTest, TaskCreatedOverHttpIsClaimedCompletedAndCharged) {
  net::global_init();
  Folder dir, home;
  auto coord = CoordinatorProcess::Start(kCoordinator, {"-db", dir.file("ludra.db")},
                                         dir.file("coordinator.log"));
  ASSERT_NE(coord, nullptr) << ReadWholeFile(dir.file("coordinator.log"));

  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  ollama.Reply(fakes::ModelReply::Text("hello from qwen", 1000000, 1000000));

  std::string cfg = dir.file("runner.json");
  WriteFile(cfg, R"({"coordinator":")" + coord->base_url() +
                     R"(","token":"","name":"e2e-runner","pollIntervalSec":1,)"
                     R"("updateCheckIntervalSec":-1,"endpoints":[{"provider":"ollama",)"
                     R"("baseURL":")" +
                     ollama.base_url() + R"(","model":"qwen","tier":2,"numCtx":4096}]})");
  RunnerProcess runner({"--config", cfg}, {"HOME=" + home.path(), "PATH=/usr/bin:/bin"},
                       dir.file("runner.log"));

  net::HttpClient http(std::chrono::seconds(10));
  auto call = [&](std::string method, std::string path, std::string body = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = coord->base_url() + path;
    req.body = std::move(body);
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
  ASSERT_TRUE(WaitFor([&] {
    auto tasks = nlohmann::json::parse(call("GET", "/tasks").body, nullptr, false);
    for (auto& t : tasks) {
      if (t["id"] == id && t["status"] == "done") task = t;
    }
    return !task.is_null();
  })) << runner.Log();
  EXPECT_EQ(task["resultRef"], "hello from qwen");
  size_t generates = 0;
  for (const auto& r : ollama.requests()) generates += r.path == "/api/generate";
  EXPECT_EQ(generates, 1u);

  // The ledger entry: no price on the endpoint, so the reference prices 3 and 15 are all avoided.
  nlohmann::json cost;
  ASSERT_TRUE(WaitFor([&] {
    cost = nlohmann::json::parse(call("GET", "/cost?since=0").body, nullptr, false);
    return cost.is_object() && cost["frontierAvoided"] == 18;
  })) << cost.dump()
      << "\n"
      << runner.Log();
  EXPECT_EQ(cost["frontierSpent"], 0);

  auto workers = nlohmann::json::parse(call("GET", "/workers").body);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["name"], "e2e-runner");

  runner.Signal(SIGINT);
  EXPECT_EQ(runner.Wait(), 0) << runner.Log();
  EXPECT_NE(runner.Log().find("task " + id + " done (1000000\u21921000000 tokens, model=qwen)"),
            std::string::npos)
      << runner.Log();
}

}  // namespace
}  // namespace ludra::e2e
