// The box around the agent's commands, through the real ludra-runner with a scripted model and a
// recording coordinator: the run tool cannot read the runner's configuration or its environment,
// processes it leaves in the background (new sessions too) end with it, an operator's variable
// reaches buildTest and the run tool only when runner.json lists it, and a runner that cannot make
// a box refuses execute work with a message that names the package and the setting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/proc.h"
#include "e2e/runner_surroundings.h"
#include "executor/git_fixture.h"
#include "fakes/fake_http.h"
#include "fakes/fake_models.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/proc_status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

using nlohmann::json;

const std::string kRunner = LUDRA_RUNNER_BIN;
constexpr std::chrono::seconds kPatience{60};
constexpr char kTaskId[] = "0123456789abcdef";
constexpr char kFileToken[] = "ldr_file_token_e2e";
constexpr char kEnvToken[] = "ldr_env_token_e2e";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

fakes::FakeToolCall RunCall(const std::string& id, const std::string& command) {
  return {id, "run", json{{"command", command}}.dump()};
}

// One runner, its recording coordinator that hands out one execute task, and a scripted model.
class BoxRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    AnswerAsCoordinator(coord_, json{{"id", kTaskId},
                                     {"brief", "Add a file"},
                                     {"type", "execute"},
                                     {"priority", 2},
                                     {"status", "claimed"},
                                     {"project", "default"}}
                                    .dump());
    model_.SetInstalled({"qwen"});
  }

  void TearDown() override {
    if (runner_.started()) runner_.Stop();
  }

  // runner.json in a folder of its own; executor holds the section's extra keys.
  std::string WriteConfig(const json& executor_extra) {
    json executor = {{"repoDir", git_.repo()}, {"maxIters", 8}};
    for (const auto& [k, v] : executor_extra.items()) executor[k] = v;
    json cfg = {{"coordinator", coord_.url()},
                {"token", kFileToken},
                {"name", "boxed"},
                {"pollIntervalSec", 1},
                {"updateCheckIntervalSec", -1},
                {"autoDetectModels", false},
                {"endpoints", json::array({{{"provider", "ollama"},
                                            {"baseURL", model_.base_url()},
                                            {"model", "qwen"},
                                            {"numCtx", 4096}}})},
                {"executor", executor}};
    std::filesystem::create_directories(conf_.file("ludra"));
    config_ = conf_.file("ludra/runner.json");
    std::ofstream(config_) << cfg.dump();
    return config_;
  }

  // tmp, when given, is the runner's work folder in place of the sandbox's.
  void StartRunner(const json& executor_extra, const std::string& path = "/usr/bin:/bin",
                   const std::string& tmp = "") {
    WriteConfig(executor_extra);
    std::vector<std::string> env =
        SandboxEnv(git_, path, {std::string("LUDRA_TOKEN=") + kEnvToken, "OPERATOR_KEY=k-123"});
    for (std::string& e : env) {
      if (!tmp.empty() && e.starts_with("TMPDIR=")) e = "TMPDIR=" + tmp;
    }
    ASSERT_TRUE(runner_.Start({kRunner, "--config", config_},
                              {.env = env, .log = conf_.file("runner.log")}));
  }

  std::string Log() const { return ReadAll(conf_.file("runner.log")); }

  void CheckOperatorVariable(bool listed);

  // The model runs each command in turn, then writes a file and finishes. A script, when given,
  // is first written to probe.sh in the worktree, for the programs the run tool does not list.
  void ScriptRuns(std::vector<std::string> commands, std::string script = "") {
    auto turn = std::make_shared<std::atomic<size_t>>(script.empty() ? 1 : 0);
    model_.ReplyWith([turn, commands = std::move(commands),
                      script = std::move(script)](const fakes::RecordedRequest&) {
      size_t t = (*turn)++;
      if (t == 0) {
        return fakes::ModelReply::Calls(
            {{"p", "write_file", json{{"path", "probe.sh"}, {"content", script}}.dump()}});
      }
      --t;
      if (t < commands.size()) {
        return fakes::ModelReply::Calls({RunCall("c" + std::to_string(t), commands[t])});
      }
      if (t == commands.size()) {
        return fakes::ModelReply::Calls(
            {{"w", "write_file", json{{"path", "added.txt"}, {"content", "x\n"}}.dump()}});
      }
      return fakes::ModelReply::Calls({{"d", "done", R"({"summary":"added"})"}});
    });
  }

  // The bodies of the runner's registrations so far, oldest first.
  std::vector<json> Registrations() const {
    std::vector<json> regs;
    for (const auto& r : coord_.requests()) {
      if (r.path == "/workers/register") regs.push_back(json::parse(r.body, nullptr, false));
    }
    return regs;
  }

  json LastRegistration() const {
    std::vector<json> regs = Registrations();
    return regs.empty() ? json() : regs.back();
  }

  // The body of the task's completion or failure, once one came.
  json Outcome() {
    json out;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          for (const auto& r : coord_.requests()) {
            if (r.path == std::string("/tasks/") + kTaskId + "/complete" ||
                r.path == std::string("/tasks/") + kTaskId + "/fail") {
              out = json::parse(r.body, nullptr, false);
              out["path"] = r.path;
              return true;
            }
          }
          return false;
        },
        kPatience, std::chrono::milliseconds(100)))
        << Log();
    return out;
  }

  // What the model was told after each of its turns: the tool results of every model call.
  std::string ModelHeard() const {
    std::string all;
    for (const auto& r : model_.requests()) {
      if (r.path != "/api/tags" && r.path != "/api/ps") all += r.body + "\n";
    }
    return all;
  }

  // What the tools answered the model, as the last model call carried it.
  std::string ToolResults() const {
    std::string all;
    for (const auto& r : model_.requests()) {
      if (r.path == "/api/tags" || r.path == "/api/ps") continue;
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      all.clear();
      for (const json& m : body.value("messages", json::array())) {
        if (m.value("role", "") == "tool") all += m.value("content", "") + "\n";
      }
    }
    return all;
  }

  testing::GitSandbox git_;
  testing::TempDir conf_;
  std::string config_;
  fakes::FakeHttp coord_;
  fakes::FakeModelServer model_{fakes::ModelApi::ollama};
  testing::ChildProcess runner_;
};

TEST_F(BoxRunnerTest, RunToolReadsNoSecretsAndItsProcessesEndWithIt) {
  const std::string plain = testing::UniqueSleepSeconds(), session = testing::UniqueSleepSeconds();
  // The runner's pid is known only once it runs, so the script is answered turn by turn.
  std::atomic<int> turn{0};
  model_.ReplyWith([&](const fakes::RecordedRequest&) {
    switch (turn++) {
      case 0:
        return fakes::ModelReply::Calls({RunCall("c1", "cat " + config_)});
      case 1:
        return fakes::ModelReply::Calls(
            {RunCall("c2", "cat /proc/" + std::to_string(runner_.pid()) + "/environ; ls /proc")});
      case 2:
        return fakes::ModelReply::Calls(
            {RunCall("c3", "bash -c 'sleep " + plain + " > /dev/null 2>&1 &'"),
             RunCall("c4",
                     "bash -c 'setsid sleep " + session + " > /dev/null 2>&1 < /dev/null &'")});
      case 3:
        return fakes::ModelReply::Calls(
            {{"c5", "write_file", json{{"path", "added.txt"}, {"content", "x\n"}}.dump()}});
      default:
        return fakes::ModelReply::Calls({{"c6", "done", R"({"summary":"added"})"}});
    }
  });
  StartRunner(json::object());

  json out = Outcome();
  EXPECT_EQ(out["path"], std::string("/tasks/") + kTaskId + "/complete") << out.dump() << Log();
  std::string heard = ModelHeard();
  EXPECT_NE(heard.find("runner.json: No such file or directory"), std::string::npos) << heard;
  EXPECT_EQ(heard.find(kFileToken), std::string::npos) << "the config's token reached the model";
  EXPECT_NE(heard.find("/environ: No such file or directory"), std::string::npos) << heard;
  EXPECT_EQ(heard.find(kEnvToken), std::string::npos) << "the runner's environment reached it";
  EXPECT_EQ(heard.find("LUDRA_TOKEN"), std::string::npos) << heard;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return !testing::SleepRunning(plain) && !testing::SleepRunning(session); }, kPatience))
      << "a process the task started outlived it";
  EXPECT_NE(Log().find("executor: the agent's commands run in a box ("), std::string::npos)
      << Log();
}

// The build command and the run tool see an operator's variable only when runner.json lists it.
void BoxRunnerTest::CheckOperatorVariable(bool listed) {
  std::atomic<int> turn{0};
  model_.ReplyWith([&turn](const fakes::RecordedRequest&) {
    switch (turn++) {
      case 0:
        return fakes::ModelReply::Calls({RunCall("c1", "echo key=$OPERATOR_KEY.")});
      case 1:
        return fakes::ModelReply::Calls(
            {{"c2", "write_file", json{{"path", "added.txt"}, {"content", "x\n"}}.dump()}});
      default:
        return fakes::ModelReply::Calls({{"c3", "done", R"({"summary":"added"})"}});
    }
  });
  json extra = {{"buildTest", "test \"$OPERATOR_KEY\" = k-123"}};
  if (listed) extra["passEnv"] = json::array({"OPERATOR_KEY"});
  StartRunner(extra);
  json out = Outcome();
  ASSERT_EQ(out["path"], std::string("/tasks/") + kTaskId + "/complete") << out.dump() << Log();
  const std::string result = out.value("resultRef", "");
  EXPECT_NE(result.find(listed ? "committed=true passed=true" : "committed=true passed=false"),
            std::string::npos)
      << result;
  std::string heard = ModelHeard();
  EXPECT_NE(heard.find(listed ? "\\nkey=k-123.\\n" : "\\nkey=.\\n"), std::string::npos) << heard;
  runner_.Signal(SIGTERM);
  EXPECT_EQ(runner_.WaitExit(kPatience), 0) << Log();
}

TEST_F(BoxRunnerTest, OperatorVariableStaysOutUnlessListed) { CheckOperatorVariable(false); }
TEST_F(BoxRunnerTest, OperatorVariableReachesBuildTestWhenListed) { CheckOperatorVariable(true); }

// Without bwrap the runner says why at start, does not offer execute work, and fails an execute
// task handed to it anyway with the same message.
TEST_F(BoxRunnerTest, RunnerWithoutBwrapRefusesExecuteWork) {
  testing::TempDir empty_path;
  StartRunner(json::object(), empty_path.path());
  json out = Outcome();
  EXPECT_EQ(out["path"], std::string("/tasks/") + kTaskId + "/fail") << out.dump();
  const std::string reason = out.value("reason", "");
  for (const std::string& want :
       {std::string("execute: refusing execute tasks: the agent's commands cannot run in a box"),
        std::string("install the package bubblewrap (bwrap)"),
        std::string("set \"sandbox\": false in the executor section of runner.json")}) {
    EXPECT_NE(reason.find(want), std::string::npos) << want << "\n" << reason;
  }
  EXPECT_NE(Log().find("executor: refusing execute tasks: "), std::string::npos) << Log();
  json reg = LastRegistration();
  ASSERT_TRUE(reg.is_object()) << Log();
  EXPECT_EQ(reg["capabilities"], json::array({"can-review"})) << reg.dump();
  EXPECT_EQ(ModelHeard(), "") << "the model was never asked";
}

// Turned off by the operator's explicit choice, the start says so.
TEST_F(BoxRunnerTest, BoxTurnedOffIsSaidAtStart) {
  model_.ReplyWith([](const fakes::RecordedRequest&) {
    return fakes::ModelReply::Calls({{"c1", "done", R"({"summary":"nothing"})"}});
  });
  testing::TempDir empty_path;
  StartRunner({{"sandbox", false}}, empty_path.path());
  (void)Outcome();
  EXPECT_NE(Log().find("executor: \"sandbox\": false in runner.json: the agent's commands run "
                       "without a box"),
            std::string::npos)
      << Log();
  for (const json& reg : Registrations()) {
    EXPECT_EQ(reg["capabilities"], json::array({"can-execute", "can-review"}));
  }
}

// Links from every file git writes in the worktree's git folders to a canary, planted from the
// box, go nowhere: the git folders are read-only there, the canary and origin stay unchanged and
// the runner's own commit lands on the task's branch.
TEST_F(BoxRunnerTest, GitFolderIsReadOnlyAndTheRunnersCommitFollowsNoLink) {
  const std::string canary = conf_.file("canary");
  std::ofstream(canary) << "untouched\n";
  const std::string main_before = git_.Git(git_.origin(), {"rev-parse", "main"});
  std::string plant = "bash -c 'for d in " + git_.repo() +
                      "/.git/worktrees/*; do for f in COMMIT_EDITMSG ORIG_HEAD logs/HEAD index "
                      "index.lock HEAD.lock; do ln -sf " +
                      canary + " $d/$f && echo planted; done; done; ln -sf " + git_.origin() +
                      "/refs/heads/main " + git_.repo() +
                      "/.git/logs/refs/heads/evil && echo planted; echo [plant]'";
  ScriptRuns({plant, "git commit -qam own; echo [commit $?]"});
  StartRunner(json::object());
  json out = Outcome();
  EXPECT_EQ(out["path"], std::string("/tasks/") + kTaskId + "/complete") << out.dump() << Log();
  std::string heard = ModelHeard();
  EXPECT_NE(heard.find("[plant]"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("\\nplanted"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("[commit 0]"), std::string::npos) << heard;
  EXPECT_EQ(ReadAll(canary), "untouched\n");
  EXPECT_EQ(git_.Git(git_.origin(), {"rev-parse", "main"}), main_before);
  EXPECT_EQ(git_.Git(git_.origin(), {"for-each-ref", "--format=%(refname)"}).find("evil"),
            std::string::npos);
}

// Outbound network asked for without its tool refuses execute work, naming the package.
TEST_F(BoxRunnerTest, OutboundNetworkWithoutPastaIsRefused) {
  testing::TempDir bin;
  for (const char* tool : {"bwrap", "prlimit", "setpriv", "bash", "git"}) {
    auto found = proc::look_path(tool);
    if (found) std::filesystem::create_symlink(*found, bin.file(tool));
  }
  StartRunner({{"outboundNetwork", true}}, bin.path());
  json out = Outcome();
  EXPECT_EQ(out["path"], std::string("/tasks/") + kTaskId + "/fail") << out.dump();
  EXPECT_NE(out.value("reason", "").find("install the package passt"), std::string::npos)
      << out.dump();
  EXPECT_EQ(LastRegistration()["capabilities"], json::array({"can-review"}));
}

// A work folder with less free space than the reserve: the runner registers again without
// can-execute and says so in its log, and offers it again once the space is back.
TEST_F(BoxRunnerTest, WorkFolderUnderItsReserveWithdrawsCanExecuteUntilSpaceIsBack) {
  testing::TempDir work;
  if (::mount("tmpfs", work.path().c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{work.path()};
  AnswerAsCoordinator(coord_);  // no task: only the registrations matter
  StartRunner({{"diskReserveMiB", 8}}, "/usr/bin:/bin", work.path());

  // Waits for a registration after the first seen ones that offers can-execute or not.
  auto registers = [&](size_t seen, bool execute) {
    return testing::WaitUntil(
        [&] {
          std::vector<json> regs = Registrations();
          for (size_t i = seen; i < regs.size(); ++i) {
            const json caps = regs[i].value("capabilities", json::array());
            if ((std::find(caps.begin(), caps.end(), "can-execute") != caps.end()) == execute) {
              return true;
            }
          }
          return false;
        },
        kPatience, std::chrono::milliseconds(100));
  };
  ASSERT_TRUE(registers(0, true)) << Log();

  size_t seen = Registrations().size();
  std::ofstream(work.file("fill")) << std::string(12 << 20, 'x');
  ASSERT_TRUE(registers(seen, false)) << Log();
  // The runner says so once the coordinator has taken its registration: wait for the line.
  auto logged = [&](const std::string& line) {
    return testing::WaitUntil([&] { return Log().find(line) != std::string::npos; }, kPatience);
  };
  EXPECT_TRUE(logged("free space in " + work.path() +
                     " is under the reserve of 8 MiB (\"diskReserveMiB\"): no longer offering "
                     "can-execute"))
      << Log();
  EXPECT_EQ(LastRegistration()["capabilities"], json::array({"can-review"}));

  seen = Registrations().size();
  std::filesystem::remove(work.file("fill"));
  ASSERT_TRUE(registers(seen, true)) << Log();
  EXPECT_TRUE(logged("free space is back above the reserve of 8 MiB: offering can-execute again"))
      << Log();
  runner_.Signal(SIGTERM);
  EXPECT_EQ(runner_.WaitExit(kPatience), 0) << Log();
}

// The home is empty (no shell history holding a join command), no capability is left even as
// root, no cover can be unmounted, and the coordinator's port on loopback is out of reach.
TEST_F(BoxRunnerTest, NoHistoryNoCapabilityNoLoopback) {
  std::filesystem::create_directories(git_.root() + "/home");
  std::ofstream(git_.root() + "/home/.bash_history")
      << "ludra runner join http://c --token ldr_history_token\n";
  const std::string port = coord_.url().substr(coord_.url().rfind(':') + 1);
  ScriptRuns({"cat ~/.bash_history; echo [history]", "bash probe.sh"},
             "grep CapEff /proc/self/status\n"
             "umount -l /usr; echo \"[umount $?]\"\n"
             "umount -l \"$HOME\"; echo \"[umount-home $?]\"\n"
             "umount -l /proc; echo \"[umount-proc $?]\"\n"
             "echo > /dev/tcp/127.0.0.1/" +
                 port + "; echo \"[loopback $?]\"\n");
  StartRunner(json::object());
  json out = Outcome();
  EXPECT_EQ(out["path"], std::string("/tasks/") + kTaskId + "/complete") << out.dump() << Log();
  const std::string told = ToolResults();
  EXPECT_EQ(told.find("command not permitted"), std::string::npos) << told;
  EXPECT_EQ(told.find("ldr_history_token"), std::string::npos) << told;
  EXPECT_NE(told.find("[history]"), std::string::npos) << told;
  EXPECT_NE(told.find("CapEff:\t0000000000000000"), std::string::npos) << told;
  for (std::string mark : {"[umount ", "[umount-home ", "[umount-proc ", "[loopback "}) {
    EXPECT_NE(told.find(mark), std::string::npos) << mark << "\n" << told;
    EXPECT_EQ(told.find(mark + "0]"), std::string::npos) << mark << "\n" << told;
  }
  if (::geteuid() == 0) {
    EXPECT_NE(Log().find("executor: the runner runs as root"), std::string::npos) << Log();
  }
}

// A folder the task left without rights, and a closed one 300 folders down, do not keep its
// worktree; a 4 GiB allocation fails its command alone and the task goes on to complete.
TEST_F(BoxRunnerTest, LockedFoldersGoAndLargeAllocationsFailAlone) {
  ScriptRuns({"bash probe.sh", "python3 -c 'bytearray(4 << 30)'; echo [alloc $?]"},
             "d=locked/inner/$(printf 'd/%.0s' $(seq 300)) && mkdir -p $d && echo x > $d/f && "
             "chmod 0555 $d && chmod 0 locked/inner locked\n"
             "echo \"[locked $?]\"\n");
  StartRunner(json::object());
  json out = Outcome();
  EXPECT_EQ(out["path"], std::string("/tasks/") + kTaskId + "/complete") << out.dump() << Log();
  const std::string told = ToolResults();
  EXPECT_EQ(told.find("command not permitted"), std::string::npos) << told;
  EXPECT_NE(told.find("[locked 0]"), std::string::npos) << told;
  EXPECT_NE(told.find("MemoryError"), std::string::npos) << told;
  EXPECT_NE(told.find("[alloc "), std::string::npos) << told;
  EXPECT_EQ(told.find("[alloc 0]"), std::string::npos) << told;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::error_code ec;
        // The runner's own folder for worktrees stays while it runs, empty.
        for (const auto& e : std::filesystem::directory_iterator(git_.tmp(), ec)) {
          if (e.path().filename().string().starts_with("ludra-wt-") &&
              !std::filesystem::is_empty(e.path(), ec)) {
            return false;
          }
        }
        return git_.Git(git_.repo(), {"worktree", "list", "--porcelain"}).find("ludra-wt-") ==
               std::string::npos;
      },
      kPatience))
      << Log();
  EXPECT_EQ(Log().find("executor: remove worktree"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("could not be removed"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("no longer offering can-execute"), std::string::npos) << Log();
}

}  // namespace
}  // namespace ludra::e2e
