// A page on another port of the same host shows images whose addresses claim tasks, while an
// administrator is signed in, in Debian's headless Chromium: the browser sends its session cookie
// with every image, and nothing is claimed. The worker's own token still claims the task.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "browser/browser_support.h"

namespace ludra::browser {
namespace {

using nlohmann::json;

using NextClaimBrowserTest = SignUpCoordinatorTest;

TEST_F(NextClaimBrowserTest, AnotherPortsImagesClaimNothingForASignedInAdministrator) {
  auto resp =
      Call("POST", "/accounts", R"({"username":"root","password":"root-password","role":"admin"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  resp = Call("POST", "/workers/register", R"({"name":"gpu-box"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  const std::string worker = json::parse(resp.body).value("id", "");
  ASSERT_FALSE(worker.empty()) << resp.body;
  for (int i = 0; i < 5; ++i) {
    resp = Call("POST", "/tasks", json{{"brief", "task " + std::to_string(i)}}.dump());
    ASSERT_LT(resp.status, 300) << resp.body;
  }

  json page = RunScript(node(), "next_claim.mjs",
                        {coord().base_url(), "root", "root-password", worker, profile_dir()});
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["signedIn"], 200) << page;
  // Every image was sent to the coordinator, the administrator's cookie with it (the same site).
  EXPECT_EQ(page["sent"], 5) << page;

  json tasks = json::parse(Call("GET", "/tasks").body);
  ASSERT_EQ(tasks.size(), 5u) << tasks;
  for (const json& t : tasks) {
    EXPECT_EQ(t.value("status", ""), "queued") << t;
    EXPECT_EQ(t.value("assignedWorker", ""), "") << t;
  }
  // The worker's token claims as ever.
  resp = Call("GET", "/next?worker=" + worker);
  EXPECT_EQ(resp.status, 200) << resp.body;
}

}  // namespace
}  // namespace ludra::browser
