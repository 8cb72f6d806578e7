// The personal board in Debian's headless Chromium against a real coordinator with
// authentication and sign-up: a person who signed up takes a task and finishes it with the page's
// buttons; a page on another port of the same host, opened while an administrator is signed in,
// sends forged posts that change nothing; the administrator's own buttons still work.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "browser/browser_support.h"

namespace ludra::browser {
namespace {

using nlohmann::json;

using BoardActionsBrowserTest = SignUpCoordinatorTest;

TEST_F(BoardActionsBrowserTest, APersonFinishesTheirTaskAndAnotherPortsPageChangesNothing) {
  auto resp =
      Call("POST", "/accounts", R"({"username":"root","password":"root-password","role":"admin"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  for (std::string brief : {"fix the login form", "write the release notes"}) {
    resp = Call("POST", "/tasks", R"({"brief":")" + brief + R"("})");
    ASSERT_LT(resp.status, 300) << resp.body;
  }

  json page = RunScript(
      node(), "board_actions.mjs",
      {coord().base_url(), "dana", "dana-password", "root", "root-password", profile_dir()});
  ASSERT_TRUE(page.is_object());

  // A signed-up person (role "user") takes a task and finishes it.
  EXPECT_TRUE(Shows(page["signedUp"], "My tasks (0)")) << page["signedUp"];
  EXPECT_TRUE(Shows(page["afterTake"], "My tasks (1)")) << page["afterTake"];
  EXPECT_TRUE(Shows(page["afterDone"], "My tasks (0)")) << page["afterDone"];
  EXPECT_TRUE(Shows(page["afterDone"], "Up for grabs (1)")) << page["afterDone"];

  // The other page's posts reached the coordinator with the administrator's cookie and were
  // refused: no account, no task.
  EXPECT_TRUE(Shows(page["adminSignedIn"], "Up for grabs (1)")) << page["adminSignedIn"];
  EXPECT_TRUE(page.value("otherTitle", "").starts_with("sent")) << page;
  json accounts = json::parse(Call("GET", "/accounts").body);
  for (const json& a : accounts) EXPECT_NE(a.value("username", ""), "mallory") << accounts;
  EXPECT_EQ(accounts.size(), 2u) << accounts;  // root and dana
  json tasks = json::parse(Call("GET", "/tasks").body);
  EXPECT_EQ(tasks.size(), 2u) << tasks;

  // The administrator's own buttons still act: both tasks end done.
  EXPECT_TRUE(Shows(page["adminAfterTake"], "My tasks (1)")) << page["adminAfterTake"];
  EXPECT_TRUE(Shows(page["adminAfterDone"], "Up for grabs (0)")) << page["adminAfterDone"];
  EXPECT_TRUE(Shows(page["adminAfterDone"], "My tasks (0)")) << page["adminAfterDone"];
  for (const json& t : tasks) EXPECT_EQ(t.value("status", ""), "done") << tasks;

  EXPECT_EQ(page["dialogs"], json::array());
  EXPECT_EQ(page["consoleErrors"], json::array());
}

}  // namespace
}  // namespace ludra::browser
