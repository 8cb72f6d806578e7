// The installer scripts as served by the real coordinator: linted with shellcheck and run under
// dash with a temporary HOME and a search path without a service manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace ludra::e2e {
namespace {

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;

// Stands in for the worker app: the worker installer only downloads, checks and places it.
const std::string kWorkApp = "#!/bin/sh\necho 0.1.0+5.abcdef1\n";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int Mode(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return -1;
  return static_cast<int>(sb.st_mode & 0777);
}

// A folder of links to every program of /usr/bin and /bin except the service manager's (and
// those of also), so the scripts take their branch for machines without systemd.
std::string PathWithoutSystemd(const std::string& dir, const std::vector<std::string>& also = {}) {
  std::filesystem::create_directories(dir);
  for (std::string from : {"/usr/bin", "/bin"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
      std::string name = e.path().filename();
      if (name == "systemctl" || name == "loginctl") continue;
      if (std::find(also.begin(), also.end(), name) != also.end()) continue;
      std::filesystem::create_symlink(e.path(), dir + "/" + name, ec);
    }
  }
  return dir;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    WriteFile(dir_.file("ludra-work"), kWorkApp);
    ::chmod(dir_.file("ludra-work").c_str(), 0755);
    coordinator_ = CoordinatorProcess::Start(
        kCoordinator, {"--db", dir_.file("ludra.db"), "--work-bin", dir_.file("ludra-work")},
        dir_.file("coordinator.log"));
    ASSERT_TRUE(coordinator_) << ReadWholeFile(dir_.file("coordinator.log"));
    path_ = PathWithoutSystemd(dir_.file("path"));
  }

  // The script as served, saved to a file; host overrides the request's Host.
  std::string Fetch(const std::string& route, const std::string& host = "") {
    auto resp = coordinator_->Call(client_, "GET", route, "", "", host);
    EXPECT_EQ(resp.status, 200) << resp.body;
    std::string file = dir_.file(route.substr(1) + (host.empty() ? "" : ".other"));
    WriteFile(file, resp.body);
    return file;
  }

  // The script under dash with exactly this environment (HOME and PATH added).
  proc::Outcome Run(const std::string& script, const std::string& home,
                    std::vector<std::string> env, std::vector<std::string> args = {}) {
    env.push_back("HOME=" + home);
    env.push_back("PATH=" + path_);
    std::vector<std::string> argv{"/usr/bin/dash", script};
    argv.insert(argv.end(), args.begin(), args.end());
    // The build the coordinator installer runs takes eight minutes on a quiet machine and more
    // than twice that on a busy one; ctest's own limit for the entry (25 minutes) stays above.
    auto out = proc::run(argv, {.env = env, .timeout = std::chrono::minutes(22)});
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? *out : proc::Outcome{};
  }

  testing::TempDir dir_;
  net::HttpClient client_{std::chrono::seconds(10)};
  std::unique_ptr<CoordinatorProcess> coordinator_;
  std::string path_;
};

TEST_F(InstallerTest, BothScriptsPassShellcheck) {
  struct Case {
    std::string route, shell;
  } cases[] = {{"/install-work.sh", "sh"}, {"/install.sh", "bash"}};
  for (const auto& c : cases) {
    auto out = proc::run({"shellcheck", "--shell", c.shell, Fetch(c.route)});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->success()) << c.route << ":\n" << out->output;
  }
}

TEST_F(InstallerTest, TheWorkerInstallerPlacesTheAppAndItsConfiguration) {
  std::string script = Fetch("/install-work.sh");
  std::string home = dir_.file("home");
  std::filesystem::create_directories(home);
  // Quotes and backslashes in what lands in the JSON file stay text.
  const std::string token = R"(ldr_to"ken\x)";
  const std::string name = R"(box "one" \ two)";
  auto out = Run(script, home, {"LUDRA_TOKEN=" + token, "LUDRA_WORKER_NAME=" + name});
  ASSERT_TRUE(out.success()) << out.output;
  EXPECT_NE(out.output.find("==> verified checksum"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("==> no systemd; start it yourself: ~/.local/bin/ludra-work &"),
            std::string::npos)
      << out.output;
  EXPECT_NE(out.output.find("ludra-work is installed."), std::string::npos) << out.output;

  std::string app = home + "/.local/bin/ludra-work";
  EXPECT_EQ(ReadWholeFile(app), kWorkApp);
  EXPECT_EQ(Mode(app), 0755);
  std::string cfg_path = home + "/.ludra/work.json";
  EXPECT_EQ(Mode(cfg_path), 0600);
  EXPECT_EQ(Mode(home + "/.ludra"), 0700);
  std::string cfg = ReadWholeFile(cfg_path);
  auto j = nlohmann::json::parse(cfg, nullptr, false);
  ASSERT_TRUE(j.is_object()) << cfg;
  EXPECT_EQ(j["coordinator"], coordinator_->base_url());
  EXPECT_EQ(j["token"], token);
  EXPECT_EQ(j["name"], name);
  EXPECT_EQ(j["capabilities"], nlohmann::json::array({"can-code"}));
  EXPECT_EQ(j["pollIntervalSec"], 3);
  EXPECT_EQ(j["heartbeatIntervalSec"], 10);
  EXPECT_EQ(j["updateCheckIntervalSec"], 86400);
  EXPECT_TRUE(cfg.starts_with(R"({"coordinator":")" + coordinator_->base_url() + R"(","token":)"))
      << cfg;

  // A second run keeps the configuration as it was.
  auto again = Run(script, home, {"LUDRA_TOKEN=other"});
  ASSERT_TRUE(again.success()) << again.output;
  EXPECT_NE(again.output.find("already exists — left untouched"), std::string::npos)
      << again.output;
  EXPECT_EQ(ReadWholeFile(cfg_path), cfg);
}

// Without bwrap the worker installer installs bubblewrap and passt through apt-get (here a
// recording stand-in, run as the test's own user); with both, it leaves the packages alone.
TEST_F(InstallerTest, TheWorkerInstallerInstallsBubblewrapWhenMissing) {
  std::string script = Fetch("/install-work.sh");
  auto home_with = dir_.file("home-with");
  std::filesystem::create_directories(home_with);
  auto with = Run(script, home_with, {"LUDRA_TOKEN=t"});
  ASSERT_TRUE(with.success()) << with.output;
  EXPECT_EQ(with.output.find("bubblewrap"), std::string::npos) << with.output;

  const std::string bin = PathWithoutSystemd(dir_.file("path-no-bwrap"), {"bwrap", "apt-get"});
  const std::string calls = dir_.file("apt-calls.txt");
  WriteFile(bin + "/apt-get", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n");
  ::chmod((bin + "/apt-get").c_str(), 0755);
  path_ = bin;
  auto home = dir_.file("home-without");
  std::filesystem::create_directories(home);
  auto out = Run(script, home, {"LUDRA_TOKEN=t"});
  ASSERT_TRUE(out.success()) << out.output;
  if (::getuid() == 0) {
    EXPECT_NE(out.output.find("==> installing bubblewrap and passt (the box the agent's commands "
                              "run in, its network)"),
              std::string::npos)
        << out.output;
    EXPECT_EQ(ReadWholeFile(calls), "update -qq\ninstall -y -qq bubblewrap passt\n");
  } else {
    // Not root, and sudo may ask for a password: the script says what to install instead.
    EXPECT_NE(out.output.find("bubblewrap"), std::string::npos) << out.output;
  }
}

// Root over ssh or a container: systemctl is there but its user bus is not (a stand-in that fails
// as systemctl does there, at the first or the second call). The install still ends with what to
// start by hand and the summary, and succeeds.
TEST_F(InstallerTest, TheWorkerInstallerCopesWithAFailingUserServiceManager) {
  std::string script = Fetch("/install-work.sh");
  struct Case {
    std::string name;
    std::string systemctl;
  } cases[] = {
      {"no-bus", "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n"},
      {"enable-fails",
       "#!/bin/sh\ncase \"$*\" in *enable*) echo 'Failed to enable unit' >&2; exit 1;; esac\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = PathWithoutSystemd(dir_.file("path-" + c.name));
    WriteFile(bin + "/systemctl", c.systemctl);
    ::chmod((bin + "/systemctl").c_str(), 0755);
    path_ = bin;
    const std::string home = dir_.file("home-" + c.name);
    std::filesystem::create_directories(home);
    auto out = Run(script, home, {"LUDRA_TOKEN=t"});
    EXPECT_EQ(out.exit_status, 0) << out.output;
    EXPECT_NE(out.output.find("start it yourself: ~/.local/bin/ludra-work &"), std::string::npos)
        << out.output;
    EXPECT_NE(out.output.find("note: systemctl --user failed"), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("installed + started"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("ludra-work is installed.\n  control page: http://127.0.0.1:7788"),
              std::string::npos)
        << out.output;
    EXPECT_EQ(Mode(home + "/.ludra"), 0700);
    EXPECT_EQ(Mode(home + "/.ludra/work.json"), 0600);
    EXPECT_TRUE(std::filesystem::exists(home + "/.config/systemd/user/ludra-work.service"));
  }
}

TEST_F(InstallerTest, TheWorkerInstallerStopsWithoutATokenOrOnAMismatch) {
  std::string home = dir_.file("home");
  std::filesystem::create_directories(home);
  auto no_token = Run(Fetch("/install-work.sh"), home, {});
  EXPECT_FALSE(no_token.success());
  EXPECT_NE(no_token.output.find("LUDRA_TOKEN"), std::string::npos) << no_token.output;
  EXPECT_FALSE(std::filesystem::exists(home + "/.local/bin")) << "nothing was downloaded";

  // A coordinator whose executable does not match its manifest: the script is served with the
  // fake's address as the Host, so it downloads from the fake.
  fakes::FakeHttp fake;
  fakes::ScriptedResponse bin;
  bin.body = "#!/bin/sh\necho tampered\n";
  bin.content_type = "application/octet-stream";
  fake.on("GET", "/update/work/binary", bin);
  fakes::ScriptedResponse manifest;
  const std::string want = crypto::sha256_hex(kWorkApp);
  manifest.body = R"({"sha256":")" + want + R"(","version":"0.1.0+5.abcdef1"})";
  manifest.content_type = "application/json";
  fake.on("GET", "/update/work/manifest", manifest);
  std::filesystem::create_directories(home + "/.local/bin");
  WriteFile(home + "/.local/bin/ludra-work", "previous app");
  std::string script = Fetch("/install-work.sh", "127.0.0.1:" + std::to_string(fake.port()));
  auto out = Run(script, home, {"LUDRA_TOKEN=t"});
  EXPECT_EQ(out.exit_status, 1) << out.output;
  EXPECT_NE(out.output.find("checksum mismatch (want " + want + " got " +
                            crypto::sha256_hex(bin.body) + "); aborting"),
            std::string::npos)
      << out.output;
  EXPECT_EQ(ReadWholeFile(home + "/.local/bin/ludra-work"), "previous app");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home + "/.local/bin")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary download is left behind";
}

}  // namespace
}  // namespace ludra::e2e

namespace ludra::e2e {
namespace {

// The coordinator installer builds the project from a clone of this repository, which takes
// minutes: ctest runs it once under its own entry with a longer time limit
// (LUDRA_INSTALLER_BUILD=1); the plain listing of the test skips it.
TEST_F(InstallerTest, TheCoordinatorInstallerBuildsACoordinatorThatServes) {
  const char* wanted = std::getenv("LUDRA_INSTALLER_BUILD");
  if (wanted == nullptr || std::string(wanted) != "1") GTEST_SKIP() << "LUDRA_INSTALLER_BUILD=1";
  std::string home = dir_.file("home");
  std::filesystem::create_directories(home);
  // The compiler cache of the test's own HOME, so a second run builds from it.
  const char* cache = std::getenv("CCACHE_DIR");
  const char* own_home = std::getenv("HOME");
  std::string cache_dir =
      cache != nullptr ? cache : std::string(own_home ? own_home : "/tmp") + "/.cache/ccache";
  auto out = Run(Fetch("/install.sh"), home,
                 {"LUDRA_REPO=" + std::string(LUDRA_SOURCE_DIR), "CMAKE_GENERATOR=Ninja",
                  "CMAKE_BUILD_PARALLEL_LEVEL=2", "CMAKE_BUILD_TYPE=None", "CXXFLAGS=-O0",
                  "CCACHE_DIR=" + cache_dir, "CCACHE_BASEDIR=" + dir_.path(), "CCACHE_NOHASHDIR=1"},
                 {"--extra"});
  ASSERT_TRUE(out.success()) << out.output;
  std::string bin = home + "/.local/bin";
  for (const std::string& want : std::vector<std::string>{
           "note: ignoring unknown argument: --extra",
           "==> cloning " + std::string(LUDRA_SOURCE_DIR),
           "==> building ludra-coordinator -> " + bin + "/ludra-coordinator",
           "note: no systemd --user detected; start it yourself: " + bin + "/ludra-coordinator &",
           "LudraVarn coordinator is installed.", "  coordinator:   http://127.0.0.1:7080"}) {
    EXPECT_NE(out.output.find(want), std::string::npos) << want << "\n" << out.output;
  }
  EXPECT_EQ(Mode(bin + "/ludra"), 0755);
  auto installed = CoordinatorProcess::Start(
      bin + "/ludra-coordinator", {"--db", dir_.file("installed.db")}, dir_.file("installed.log"));
  ASSERT_TRUE(installed) << ReadWholeFile(dir_.file("installed.log"));
  auto health = installed->Call(client_, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  installed->Kill();
}

}  // namespace
}  // namespace ludra::e2e
