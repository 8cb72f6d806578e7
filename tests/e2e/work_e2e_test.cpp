// The real ludra-work program: its command line, and a whole session against the real
// coordinator and a fake Ollama, driven through its control page with curl: paused at launch,
// refused POSTs from other sites, start, a task carried out, stop, terminate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/proc.h"
#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "fakes/fake_models.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

const std::string kWork = LUDRA_WORK_BIN;
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
constexpr std::chrono::seconds kPatience{30};

// curl's answer: the status code, then the body.
struct Curl {
  int status = 0;
  std::string body;
};

Curl RunCurl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv, {.merge_stderr = false});
  if (!r || r->exit_status != 0) return {};  // not answering (yet)
  size_t nl = r->output.rfind('\n');
  return {std::atoi(r->output.c_str() + nl + 1), r->output.substr(0, nl)};
}

class WorkProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env(const std::string& path = "/usr/bin:/bin") {
    return {"HOME=" + home_.path(), "PATH=" + path};
  }
  std::string Log() const { return ReadWholeFile(dir_.file("work.log")); }
  testing::ChildProcess Start(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), kWork);
    testing::ChildProcess p;
    EXPECT_TRUE(p.Start(args, {.env = std::move(env), .log = dir_.file("work.log")}));
    return p;
  }
  // Starts the program with its page on a free port (another one when the port is lost
  // meanwhile) and waits for the page; the page's address, "" when it did not come up.
  std::string StartServing(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, testing::ChildProcess& app) {
    std::string page;
    int port = StartOnFreePort(
        [&](int free) {
          page = "http://127.0.0.1:" + std::to_string(free);
          std::vector<std::string> with = args;
          with.insert(with.end(), {"--addr", "127.0.0.1:" + std::to_string(free)});
          app = Start(with, env);
        },
        [&] { return RunCurl({page + "/"}).status == 200; },
        [&] { return app.Wait(std::chrono::milliseconds(0)).has_value(); },
        [&] { return Log().find("address already in use") != std::string::npos; });
    return port == 0 ? "" : page;
  }

  testing::TempDir home_, dir_;
};

TEST_F(WorkProgramTest, VersionOptionErrorsAndMissingConfig) {
  auto version = proc::run({kWork, "--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->exit_status, 0);
  EXPECT_TRUE(version->output.starts_with("0.1.0+")) << version->output;

  auto bad = Start({"--no-such-option"}, Env());
  EXPECT_EQ(bad.WaitExit(kPatience), 2);
  EXPECT_NE(Log().find("flag provided but not defined: -no-such-option"), std::string::npos);

  // The default configuration is ~/.ludra/work.json.
  auto missing = Start({"--no-browser"}, Env());
  EXPECT_EQ(missing.WaitExit(kPatience), 1);
  std::string log = Log();
  EXPECT_NE(log.find("load config " + home_.path() + "/.ludra/work.json: open config"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"coordinator\""), std::string::npos) << log;
}

TEST_F(WorkProgramTest, ContributesFromItsControlPage) {
  net::global_init();
  // Authentication is on, as deployed: the app contributes with a runner's token, a user posts
  // the task and looks at the board.
  std::vector<std::string> secrets;
  auto coord =
      StartWithTokens(kCoordinator, dir_.path(), {{"desk-runner", "runner"}, {"desk-user", "user"}},
                      secrets, {}, {"-rate-limit", "0"});
  ASSERT_NE(coord, nullptr);
  const std::string &runner_token = secrets[0], &user_token = secrets[1];
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  ollama.Reply(fakes::ModelReply::Text("hello from the desk", 10, 5));

  ::mkdir(home_.file(".ludra").c_str(), 0700);
  std::ofstream(home_.file(".ludra/work.json"))
      << R"({"coordinator":")" << coord->base_url() << R"(","token":")" << runner_token
      << R"(","name":"desk","capabilities":["gpu"],"pollIntervalSec":1,)"
      << R"("updateCheckIntervalSec":60,"endpoints":[{"provider":"ollama","baseURL":")"
      << ollama.base_url() << R"(","model":"qwen","tier":2,"numCtx":4096}]})";

  // A stand-in for the program that opens the browser: it notes the address it was given.
  testing::TempDir bin;
  std::ofstream(bin.file("open")) << "#!/bin/sh\necho \"$1\" > " << bin.file("opened") << "\n";
  ::chmod(bin.file("open").c_str(), 0755);

  testing::ChildProcess app;
  const std::string page =
      StartServing({"--contribute=false"}, Env(bin.path() + ":/usr/bin:/bin"), app);
  ASSERT_NE(page, "") << Log();
  EXPECT_TRUE(testing::WaitUntil([&] { return ReadWholeFile(bin.file("opened")) == page + "\n"; },
                                 kPatience));

  Curl shown = RunCurl({page + "/"});
  EXPECT_NE(shown.body.find("○ paused"), std::string::npos);
  EXPECT_NE(shown.body.find(">Start contributing</button>"), std::string::npos);
  EXPECT_NE(shown.body.find("<td>gpu </td>"), std::string::npos);

  // Another site's page cannot press the buttons.
  EXPECT_EQ(RunCurl({"-X", "POST", "-H", "Origin: http://evil.example", page + "/start"}).status,
            403);
  EXPECT_EQ(RunCurl({"-X", "POST", "-H",
                     "Host: rebound.example:" + page.substr(page.rfind(':') + 1), page + "/start"})
                .status,
            403);
  net::HttpClient http(std::chrono::seconds(10));
  auto workers = [&] {
    return nlohmann::json::parse(coord->Call(http, "GET", "/workers", user_token).body, nullptr,
                                 false);
  };
  EXPECT_TRUE(workers().empty());  // nothing sent to the coordinator yet

  EXPECT_EQ(RunCurl({"-X", "POST", "-H", "Origin: " + page, page + "/start"}).status, 204);
  EXPECT_EQ(RunCurl({"-X", "POST", page + "/start"}).status, 204);
  EXPECT_NE(RunCurl({page + "/"}).body.find("● yes — running as a runner"), std::string::npos);
  ASSERT_TRUE(testing::WaitUntil([&] { return workers().size() == 1; }, kPatience)) << Log();
  EXPECT_EQ(workers()[0]["name"], "desk");

  auto created = coord->Call(http, "POST", "/tasks", user_token,
                             R"({"id":"","brief":"Say hello","type":"draft","priority":2,)"
                             R"("requiredCaps":[],"pipeline":"","status":"","assignedWorker":"",)"
                             R"("deps":[],"contextRefs":[],"resultRef":"","created":0,)"
                             R"("updated":0,"project":""})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = nlohmann::json::parse(created.body)["id"];
  nlohmann::json task;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto tasks = nlohmann::json::parse(coord->Call(http, "GET", "/tasks", user_token).body,
                                           nullptr, false);
        if (!tasks.is_array()) return false;
        for (auto& t : tasks) {
          if (t["id"] == id && t["status"] == "done") task = t;
        }
        return !task.is_null();
      },
      kPatience, std::chrono::milliseconds(100)))
      << Log();
  EXPECT_EQ(task["resultRef"], "hello from the desk");

  EXPECT_EQ(RunCurl({"-X", "POST", page + "/stop"}).status, 204);
  EXPECT_NE(RunCurl({page + "/"}).body.find("○ paused"), std::string::npos);
  EXPECT_NE(Log().find("stopped contributing compute"), std::string::npos);

  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(std::chrono::seconds(10)), 0) << Log();
  // The runner inside the app never touches the runner channel, whatever the file says.
  for (const auto& line : {"self-update", "/runner/version"}) {
    EXPECT_EQ(Log().find(line), std::string::npos) << Log();
  }
}

TEST_F(WorkProgramTest, RunsOnWithoutABrowserOrARunner) {
  ::mkdir(home_.file(".ludra").c_str(), 0700);
  std::ofstream(home_.file(".ludra/work.json"))
      << R"({"coordinator":"http://127.0.0.1:9","token":"","name":"bare"})";
  // No `open` on this PATH.
  testing::ChildProcess app;
  const std::string page = StartServing({}, Env("/nonexistent"), app);
  ASSERT_NE(page, "") << Log();
  EXPECT_TRUE(
      testing::WaitUntil([&] { return Log().find("manually") != std::string::npos; }, kPatience))
      << Log();
  std::string log = Log();
  EXPECT_NE(log.find("could not start contributing: create runner: runner has no endpoints and "
                     "no render target: nothing to do"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("open browser (open): "), std::string::npos) << log;
  EXPECT_NE(log.find(" \u2014 visit " + page + " manually"), std::string::npos) << log;
  Curl refused = RunCurl({"-X", "POST", page + "/start"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "create runner: runner has no endpoints and no render target: nothing to do");
  app.Signal(SIGINT);
  EXPECT_EQ(app.WaitExit(std::chrono::seconds(10)), 0) << Log();
}

// A second app on one configuration, started while the first still contributes, ends at once with
// why and a failing status, and never announces the first one's page as its own: on the same
// address the first one's page holds it; on another, the first one's runner holds the spool.
TEST_F(WorkProgramTest, ASecondAppOnOneConfigurationEndsSayingWhy) {
  auto coord = CoordinatorProcess::Start(kCoordinator, {"-db", dir_.file("coordinator.db")},
                                         dir_.file("coordinator.log"));
  ASSERT_NE(coord, nullptr);
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  ::mkdir(home_.file(".ludra").c_str(), 0700);
  const std::string config = home_.file(".ludra/work.json");
  std::ofstream(config) << R"({"coordinator":")" << coord->base_url()
                        << R"(","token":"","name":"desk","pollIntervalSec":1,)"
                        << R"("endpoints":[{"provider":"ollama","baseURL":")" << ollama.base_url()
                        << R"(","model":"qwen","tier":2,"numCtx":4096}]})";

  testing::ChildProcess first;
  const std::string page = StartServing({"--no-browser"}, Env(), first);
  ASSERT_NE(page, "") << Log();
  // Its runner holds the spool from before it says so.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return Log().find("contributing compute") != std::string::npos; }, kPatience))
      << Log();

  struct Case {
    std::string name;
    std::string addr;
    std::string why;
  };
  const std::string own_addr = page.substr(std::string("http://").size());
  const std::vector<Case> cases = {
      {"the same address", own_addr,
       "control UI: listen tcp " + own_addr +
           ": address already in use: another program holds this address, most likely a "
           "ludra-work already running; stop it first (systemctl --user stop ludra-work for the "
           "service) or give this one another -addr"},
      {"another address", "127.0.0.1:" + std::to_string(FreePort()),
       "could not start contributing: create runner: report spool " +
           home_.file(".ludra/work.spool") + " is in use: held by pid " +
           std::to_string(first.pid()) + ": another ludra-work or ludra-runner works from " +
           config + "; stop it first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log_path = dir_.file("second-" + std::to_string(&c - cases.data()) + ".log");
    testing::ChildProcess second;
    ASSERT_TRUE(
        second.Start({kWork, "--no-browser", "--addr", c.addr}, {.env = Env(), .log = log_path}));
    EXPECT_EQ(second.WaitExit(kPatience), 1);
    const std::string log = ReadWholeFile(log_path);
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    for (const char* never : {"ludra-work control UI", "contributing compute"}) {
      EXPECT_EQ(log.find(never), std::string::npos) << log;
    }
  }

  // The first one works on.
  EXPECT_NE(RunCurl({page + "/"}).body.find("● yes — running as a runner"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(std::chrono::seconds(10)), 0) << Log();
}

}  // namespace
}  // namespace ludra::e2e
