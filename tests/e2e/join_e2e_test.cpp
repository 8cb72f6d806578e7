// Bringing a machine into the fleet of a coordinator with authentication on, through the real
// programs: the operator runs `ludra init` with the bootstrap admin token, another machine runs
// `ludra runner join` with the join token init printed, and `ludra-runner` started on the file
// join wrote registers its worker and claims a task. Running init again replaces the join token.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "e2e/ludra_client.h"
#include "fakes/fake_models.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

using nlohmann::json;

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kRunner = LUDRA_RUNNER_BIN;
const std::string kLudra = LUDRA_CLI_BIN;

// The bound only keeps a broken program from hanging the test; each look asks the programs again.
constexpr std::chrono::seconds kPatience{60};
constexpr std::chrono::milliseconds kPoll{50};

class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    for (const char* home : {"operator-home", "runner-home"}) {
      std::filesystem::create_directories(dir_.file(home));
    }
    coord_ = CoordinatorProcess::Start(kCoordinator, {"-db", dir_.file("ludra.db"), "-auth"},
                                       dir_.file("coordinator.log"));
    ASSERT_NE(coord_, nullptr) << ReadWholeFile(dir_.file("coordinator.log"));
    admin_ = BootstrapSecret(coord_->Log());
    ASSERT_FALSE(admin_.empty()) << coord_->Log();
    ollama_.SetInstalled({"qwen"});
  }

  void TearDown() override { coord_.reset(); }

  // The real client on a machine of its own (a home folder each).
  Ran Ludra(std::vector<std::string> args, const std::string& home,
            const std::string& coordinator = "", const std::string& token = "") {
    return RunLudra(kLudra, std::move(args), dir_.file(home), coordinator, token);
  }

  // `ludra init` on the operator's machine with token; the join token it printed, "" on failure.
  std::string Init(const std::string& token, Ran* ran = nullptr) {
    Ran r =
        Ludra({"init", "--ollama", ollama_.base_url()}, "operator-home", coord_->base_url(), token);
    if (ran != nullptr) *ran = r;
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    const std::string mark = " --token ";
    size_t at = r.out.rfind(mark);
    if (r.status != 0 || at == std::string::npos) return "";
    at += mark.size();
    return r.out.substr(at, r.out.find(' ', at) - at);
  }

  net::ClientResponse Call(const std::string& method, const std::string& path,
                           const std::string& token, const std::string& body = "") {
    return coord_->Call(http_, method, path, token, body);
  }
  json GetJSON(const std::string& path) {
    auto resp = Call("GET", path, admin_);
    EXPECT_EQ(resp.status, 200) << path << ": " << resp.body;
    return json::parse(resp.body, nullptr, false);
  }
  // The ids of the join tokens that still open the coordinator.
  std::vector<std::string> LiveJoinTokens() {
    std::vector<std::string> ids;
    for (const json& t : GetJSON("/tokens")) {
      if (t["name"] == "runner join" && !t["revoked"].get<bool>()) {
        EXPECT_EQ(t["role"], "runner");
        ids.push_back(t["id"]);
      }
    }
    return ids;
  }

  testing::TempDir dir_{"ludra-join"};  // first: it goes after the programs writing into it
  fakes::FakeModelServer ollama_{fakes::ModelApi::ollama};
  net::HttpClient http_{std::chrono::seconds(10)};
  std::unique_ptr<CoordinatorProcess> coord_;
  std::string admin_;
};

TEST_F(JoinTest, InitJoinAndTheJoinedRunnerClaimsATask) {
  ollama_.Reply(fakes::ModelReply::Text("hello from qwen", 10, 5));
  Ran init;
  const std::string join = Init(admin_, &init);
  ASSERT_TRUE(join.starts_with("ldr_")) << init.out;  // one the coordinator issued
  EXPECT_NE(init.out.find("registered ollama/qwen (id "), std::string::npos) << init.out;

  // The other machine knows only the coordinator's address and the join token.
  Ran joined = Ludra({"runner", "join", coord_->base_url(), "--token", join, "--name", "lab-2",
                      "--ollama", ollama_.base_url()},
                     "runner-home");
  ASSERT_EQ(joined.status, 0) << joined.err << joined.out;
  const std::string config = dir_.file("runner-home") + "/.ludra/runner.json";
  EXPECT_NE(joined.out.find("wrote runner config to " + config + " (1 endpoints)\n"),
            std::string::npos)
      << joined.out;
  json written = json::parse(ReadWholeFile(config), nullptr, false);
  ASSERT_TRUE(written.is_object()) << ReadWholeFile(config);
  EXPECT_EQ(written["coordinator"], coord_->base_url());
  EXPECT_EQ(written["token"], join);
  EXPECT_EQ(written["capabilities"], json::array({"can-code"}));

  testing::ChildProcess runner;
  ASSERT_TRUE(runner.Start(
      {kRunner, "--config", config},
      {.env = std::vector<std::string>{"HOME=" + dir_.file("runner-home"), "PATH=/usr/bin:/bin"},
       .log = dir_.file("runner.log")}));
  auto runner_log = [&] { return ReadWholeFile(dir_.file("runner.log")); };

  json worker;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const json& w : GetJSON("/workers")) {
          if (w["name"] == "lab-2") worker = w;
        }
        return worker.is_object();
      },
      kPatience, kPoll))
      << runner_log() << coord_->Log();

  auto created = Call("POST", "/tasks", admin_, R"({"brief":"Say hello","type":"draft"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["id"];
  json task;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const json& t : GetJSON("/tasks")) {
          if (t["id"] == id && t["status"] == "done") task = t;
        }
        return task.is_object();
      },
      kPatience, kPoll))
      << runner_log() << coord_->Log();
  EXPECT_EQ(task["assignedWorker"], worker["id"]);
  EXPECT_EQ(task["resultRef"], "hello from qwen");
}

TEST_F(JoinTest, InitAgainReplacesTheJoinToken) {
  const std::string first = Init(admin_);
  ASSERT_FALSE(first.empty());
  const std::vector<std::string> first_ids = LiveJoinTokens();
  ASSERT_EQ(first_ids.size(), 1u);
  EXPECT_EQ(Call("GET", "/enroll", first).status, 200);

  Ran again;
  const std::string second = Init(admin_, &again);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_NE(again.out.find("revoked earlier join token " + first_ids[0] +
                           "; machines that joined with it must join again\n"),
            std::string::npos)
      << again.out;
  const std::vector<std::string> second_ids = LiveJoinTokens();
  ASSERT_EQ(second_ids.size(), 1u);
  EXPECT_NE(second_ids[0], first_ids[0]);
  EXPECT_EQ(Call("GET", "/enroll", first).status, 401);
  EXPECT_EQ(Call("GET", "/enroll", second).status, 200);
  // The join token only reads the profile; changing it stays with administrators.
  EXPECT_EQ(Call("PUT", "/enroll", second, "{}").status, 403);

  // An init whose token may not make tokens fails before it makes or revokes any.
  auto user = Call("POST", "/tokens", admin_, R"({"name":"pat","role":"user","project":""})");
  ASSERT_EQ(user.status, 200) << user.body;
  Ran refused = Ludra({"init", "--ollama", ollama_.base_url()}, "operator-home", coord_->base_url(),
                      json::parse(user.body)["secret"].get<std::string>());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ludra init: list join tokens: GET /tokens: unexpected status 403\n");
  EXPECT_EQ(LiveJoinTokens(), second_ids);
}

}  // namespace
}  // namespace ludra::e2e
