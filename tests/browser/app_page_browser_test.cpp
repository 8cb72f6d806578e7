// The personal board as the installable web app: Debian's headless Chromium loads "/app" from a
// real coordinator with authentication, finds the manifest and the service worker with no
// installability or console errors, signs in through the page and takes a task with its button.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace ludra::browser {
namespace {

using nlohmann::json;

TEST(AppPageBrowserTest, InstallableBoardSignsInAndTakesATask) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
  auto node = proc::look_path("node");
  if (!node) GTEST_SKIP() << "Node.js is not installed; scripts/install-deps adds it";
  const std::string scripts = LUDRA_BROWSER_DIR;
  ASSERT_TRUE(std::filesystem::exists(scripts + "/node_modules/playwright-core"));

  net::global_init();
  testing::TempDir dir;
  auto coord = e2e::CoordinatorProcess::Start(LUDRA_COORDINATOR_BIN,
                                              {"-db", dir.path() + "/ludra.db", "-auth"},
                                              dir.path() + "/coordinator.log");
  ASSERT_NE(coord, nullptr);
  std::smatch m;
  std::string log = coord->Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(secret=([a-z]{3}_[0-9a-f]{64}))")));
  std::string admin = m[1].str();
  net::HttpClient client(std::chrono::seconds(10));
  auto resp = coord->Call(client, "POST", "/accounts", admin,
                          R"({"username":"pat","password":"pat-password","role":"user"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  resp = coord->Call(client, "POST", "/tasks", admin, R"({"brief":"fix the login form"})");
  ASSERT_LT(resp.status, 300) << resp.body;

  proc::Options opts;
  opts.timeout = std::chrono::seconds(90);
  opts.merge_stderr = false;
  auto run = proc::run({*node, scripts + "/app_page.mjs", coord->base_url(), "pat", "pat-password",
                        dir.path() + "/profile"},
                       opts);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->success()) << run->status_text() << "\n" << run->errors << run->output;
  json page = json::parse(run->output, nullptr, false);
  ASSERT_TRUE(page.is_object()) << run->output;

  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["title"], "LudraVarn \u2014 my work");
  EXPECT_EQ(page["manifest"], "/manifest.webmanifest");
  EXPECT_EQ(page["serviceWorker"], coord->base_url() + "/sw.js");
  EXPECT_EQ(page["viewport"], "width=device-width, initial-scale=1");
  EXPECT_EQ(page["installabilityErrors"], json::array());
  EXPECT_EQ(page["headings"], json::array({"LudraVarn \u2014 my work", "Sign in"}));
  EXPECT_EQ(page["signedIn"], json::array({"LudraVarn \u2014 my work · patLog out", "My tasks (0)",
                                           "Up for grabs (1)", "Messages (0)", "Post an update"}));
  EXPECT_EQ(page["afterTake"], json::array({"LudraVarn \u2014 my work · patLog out", "My tasks (1)",
                                            "Up for grabs (0)", "Messages (0)", "Post an update"}));
  EXPECT_EQ(page["consoleErrors"], json::array());
  EXPECT_EQ(page["dialogs"], json::array());
}

}  // namespace
}  // namespace ludra::browser
