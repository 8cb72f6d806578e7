// The worker app's control page in a real browser: Debian's headless Chromium, driven by
// playwright-core, clicks "Start contributing" on a running ludra-work; the app registers with
// the real coordinator and the reloaded page offers "Stop contributing". A second app whose
// runner cannot be built answers the click with an alert and stays paused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser/browser_support.h"
#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::browser {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kWork = LUDRA_WORK_BIN;

using testing::TempDir;

// Runs ludra-work on a free port with the given configuration until the object goes.
struct App {
  App(const TempDir& dir, const std::string& name, const std::string& config) {
    fs::create_directories(dir.path() + "/" + name + "/.ludra");
    std::ofstream(dir.path() + "/" + name + "/.ludra/work.json") << config;
    log = dir.path() + "/" + name + ".log";
    net::HttpClient hc(std::chrono::seconds(2));
    port = e2e::StartOnFreePort(
        [&](int free) {
          port = free;
          EXPECT_TRUE(
              child.Start({kWork, "--no-browser", "--contribute=false", "--addr",
                           "127.0.0.1:" + std::to_string(free)},
                          {.env = std::vector<std::string>{"HOME=" + dir.path() + "/" + name,
                                                           "PATH=/usr/bin:/bin"},
                           .log = log}));
        },
        [&] {
          net::ClientRequest req;
          req.url = url();
          auto r = hc.send(req);
          return r && r->status == 200;
        },
        [&] { return child.Wait(std::chrono::milliseconds(0)).has_value(); },
        [&] {
          return e2e::ReadWholeFile(log).find("address already in use") != std::string::npos;
        });
    EXPECT_NE(port, 0) << e2e::ReadWholeFile(log);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  testing::ChildProcess child;
  int port = 0;
  std::string log;
};

TEST(WorkPageBrowserTest, ChromiumStartsContributingWithOneClick) {
  std::string missing;
  const std::string node = FindNode(missing);
  if (node.empty()) GTEST_SKIP() << missing;

  net::global_init();
  TempDir dir;
  // Authentication is on, as deployed: the apps contribute with a runner's token, and a user
  // looks at the workers.
  std::vector<std::string> secrets;
  auto coord = e2e::StartWithTokens(kCoordinator, dir.path(),
                                    {{"desk-runner", "runner"}, {"desk-user", "user"}}, secrets);
  ASSERT_NE(coord, nullptr);
  const std::string &runner_token = secrets[0], &user_token = secrets[1];

  // A render-only runner: it needs no model server, and its host is never reached.
  App app(dir, "desk",
          R"({"coordinator":")" + coord->base_url() + R"(","token":")" + runner_token +
              R"(","name":"desk","capabilities":["gpu"],"pollIntervalSec":1,)"
              R"("render":{"sshHost":"render.invalid"}})");
  json seen = RunScript(node, "work_page.mjs", {app.url(), dir.path() + "/profile"});
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["before"]["title"], "LudraVarn Work");
  EXPECT_EQ(seen["before"]["button"], "Start contributing");
  EXPECT_EQ(seen["before"]["rows"][2], json::parse(R"(["Contributing compute","○ paused"])"));
  EXPECT_EQ(seen["before"]["background"], "rgb(30, 30, 30)");
  EXPECT_TRUE(seen["reloaded"].get<bool>()) << seen.dump();
  EXPECT_EQ(seen["after"]["button"], "Stop contributing") << seen.dump();
  EXPECT_EQ(seen["after"]["rows"][2],
            json::parse(R"(["Contributing compute","● yes — running as a runner"])"));
  EXPECT_TRUE(seen["dialogs"].empty()) << seen.dump();
  net::HttpClient hc(std::chrono::seconds(10));
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto workers =
            json::parse(coord->Call(hc, "GET", "/workers", user_token).body, nullptr, false);
        return workers.is_array() && workers.size() == 1 && workers[0]["name"] == "desk";
      },
      std::chrono::seconds(30)))
      << e2e::ReadWholeFile(app.log);

  // No endpoints and no render section: the click is answered with the runner's refusal.
  App bare(dir, "bare",
           R"({"coordinator":")" + coord->base_url() + R"(","token":")" + runner_token +
               R"(","name":"bare"})");
  json refused = RunScript(node, "work_page.mjs", {bare.url(), dir.path() + "/profile2"});
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused["dialogs"],
            json::parse(R"(["Failed: 400 create runner: runner has no endpoints and no render )"
                        R"(target: nothing to do"])"))
      << refused.dump();
  EXPECT_EQ(refused["after"]["button"], "Start contributing");
}

}  // namespace
}  // namespace ludra::browser
