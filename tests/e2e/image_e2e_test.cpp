// An image task end to end: the real coordinator, the real ludra-runner with an image section and
// a recording fake ComfyUI. The runner offers the server's checkpoints, claims the task, queues
// the graph, stores the image on the coordinator and completes the task with the image line.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "fakes/fake_comfy.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

const std::string kRunner = LUDRA_RUNNER_BIN;
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
constexpr std::chrono::seconds kPatience{60};

TEST(ImageRoundTripTest, ImageTaskIsGeneratedStoredAndCompleted) {
  net::global_init();
  testing::TempDir dir, home;
  // Authentication is on, as deployed: the runner works with a runner's token, a user asks for
  // the image and fetches it.
  std::vector<std::string> secrets;
  auto coord = StartWithTokens(kCoordinator, dir.path(),
                               {{"image-runner", "runner"}, {"image-user", "user"}}, secrets, {},
                               {"-rate-limit", "0"});
  ASSERT_NE(coord, nullptr);
  fakes::FakeComfy comfy;
  comfy.SetCheckpoints({"Flux1-Schnell_FP8.safetensors"});
  comfy.SetImage("ludra_00001_.png", "\x89PNG image bytes");

  // An endpoint that is never asked (no local model server to wait for), and the image section.
  nlohmann::json cfg = {
      {"coordinator", coord->base_url()},
      {"token", secrets[0]},
      {"name", "image-box"},
      {"pollIntervalSec", 1},
      {"updateCheckIntervalSec", -1},
      {"autoDetectModels", false},
      {"endpoints",
       {{{"provider", "openai"}, {"baseURL", "http://127.0.0.1:9"}, {"model", "unused"}}}},
      {"sd", {{"endpoint", comfy.base_url()}, {"defaultModel", "Flux1-Schnell_FP8.safetensors"}}}};
  std::ofstream(dir.file("runner.json")) << cfg.dump();
  testing::ChildProcess runner;
  ASSERT_TRUE(
      runner.Start({kRunner, "--config", dir.file("runner.json")},
                   {.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"},
                    .log = dir.file("runner.log")}));
  auto runner_log = [&] { return ReadWholeFile(dir.file("runner.log")); };

  net::HttpClient http(std::chrono::seconds(10));
  auto call = [&](std::string method, std::string path, std::string body = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = coord->base_url() + path;
    req.body = std::move(body);
    req.bearer(secrets[1]);
    if (!req.body.empty()) req.headers.set("Content-Type", "application/json");
    auto resp = http.send(req);
    return resp ? *resp : net::ClientResponse{};
  };

  // The task requires the checkpoint's word, so only a runner that offers it can take it.
  nlohmann::json task = {{"id", ""},
                         {"brief", "a lighthouse at dusk"},
                         {"type", "image"},
                         {"priority", 2},
                         {"requiredCaps", {"image-model:flux1-schnell-fp8-safetensors"}},
                         {"pipeline", ""},
                         {"status", ""},
                         {"assignedWorker", ""},
                         {"deps", nlohmann::json::array()},
                         {"contextRefs", {R"({"width":512,"height":256,"seed":7})"}},
                         {"resultRef", ""},
                         {"created", 0},
                         {"updated", 0},
                         {"project", ""}};
  auto created = call("POST", "/tasks", task.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = nlohmann::json::parse(created.body)["id"];

  nlohmann::json done;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto tasks = nlohmann::json::parse(call("GET", "/tasks").body, nullptr, false);
        if (!tasks.is_array()) return false;
        for (auto& t : tasks) {
          if (t["id"] == id && (t["status"] == "done" || t["status"] == "failed")) done = t;
        }
        return !done.is_null();
      },
      kPatience, std::chrono::milliseconds(200)))
      << runner_log();
  ASSERT_EQ(done["status"], "done") << done.dump() << runner_log();

  auto files = nlohmann::json::parse(call("GET", "/tasks/" + id + "/files").body);
  ASSERT_EQ(files.size(), 1u) << files.dump();
  const std::string file_id = files[0]["id"];
  EXPECT_EQ(files[0]["name"], "ludra_00001_.png");
  EXPECT_EQ(files[0]["kind"], "output");
  EXPECT_EQ(call("GET", "/files/" + file_id).body, "\x89PNG image bytes");
  EXPECT_EQ(done["resultRef"], "image=ludra_00001_.png file=" + file_id +
                                   " (512x256 steps=4 seed=7 model=Flux1-Schnell_FP8.safetensors)");

  ASSERT_EQ(comfy.Queued().size(), 1u);
  auto graph = nlohmann::json::parse(comfy.Queued()[0])["prompt"];
  EXPECT_EQ(graph["6"]["inputs"]["text"], "a lighthouse at dusk");
  EXPECT_EQ(graph["5"]["inputs"]["width"], 512);

  auto workers = nlohmann::json::parse(call("GET", "/workers").body);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["capabilities"],
            nlohmann::json::parse(R"(["image-gen","image-model:flux1-schnell-fp8-safetensors"])"));

  runner.Signal(SIGTERM);
  EXPECT_EQ(runner.WaitExit(kPatience), 0) << runner_log();
}

}  // namespace
}  // namespace ludra::e2e
