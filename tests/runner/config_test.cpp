#include "runner/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "runner/agent_box.h"
#include "runner/runner_fixture.h"

namespace ludra::runner {
namespace {

using ludra::testing::TempDir;
using ludra::testing::TempHome;

class ConfigTest : public ::testing::Test {
 protected:
  Result<Config> Load(std::string_view text) {
    std::string path = dir_.file("runner.json");
    EXPECT_TRUE(fs::write_file(path, text, 0600));
    return LoadConfig(path);
  }

  TempHome home_;
  TempDir dir_;
};

TEST_F(ConfigTest, MinimalFileGetsDefaults) {
  auto cfg = Load(R"({"coordinator":"http://c:7000","token":"t","name":"lab"})");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->coordinator, "http://c:7000");
  EXPECT_EQ(cfg->token, "t");
  EXPECT_EQ(cfg->name, "lab");
  EXPECT_EQ(cfg->poll_interval_sec, 3);
  EXPECT_EQ(cfg->heartbeat_interval_sec, 30);
  EXPECT_EQ(cfg->update_check_interval_sec, 86400);
  EXPECT_EQ(cfg->frontier_ref_in_per_mtok, 3);
  EXPECT_EQ(cfg->frontier_ref_out_per_mtok, 15);
  EXPECT_TRUE(cfg->AutoDetectModels());
  EXPECT_FALSE(cfg->executor || cfg->render || cfg->sd);
}

TEST_F(ConfigTest, OnlyZeroIsReplaced) {
  struct Case {
    std::string json;
    int64_t poll, update;
    double ref_in;
  } cases[] = {
      {R"({"updateCheckIntervalSec":-1})", 3, -1, 3},
      {R"({"updateCheckIntervalSec":0})", 3, 86400, 3},
      {R"({"frontierRefInPerMtok":0.0})", 3, 86400, 3},
      {R"({"frontierRefInPerMtok":0.5})", 3, 86400, 0.5},
      {R"({"frontierRefInPerMtok":-2})", 3, 86400, -2},
      {R"({"pollIntervalSec":-4})", -4, 86400, 3},
      {R"({"pollIntervalSec":10})", 10, 86400, 3},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.json);
    ASSERT_TRUE(cfg) << c.json << ": " << cfg.error();
    EXPECT_EQ(cfg->poll_interval_sec, c.poll) << c.json;
    EXPECT_EQ(cfg->update_check_interval_sec, c.update) << c.json;
    EXPECT_EQ(cfg->frontier_ref_in_per_mtok, c.ref_in) << c.json;
  }
}

TEST_F(ConfigTest, IntervalsTooLongForTheClockStillWait) {
  constexpr int64_t kTenYears = int64_t{10} * 366 * 24 * 3600;
  struct Case {
    int64_t sec;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {3, std::chrono::seconds(3)},
      {kTenYears, std::chrono::seconds(kTenYears)},
      {10'000'000'000, std::chrono::seconds(kTenYears)},
      {INT64_MAX, std::chrono::seconds(kTenYears)},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigSeconds(c.sec), c.want) << c.sec;

  // A poll interval of ten billion seconds waits until it is stopped rather than not at all.
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_FALSE(sleep_for(stop.get_token(), ConfigSeconds(10'000'000'000)));
}

TEST_F(ConfigTest, AutoDetectModels) {
  struct Case {
    std::string json;
    bool want;
  } cases[] = {{"{}", true},
               {R"({"autoDetectModels":true})", true},
               {R"({"autoDetectModels":false})", false},
               {R"({"autoDetectModels":null})", true}};
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.json);
    ASSERT_TRUE(cfg) << c.json;
    EXPECT_EQ(cfg->AutoDetectModels(), c.want) << c.json;
  }
}

// The box is on unless the executor section turns it off; passEnv and allowedRoots are lists.
TEST_F(ConfigTest, SandboxPassEnvAndAllowedRoots) {
  struct Case {
    std::string executor;
    bool sandbox;
    std::vector<std::string> pass_env;
  } cases[] = {
      {"{}", true, {}},
      {R"({"sandbox":true})", true, {}},
      {R"({"sandbox":null,"passEnv":null})", true, {}},
      {R"({"sandbox":false,"passEnv":["NPM_TOKEN","CI"]})", false, {"NPM_TOKEN", "CI"}},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(R"({"executor":)" + c.executor + "}");
    ASSERT_TRUE(cfg) << c.executor;
    EXPECT_EQ(cfg->executor->Sandbox(), c.sandbox) << c.executor;
    EXPECT_EQ(
        std::vector<std::string>(cfg->executor->pass_env.begin(), cfg->executor->pass_env.end()),
        c.pass_env)
        << c.executor;
    // Every project gets the section's box and variables.
    EXPECT_EQ(cfg->executor->For("p").Sandbox(), c.sandbox) << c.executor;
  }
  auto render = ParseConfig(R"({"render":{"sshHost":"g","allowedRoots":["/srv/assets"]}})");
  ASSERT_TRUE(render);
  ASSERT_EQ(render->render->allowed_roots.size(), 1u);
  EXPECT_EQ(render->render->allowed_roots[0], "/srv/assets");
  EXPECT_FALSE(ParseConfig(R"({"executor":{"sandbox":"no"}})"));
}

TEST_F(ConfigTest, KeysIgnoreCaseUnknownKeysAndNullSections) {
  auto cfg = ParseConfig(R"({"Coordinator":"http://x","NAME":"n","whatever":[1,2],
    "executor":null,"render":{"sshHost":"gpu1"},"ENDPOINTS":[{"Provider":"ollama",
    "baseurl":"http://localhost:11434","model":"m","apiKey":"k","numCtx":8192}]})");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->coordinator, "http://x");
  EXPECT_EQ(cfg->name, "n");
  EXPECT_FALSE(cfg->executor);
  ASSERT_TRUE(cfg->render);
  EXPECT_EQ(cfg->render->ssh_host, "gpu1");
  ASSERT_EQ(cfg->endpoints.size(), 1u);
  EXPECT_EQ(cfg->endpoints[0].provider, "ollama");
  EXPECT_EQ(cfg->endpoints[0].base_url, "http://localhost:11434");
  EXPECT_EQ(cfg->endpoints[0].num_ctx, 8192);
}

TEST_F(ConfigTest, MalformedFilesFailWithThePath) {
  const std::string path = dir_.file("runner.json");
  const std::string prefix = "decode config \"" + path + "\": ";
  for (std::string text : {"", "{\"coordinator\":", "{\"pollIntervalSec\":\"3\"}",
                           "{\"pollIntervalSec\":2.5}", "[1,2]", "{\"endpoints\":{}}"}) {
    auto cfg = Load(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().message.starts_with(prefix)) << text << ": " << cfg.error();
    EXPECT_GT(cfg.error().message.size(), prefix.size()) << text;
  }
}

TEST_F(ConfigTest, MissingFile) {
  std::string path = dir_.file("absent.json");
  auto cfg = LoadConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message,
            "open config \"" + path + "\": open " + path + ": no such file or directory");
}

TEST_F(ConfigTest, ExecutorForProject) {
  auto cfg = ParseConfig(R"({"executor":{"repoDir":"/r","buildTest":"make","maxIters":7,
    "projects":{"web":{"buildTest":"npm test"},"api":{"repoDir":"/api","baseRef":"dev"}}}})");
  ASSERT_TRUE(cfg) << cfg.error();
  struct Case {
    std::string project, repo, build, base;
  } cases[] = {
      {"default", "/r", "make", "main"},
      {"web", "/r", "npm test", "main"},
      {"api", "/api", "make", "dev"},
  };
  for (const auto& c : cases) {
    ExecutorConfig e = ExecutorFor(cfg->executor, c.project);
    EXPECT_EQ(e.repo_dir, c.repo) << c.project;
    EXPECT_EQ(e.build_test, c.build) << c.project;
    EXPECT_EQ(e.base_ref, c.base) << c.project;
    EXPECT_EQ(e.max_iters, 7) << c.project;
  }
  ExecutorConfig none = ExecutorFor(std::nullopt, "web");
  EXPECT_EQ(none.base_ref, "main");
  EXPECT_EQ(none.repo_dir, "");
}

TEST_F(ConfigTest, WriterLeavesOptionalKeysOutWhenEmpty) {
  Config cfg;
  cfg.coordinator = "http://c";
  cfg.endpoints.push_back(EndpointConfig{"ollama", "http://o", "m", "", 2, 0, 0, 0});
  EXPECT_EQ(json::encode(cfg),
            R"({"coordinator":"http://c","token":"","name":"","capabilities":null,)"
            R"("endpoints":[{"provider":"ollama","baseURL":"http://o","model":"m","apiKey":"",)"
            R"("tier":2,"costInPerMtok":0,"costOutPerMtok":0}],"pollIntervalSec":0,)"
            R"("heartbeatIntervalSec":0,"frontierRefInPerMtok":0,"frontierRefOutPerMtok":0})");
  cfg.auto_detect_models = false;
  cfg.update_check_interval_sec = -1;
  std::string text = json::encode(cfg);
  EXPECT_NE(text.find(R"("updateCheckIntervalSec":-1)"), std::string::npos);
  // An explicit false is kept apart from absence by reading it back.
  auto back = ParseConfig(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->AutoDetectModels());
}

}  // namespace
}  // namespace ludra::runner

namespace ludra::runner {
namespace {

// Where no cgroup bounds a box command, each process's data times the processes stays within the
// machine's memory (the defaults: 4 GiB and 1,024 processes).
TEST(BoxLimitsWithinTest, ProcessesTimesDataStayWithinTheMachine) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    uint64_t memory, processes, machine, want_memory, want_processes;
  } cases[] = {
      {4 * kGiB, 1024, 24 * kGiB, 24 * kGiB / 16, 16},
      {512 << 20, 1024, 24 * kGiB, 24 * kGiB / 48, 48},
      {256 << 20, 64, 24 * kGiB, 256 << 20, 64},
      {4 * kGiB, 1024, 0, 4 * kGiB, 1024},  // the machine's memory unknown
  };
  for (const Case& c : cases) {
    executor::BoxLimits limits{uint64_t{1} << 30, c.memory, c.processes};
    BoxLimitsWithin(limits, c.machine);
    EXPECT_EQ(limits.memory_bytes, c.want_memory) << c.memory << " x " << c.processes;
    EXPECT_EQ(limits.processes, c.want_processes) << c.memory << " x " << c.processes;
    if (c.machine != 0) {
      EXPECT_LE(limits.memory_bytes * limits.processes, c.machine);
    }
  }
}

}  // namespace
}  // namespace ludra::runner
