// The personal board as the installable web app: Debian's headless Chromium, with its service
// worker on as a visitor's browser has it, loads "/app" from a real coordinator with
// authentication, finds the manifest and the service worker with no installability or console
// errors, signs in, takes and finishes tasks with the page's buttons, visits other pages and logs
// out, each time seeing the coordinator's current answer rather than a page kept by the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "browser/browser_support.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace ludra::browser {
namespace {

using nlohmann::json;

TEST(AppPageBrowserTest, InstalledBoardFollowsSignInActionsAndLogOut) {
  std::string missing;
  const std::string node = FindNode(missing);
  if (node.empty()) GTEST_SKIP() << missing;
  testing::TempDir dir;
  AuthCoordinator started = StartAuthCoordinator(dir.path());
  ASSERT_NE(started.process, nullptr);
  const auto& coord = started.process;
  const std::string& admin = started.bootstrap;
  ASSERT_FALSE(admin.empty()) << coord->Log();
  net::HttpClient client(std::chrono::seconds(10));
  // A plain user: the page's "Done" completes what the person took.
  auto resp = coord->Call(client, "POST", "/accounts", admin,
                          R"({"username":"pat","password":"pat-password","role":"user"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  for (std::string brief : {"fix the login form", "write the release notes"}) {
    resp = coord->Call(client, "POST", "/tasks", admin, R"({"brief":")" + brief + R"("})");
    ASSERT_LT(resp.status, 300) << resp.body;
  }
  resp = coord->Call(client, "POST", "/messages", admin,
                     R"({"sender":"lead","recipient":"pat","body":"pat: your review is due"})");
  ASSERT_EQ(resp.status, 200) << resp.body;

  json page = RunScript(node, "app_page.mjs",
                        {coord->base_url(), "pat", "pat-password", dir.path() + "/profile"});
  ASSERT_TRUE(page.is_object());

  const std::string title = "LudraVarn \u2014 my work";
  const std::string named = title + " · patLog out";
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["title"], title);
  EXPECT_EQ(page["manifest"], "/manifest.webmanifest");
  EXPECT_EQ(page["serviceWorker"], coord->base_url() + "/sw.js");
  EXPECT_EQ(page["viewport"], "width=device-width, initial-scale=1");
  EXPECT_EQ(page["installabilityErrors"], json::array());
  EXPECT_EQ(page["headings"], json::array({title, "Sign in"}));

  // Every reload after an action shows the coordinator's answer to it.
  auto board = [&](int mine, int queued) {
    return json::array({named, "My tasks (" + std::to_string(mine) + ")",
                        "Up for grabs (" + std::to_string(queued) + ")", "Messages (1, 1 new)",
                        "Post an update"});
  };
  EXPECT_EQ(page["signedIn"], board(0, 2));
  EXPECT_EQ(page["afterTake"], board(1, 1));
  EXPECT_EQ(page["afterDone"], board(0, 1));
  const std::string signed_in = page["signedInText"];
  EXPECT_NE(signed_in.find("write the release notes"), std::string::npos) << signed_in;
  EXPECT_NE(signed_in.find("pat: your review is due"), std::string::npos) << signed_in;

  // Other pages are the coordinator's own, not the app.
  EXPECT_EQ(page["statusPage"]["status"], 200);
  EXPECT_EQ(page["statusPage"]["title"], "LudraVarn \u2014 status");
  EXPECT_EQ(page["healthz"]["status"], 200);
  const std::string health = page["healthz"]["text"];
  EXPECT_NE(health.find(R"("ok":true)"), std::string::npos) << health;

  // After logging out nothing of pat's is left on screen, and the status page needs a session.
  EXPECT_EQ(page["loggedOut"], json::array({title, "Sign in"}));
  const std::string logged_out = page["loggedOutText"];
  for (std::string_view gone : {"write the release notes", "pat: your review is due", "pat"}) {
    EXPECT_EQ(logged_out.find(gone), std::string::npos) << gone << " in\n" << logged_out;
  }
  EXPECT_EQ(page["statusLoggedOut"]["status"], 401);

  // Offline, the app page kept at install: signed out, whoever used the browser before.
  EXPECT_EQ(page["offline"]["status"], 200);
  EXPECT_EQ(page["offlineHeadings"], json::array({title, "Sign in"}));

  EXPECT_EQ(page["consoleErrors"], json::array());
  EXPECT_EQ(page["dialogs"], json::array());
}

}  // namespace
}  // namespace ludra::browser
