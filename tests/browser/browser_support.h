// What the browser tests share: the tools they need (Debian's Chromium, Node.js, playwright-core
// installed by the ctest fixture), a coordinator with authentication whose bootstrap secret is
// read from its log (and a fixture that starts one with sign-up), and a script of this folder run
// under Node.js, its one JSON line read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace ludra::browser {

// Node.js's path, or empty with the reason a browser test cannot run here.
inline std::string FindNode(std::string& missing) {
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    missing = "Chromium is not installed; scripts/install-deps adds it";
    return "";
  }
  auto node = proc::look_path("node");
  if (!node) {
    missing = "Node.js is not installed; scripts/install-deps adds it";
    return "";
  }
  return *node;
}

// A coordinator with authentication (and the extra options) on a database in dir.
struct AuthCoordinator {
  std::unique_ptr<e2e::CoordinatorProcess> process;
  std::string bootstrap;  // the bootstrap admin secret; empty when it was not printed
};

inline AuthCoordinator StartAuthCoordinator(const std::string& dir,
                                            std::vector<std::string> extra = {}) {
  net::global_init();
  std::vector<std::string> args = {"-db", dir + "/ludra.db", "-auth"};
  args.insert(args.end(), extra.begin(), extra.end());
  AuthCoordinator c;
  c.process = e2e::CoordinatorProcess::Start(LUDRA_COORDINATOR_BIN, args, dir + "/coordinator.log");
  if (c.process) c.bootstrap = e2e::BootstrapSecret(c.process->Log());
  return c;
}

// A test against a coordinator with authentication and sign-up in a temporary folder, skipped
// where no browser can run; the test body starts once the bootstrap secret was read.
class SignUpCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    node_ = FindNode(missing);
    if (node_.empty()) GTEST_SKIP() << missing;
    started_ = StartAuthCoordinator(dir_.path(), {"-allow-signup"});
    ASSERT_NE(started_.process, nullptr);
    ASSERT_FALSE(started_.bootstrap.empty()) << started_.process->Log();
  }

  const std::string& node() const { return node_; }
  const std::string& profile_dir() const { return profile_; }
  e2e::CoordinatorProcess& coord() { return *started_.process; }
  const std::string& bootstrap() const { return started_.bootstrap; }

  // method on path with the bootstrap secret.
  net::HttpClient::Response Call(const std::string& method, const std::string& path,
                                 const std::string& body = "") {
    return coord().Call(client_, method, path, bootstrap(), body);
  }

 private:
  ludra::testing::TempDir dir_;
  std::string node_;
  std::string profile_ = dir_.path() + "/profile";
  AuthCoordinator started_;
  net::HttpClient client_{std::chrono::seconds(10)};
};

// Runs script (a file of this folder) under node with args; its standard output as JSON, which is
// null when the script failed (the failure is reported to the test).
inline nlohmann::json RunScript(const std::string& node, const std::string& script,
                                const std::vector<std::string>& args) {
  const std::string scripts = LUDRA_BROWSER_DIR;
  EXPECT_TRUE(std::filesystem::exists(scripts + "/node_modules/playwright-core"))
      << "playwright-core is missing: the ctest fixture browser_npm_install runs npm install in "
      << scripts;
  std::vector<std::string> argv = {node, scripts + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  opts.timeout = std::chrono::seconds(120);
  opts.merge_stderr = false;
  auto run = proc::run(argv, opts);
  if (!run) {
    ADD_FAILURE() << script << ": " << run.error().message;
    return nullptr;
  }
  if (!run->success()) {
    ADD_FAILURE() << script << ": " << run->status_text() << "\n" << run->errors << run->output;
    return nullptr;
  }
  nlohmann::json page = nlohmann::json::parse(run->output, nullptr, false);
  if (!page.is_object()) {
    ADD_FAILURE() << script << " printed no JSON object: " << run->output;
    return nullptr;
  }
  return page;
}

// Whether a list of headings read off a page holds heading.
inline bool Shows(const nlohmann::json& headings, const std::string& heading) {
  return headings.is_array() &&
         std::find(headings.begin(), headings.end(), nlohmann::json(heading)) != headings.end();
}

}  // namespace ludra::browser
