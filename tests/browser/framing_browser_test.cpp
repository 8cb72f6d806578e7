// Clickjacking in a real browser: a page on another port of the same host (the same site to the
// browser, so SameSite cookies ride along) frames the coordinator's pages in Debian's headless
// Chromium. Every page is refused its frame; a route that is no page (/healthz) shows, so the
// test sees framing when it happens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace ludra::browser {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kScriptDir = LUDRA_BROWSER_DIR;
constexpr std::string_view kChromium = "/usr/bin/chromium";

TEST(FramingBrowserTest, AnotherPortCannotFrameThePages) {
  if (::access(std::string(kChromium).c_str(), X_OK) != 0) {
    GTEST_SKIP() << "Chromium is not installed (" << kChromium << "); scripts/install-deps adds it";
  }
  auto node = proc::look_path("node");
  if (!node) GTEST_SKIP() << "Node.js is not installed; scripts/install-deps adds it";
  ASSERT_TRUE(fs::exists(kScriptDir + "/node_modules/playwright-core"))
      << "playwright-core is missing: the ctest fixture browser_npm_install runs npm install in "
      << kScriptDir;

  net::global_init();
  testing::TempDir dir;
  std::string token;
  {
    auto s = store::Store::Open(dir.path() + "/ludra.db");
    ASSERT_TRUE(s) << s.error().message;
    auto t = (*s)->CreateToken("viewer", "user", "");
    ASSERT_TRUE(t) << t.error().message;
    token = t->secret;
    ASSERT_TRUE((*s)->Close());
  }
  auto coord = e2e::CoordinatorProcess::Start(
      LUDRA_COORDINATOR_BIN, {"-db", dir.path() + "/ludra.db", "-auth", "-allow-signup"},
      dir.path() + "/coordinator.log");
  ASSERT_NE(coord, nullptr) << e2e::ReadWholeFile(dir.path() + "/coordinator.log");

  const std::vector<std::string> pages = {"/app", "/my", "/status", "/"};
  std::vector<std::string> argv = {*node, kScriptDir + "/framing.mjs", coord->base_url(), token,
                                   dir.path() + "/profile"};
  argv.insert(argv.end(), pages.begin(), pages.end());
  argv.push_back("/healthz");
  proc::Options opts;
  opts.timeout = std::chrono::seconds(90);
  opts.merge_stderr = false;
  auto run = proc::run(argv, opts);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->success()) << run->status_text() << "\n" << run->errors << run->output;
  json seen = json::parse(run->output, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run->output;

  for (const std::string& p : pages) {
    SCOPED_TRACE(p);
    // A refused frame holds the browser's error page instead of the coordinator's.
    EXPECT_EQ(seen["frames"][p], "chrome-error://chromewebdata/") << seen.dump(2);
  }
  EXPECT_EQ(seen["frames"]["/healthz"], coord->base_url() + "/healthz") << seen.dump(2);
}

}  // namespace
}  // namespace ludra::browser
