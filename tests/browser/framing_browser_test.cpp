// Clickjacking in a real browser: a page on another port of the same host (the same site to the
// browser, so SameSite cookies ride along) frames the coordinator's pages in Debian's headless
// Chromium. Every page is refused its frame; a route that is no page (/healthz) shows, so the
// test sees framing when it happens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser/browser_support.h"

namespace ludra::browser {
namespace {

using nlohmann::json;

using FramingBrowserTest = SignUpCoordinatorTest;

TEST_F(FramingBrowserTest, AnotherPortCannotFrameThePages) {
  auto made = Call("POST", "/tokens", R"({"name":"viewer","role":"user"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = json::parse(made.body).value("secret", "");
  ASSERT_FALSE(token.empty()) << made.body;

  const std::vector<std::string> pages = {"/app", "/my", "/status", "/"};
  std::vector<std::string> args = {coord().base_url(), token, profile_dir()};
  args.insert(args.end(), pages.begin(), pages.end());
  args.push_back("/healthz");
  json seen = RunScript(node(), "framing.mjs", args);
  ASSERT_TRUE(seen.is_object());

  for (const std::string& p : pages) {
    SCOPED_TRACE(p);
    // A refused frame holds the browser's error page instead of the coordinator's.
    EXPECT_EQ(seen["frames"][p], "chrome-error://chromewebdata/") << seen.dump(2);
  }
  EXPECT_EQ(seen["frames"]["/healthz"], coord().base_url() + "/healthz") << seen.dump(2);
}

}  // namespace
}  // namespace ludra::browser
