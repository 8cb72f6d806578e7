// The personal board and the status page on a phone, in Debian's headless Chromium against a real
// coordinator with authentication and sign-up: at 360 px the Take and Done buttons stay on the
// screen whatever the briefs hold, a tap at a button's centre lands on it and acts, a long name in
// the heading wraps, and the status page is laid out at the phone's width.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "browser/browser_support.h"

namespace ludra::browser {
namespace {

using nlohmann::json;

using PhoneLayoutBrowserTest = SignUpCoordinatorTest;

TEST_F(PhoneLayoutBrowserTest, ButtonsStayOnAPhonesScreenAndAct) {
  // A brief with no place to break and one of many words: either would widen a table.
  const std::string unbroken(400, 'x');
  for (const std::string& brief :
       {unbroken, std::string("please refactor the whole payment module and its tests, then "
                              "write down what changed for the release notes of next week")}) {
    auto resp = Call("POST", "/tasks", json{{"brief", brief}, {"priority", 5}}.dump());
    ASSERT_LT(resp.status, 300) << resp.body;
  }

  // Sign-on users are often named by their address: one word, wider than the phone's screen.
  const std::string name = "alexandra.konstantinopoulou@example-company.com";
  json page = RunScript(node(), "phone_layout.mjs",
                        {coord().base_url(), name, "pia-password", profile_dir()});
  ASSERT_TRUE(page.is_object());
  // The heading shows the whole name, wrapped within the screen.
  const json& heading = page["heading"];
  EXPECT_NE(heading.value("text", "").find(name), std::string::npos) << heading;
  EXPECT_LE(heading.value("right", 1e9), heading.value("screenWidth", -1)) << heading;
  EXPECT_LE(heading.value("layoutWidth", 1e9), heading.value("screenWidth", -1)) << heading;

  for (const char* button : {"take", "done"}) {
    const json& b = page[button];
    EXPECT_EQ(b.value("found", false), true) << button << ": " << b;
    EXPECT_EQ(b.value("onScreen", false), true) << button << ": " << b;
    EXPECT_EQ(b.value("tapHits", false), true) << button << ": " << b;
    EXPECT_LE(b.value("layoutWidth", 0), b.value("screenWidth", -1)) << button << ": " << b;
  }
  EXPECT_TRUE(Shows(page["afterTake"], "My tasks (1)")) << page["afterTake"];
  EXPECT_TRUE(Shows(page["afterDone"], "My tasks (0)")) << page["afterDone"];

  const json& status = page["status"];
  EXPECT_EQ(status.value("viewport", ""), "width=device-width, initial-scale=1") << status;
  EXPECT_LE(status.value("layoutWidth", 0), status.value("screenWidth", -1)) << status;
  EXPECT_EQ(status.value("screenWidth", 0), 360) << status;

  EXPECT_EQ(page["dialogs"], json::array());
  EXPECT_EQ(page["consoleErrors"], json::array());
}

}  // namespace
}  // namespace ludra::browser
