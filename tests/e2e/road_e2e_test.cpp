// The road of one change as the README walks it, through the programs `make run` builds: the
// coordinator with authentication on, `ludra init` with the bootstrap admin token given to that
// one command, `ludra runner join` with the join token init printed, the runner configuration
// given an executor section and a model endpoint (a scripted model: this machine has no Ollama),
// the runner started without the admin token in its environment, then `task add`, `board`,
// `review list --all` and `land` with the token init saved. The runner claims the execute stage,
// writes a file in a git worktree and pushes its branch to a bare origin; its review approves it.
// The coordinator's records are checked over HTTP at each step.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "base/tabwriter.h"
#include "e2e/coordinator_process.h"
#include "executor/git_fixture.h"
#include "fakes/fake_models.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

using nlohmann::json;

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kRunner = LUDRA_RUNNER_BIN;
const std::string kLudra = LUDRA_CLI_BIN;

constexpr char kBrief[] = "Add a --version flag";
constexpr char kRunnerName[] = "lab-1";

// The bound only keeps a broken program from hanging the test; each look asks the programs again.
constexpr std::chrono::seconds kPatience{40};
constexpr std::chrono::milliseconds kPoll{50};

// Collects the event stream's "data:" payloads from the moment it is connected.
class EventTap {
 public:
  EventTap(const std::string& url, const std::string& token) {
    thread_ = std::jthread([this, url, token](std::stop_token stop) {
      net::HttpClient http(std::chrono::milliseconds(0));
      net::ClientRequest req;
      req.url = url;
      req.bearer(token);
      req.stop = stop;
      req.body_sink = [this](const net::ClientResponse&, std::string_view chunk) -> Status {
        std::lock_guard lock(mu_);
        text_.append(chunk);
        return {};
      };
      (void)http.send(req);
    });
  }
  bool connected() const { return Text().starts_with(": connected"); }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The events received so far, as (kind, task) pairs.
  std::set<std::pair<std::string, std::string>> Events() const {
    std::set<std::pair<std::string, std::string>> out;
    std::string text = Text();
    size_t pos = 0;
    while ((pos = text.find("data: ", pos)) != std::string::npos) {
      size_t end = text.find("\n\n", pos);
      if (end == std::string::npos) break;
      json e = json::parse(text.substr(pos + 6, end - pos - 6), nullptr, false);
      if (e.is_object()) out.emplace(e.value("kind", ""), e.value("taskId", ""));
      pos = end;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::jthread thread_;  // last: stopped and joined before the text goes
};

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    // make run ARGS="-auth": the database in data/, the address one that is free here.
    std::filesystem::create_directories(dir_.file("data"));
    coord_ = CoordinatorProcess::Start(kCoordinator, {"-db", dir_.file("data/ludra.db"), "-auth"},
                                       dir_.file("coordinator.log"));
    ASSERT_NE(coord_, nullptr) << ReadWholeFile(dir_.file("coordinator.log"));
    admin_ = BootstrapSecret(coord_->Log());
    ASSERT_FALSE(admin_.empty()) << coord_->Log();
    user_ = NewToken("operator", "user");
    ASSERT_FALSE(user_.empty());
  }

  void TearDown() override { coord_.reset(); }

  net::ClientResponse Call(const std::string& method, const std::string& path,
                           const std::string& token, const std::string& body = "") {
    return coord_->Call(http_, method, path, token, body);
  }

  json GetJSON(const std::string& path) {
    auto resp = Call("GET", path, admin_);
    EXPECT_EQ(resp.status, 200) << path << ": " << resp.body;
    return json::parse(resp.body, nullptr, false);
  }

  std::string NewToken(const std::string& name, const std::string& role) {
    auto resp = Call("POST", "/tokens", admin_,
                     json{{"name", name}, {"role", role}, {"project", ""}}.dump());
    if (resp.status != 200) return "";
    return json::parse(resp.body).value("secret", "");
  }

  // The road's shell: HOME is the sandbox's, LUDRA_COORDINATOR is exported, and LUDRA_TOKEN is
  // set only for the one command that is given a token.
  std::vector<std::string> ShellEnv(const testing::GitSandbox& git, const std::string& token = "") {
    std::vector<std::string> env{"HOME=" + home(git),
                                 "TMPDIR=" + git.tmp(),
                                 "GIT_CONFIG_GLOBAL=" + git.root() + "/home/gitconfig",
                                 "GIT_CONFIG_NOSYSTEM=1",
                                 "PATH=/usr/bin:/bin",
                                 "LUDRA_COORDINATOR=" + coord_->base_url()};
    if (!token.empty()) env.push_back("LUDRA_TOKEN=" + token);
    return env;
  }
  static std::string home(const testing::GitSandbox& git) { return git.root() + "/home"; }

  // build/cmd/ludra/ludra with the road's shell.
  Ran Ludra(const testing::GitSandbox& git, std::vector<std::string> args,
            const std::string& token = "") {
    args.insert(args.begin(), kLudra);
    proc::Options opts;
    opts.merge_stderr = false;
    opts.timeout = std::chrono::seconds(60);
    opts.env = ShellEnv(git, token);
    auto outcome = proc::run(args, opts);
    if (!outcome) return {};
    return {outcome->exit_status, outcome->output, outcome->errors};
  }
  // A client command with a token of the test's own (not part of the road).
  Ran LudraAs(const testing::GitSandbox& git, std::vector<std::string> args,
              const std::string& token) {
    return Ludra(git, std::move(args), token);
  }

  // The one task of the board that matches pred, or null.
  json FindTask(const std::function<bool(const json&)>& pred) {
    json tasks = GetJSON("/tasks");
    if (!tasks.is_array()) return nullptr;
    for (const json& t : tasks) {
      if (pred(t)) return t;
    }
    return nullptr;
  }
  json TaskById(const std::string& id) {
    return FindTask([&](const json& t) { return t.value("id", "") == id; });
  }

  // A runner configuration written by hand, with a runner token of its own.
  std::string RunnerConfig(const testing::GitSandbox& git, const std::string& model_url,
                           const std::string& build_test) {
    std::string token = NewToken("road", "runner");
    EXPECT_FALSE(token.empty());
    json cfg = {
        {"coordinator", coord_->base_url()},
        {"token", token},
        {"name", kRunnerName},
        {"pollIntervalSec", 1},
        {"updateCheckIntervalSec", -1},
        {"autoDetectModels", false},
        {"endpoints", json::array({{{"provider", "openai"},
                                    {"baseURL", model_url},
                                    {"model", "coder-1"},
                                    {"tier", 3}}})},
        {"executor",
         {{"repoDir", git.repo()},
          {"buildTest", build_test},
          {"baseRef", "main"},
          {"maxIters", 6}}},
    };
    std::string path = dir_.file("runner.json");
    std::ofstream(path) << cfg.dump();
    return path;
  }

  std::string RunnerLog() const { return ReadWholeFile(dir_.file("runner.log")); }

  testing::TempDir dir_{"ludra-road"};  // first: it goes after the programs writing into it
  net::HttpClient http_{std::chrono::seconds(10)};
  std::unique_ptr<CoordinatorProcess> coord_;
  std::string admin_, user_;
};

// The join token `ludra init` printed on its line "✓ join token:  <token>".
std::string JoinTokenOf(const std::string& out) {
  const std::string mark = "\u2713 join token:  ";
  size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return out.substr(at, out.find('\n', at) - at);
}

// The board as the client prints it for these tasks, in the coordinator's order.
std::string BoardOf(const json& tasks) {
  std::string table = "ID\tPRI\tTYPE\tSTATUS\tBRIEF\n";
  for (const json& t : tasks) {
    std::string brief = t["brief"];
    if (brief.size() > 40) brief = brief.substr(0, 37) + "...";
    table += t["id"].get<std::string>() + "\t" + std::to_string(t["priority"].get<int>()) + "\t" +
             t["type"].get<std::string>() + "\t" + t["status"].get<std::string>() + "\t" + brief +
             "\n";
  }
  return tabwriter::align(table);
}

TEST_F(RoadTest, ExecuteReviewChangeFromTaskAddToLand) {
  testing::GitSandbox git;  // HOME, TMPDIR and git's identity for this process and the runner

  // The model writes the file, says done, and later approves the change it is shown.
  fakes::FakeModelServer model(fakes::ModelApi::openai);
  model.Reply(fakes::ModelReply::Calls(
      {{"call-1", "write_file", R"({"path":"hello.txt","content":"hello\n"})"}}, 250000, 50000));
  model.Reply(fakes::ModelReply::Calls({{"call-2", "done", R"({"summary":"added hello.txt"})"}},
                                       250000, 50000));
  model.Reply(fakes::ModelReply::Text("approve", 1000000, 0));

  EventTap events(coord_->base_url() + "/events", user_);
  ASSERT_TRUE(testing::WaitUntil([&] { return events.connected(); }, kPatience, kPoll))
      << events.Text();

  // LUDRA_TOKEN=<that token> build/cmd/ludra/ludra init
  Ran init = Ludra(git, {"init"}, admin_);
  ASSERT_EQ(init.status, 0) << init.err << init.out;
  const std::string join = JoinTokenOf(init.out);
  ASSERT_FALSE(join.empty()) << init.out;

  // build/cmd/ludra/ludra runner join http://127.0.0.1:7000 --token <join token> --name lab-1
  Ran joined =
      Ludra(git, {"runner", "join", coord_->base_url(), "--token", join, "--name", kRunnerName});
  ASSERT_EQ(joined.status, 0) << joined.err << joined.out;

  // The executor section and, without Ollama here, a model endpoint go into the file join wrote.
  const std::string config = home(git) + "/.ludra/runner.json";
  json cfg = json::parse(ReadWholeFile(config), nullptr, false);
  ASSERT_TRUE(cfg.is_object()) << ReadWholeFile(config);
  EXPECT_EQ(cfg["token"], join);
  cfg["executor"] = {
      {"repoDir", git.repo()}, {"buildTest", "grep -qx hello hello.txt"}, {"maxIters", 30}};
  cfg["endpoints"] = json::array({{{"provider", "openai"},
                                   {"baseURL", model.base_url()},
                                   {"model", "coder-1"},
                                   {"apiKey", ""},
                                   {"tier", 3}}});
  std::ofstream(config) << cfg.dump(2);

  // build/cmd/ludra-runner/ludra-runner --config ~/.ludra/runner.json &
  testing::ChildProcess runner;
  ASSERT_TRUE(runner.Start({kRunner, "--config", config},
                           {.env = ShellEnv(git), .log = dir_.file("runner.log")}));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        json w = GetJSON("/workers");
        return w.is_array() && w.size() == 1;
      },
      kPatience, kPoll))
      << RunnerLog();
  // The runner works with its own token of the runner role, not with the administrator's.
  bool registered_as_runner = false;
  for (const json& e : GetJSON("/audit")) {
    if (e.value("action", "") == "POST" && e.value("target", "").starts_with("/workers")) {
      EXPECT_EQ(e["actor"], "runner join") << e.dump();
      registered_as_runner = true;
    }
  }
  EXPECT_TRUE(registered_as_runner);

  // 1. The operator submits the change; the coordinator stores it queued.
  // build/cmd/ludra/ludra task add "Add a --version flag" --pipeline execute-review
  Ran add = Ludra(git, {"task", "add", kBrief, "--pipeline", "execute-review"});
  ASSERT_EQ(add.status, 0) << add.err;
  ASSERT_EQ(add.out.size(), 17u) << add.out;
  const std::string parent = add.out.substr(0, 16);
  json p = TaskById(parent);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["pipeline"], "execute-review");
  EXPECT_EQ(p["project"], "default");
  EXPECT_EQ(p["priority"], 3);

  // 2. The reactor blocks the parent behind an execute stage; the runner claims and runs it.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return TaskById(parent)["status"] == "blocked"; }, kPatience, kPoll))
      << coord_->Log();
  json exec;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        exec = FindTask([](const json& t) { return t["type"] == "execute"; });
        return exec.is_object() && exec["status"] == "done";
      },
      kPatience, kPoll))
      << RunnerLog() << coord_->Log();
  const std::string exec_id = exec["id"];
  const std::string branch = "co/lab-1/" + exec_id.substr(0, 8);
  EXPECT_EQ(exec["brief"], kBrief);
  EXPECT_EQ(exec["requiredCaps"], json::array({"can-execute"}));
  const std::string result = exec["resultRef"];
  EXPECT_TRUE(result.starts_with("branch=" + branch + " committed=true passed=true\n\n")) << result;

  // The branch is in the bare origin and holds the file.
  EXPECT_TRUE(git.OriginHas(branch));
  EXPECT_EQ(git.Git(git.origin(), {"show", branch + ":hello.txt"}), "hello");
  EXPECT_EQ(git.Git(git.origin(), {"rev-parse", branch + "^"}),
            git.Git(git.origin(), {"rev-parse", "main"}));

  // 3. The review stage carries the execute result and is approved by the same runner.
  json review;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        review = FindTask([](const json& t) { return t["type"] == "review"; });
        return review.is_object() && review["status"] == "done";
      },
      kPatience, kPoll))
      << RunnerLog() << coord_->Log();
  const std::string review_id = review["id"];
  EXPECT_EQ(review["resultRef"], "approve");
  EXPECT_EQ(review["brief"], "Review the draft for task " + parent);
  EXPECT_EQ(review["contextRefs"], json::array({result}));

  // 4. The client shows the states.
  Ran list = Ludra(git, {"review", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "ID  STATUS  PROJECT  BRIEF\n(no pending reviews)\n");
  // build/cmd/ludra/ludra review list --all
  Ran all = Ludra(git, {"review", "list", "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            tabwriter::align("ID\tSTATUS\tPROJECT\tBRIEF\n" + review_id +
                             "\tdone\tdefault\tReview the draft for task " + parent + "\n"));
  Ran show = Ludra(git, {"review", "show", review_id.substr(0, 6)});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "Review task " + review_id + "  [done]\nProject: default\n\n" +
                          "Review the draft for task " + parent +
                          "\n\n--- change under review ---\n" + result + "\n");
  // build/cmd/ludra/ludra board
  Ran board = Ludra(git, {"board"});
  EXPECT_EQ(board.status, 0) << board.err;
  EXPECT_EQ(board.out, BoardOf(GetJSON("/tasks?project=default")));
  // The parent's empty type is a column of blanks as wide as "execute" and its padding.
  EXPECT_NE(board.out.find(parent + "  3" + std::string(13, ' ') + "blocked  " + kBrief + "\n"),
            std::string::npos)
      << board.out;

  // Landing needs an admin token.
  Ran refused = LudraAs(git, {"land", parent}, user_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ludra land: POST /tasks/" + parent + "/land: unexpected status 403\n");

  // 5. Once the reactor has read the verdict the pipeline is approved and the land goes through.
  // build/cmd/ludra/ludra land <parent id>
  Ran land;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        land = Ludra(git, {"land", parent});
        return land.status == 0;
      },
      kPatience, kPoll))
      << land.err;
  EXPECT_EQ(land.out, "landed " + parent + "\n" + result + "\n");
  json landed = TaskById(parent);
  EXPECT_EQ(landed["status"], "done");
  EXPECT_EQ(landed["resultRef"], result);
  Ran again = Ludra(git, {"land", parent});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "ludra land: POST /tasks/" + parent + "/land: unexpected status 400\n");

  Ran done = Ludra(git, {"board", "--status", "done"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, BoardOf(GetJSON("/tasks?project=default&status=done")));
  EXPECT_EQ(GetJSON("/tasks?status=done").size(), 3u);

  // The ledger: both stages on a free endpoint, so all of it counts as avoided frontier cost at
  // the reference prices 3 and 15: execute 0.5M in and 0.1M out, review 1M in.
  json cost;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        cost = GetJSON("/cost?since=0");
        return cost.is_object() && cost["frontierAvoided"].is_number() &&
               std::abs(cost["frontierAvoided"].get<double>() - 6) < 1e-9;
      },
      kPatience, kPoll))
      << cost.dump();
  EXPECT_EQ(cost["frontierSpent"], 0);

  // Diagnostics: one success entry per stage, naming the runner and the model.
  json diag = GetJSON("/diag");
  std::set<std::pair<std::string, std::string>> entries;
  for (const json& d : diag) {
    entries.emplace(d.value("event", ""), d.value("taskId", ""));
    EXPECT_EQ(d["worker"], kRunnerName);
    EXPECT_EQ(d["model"], "coder-1");
  }
  EXPECT_EQ(entries, (std::set<std::pair<std::string, std::string>>{{"execute_ok", exec_id},
                                                                    {"review_ok", review_id}}));

  // The event stream saw every step: three creations, two hand-outs, three completions.
  std::set<std::pair<std::string, std::string>> want = {
      {"task.created", parent},      {"task.created", exec_id},    {"task.created", review_id},
      {"task.assigned", exec_id},    {"task.assigned", review_id}, {"task.completed", exec_id},
      {"task.completed", review_id}, {"task.completed", parent},
  };
  std::set<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        seen.clear();
        for (const auto& e : events.Events()) {
          if (e.first.starts_with("task.")) seen.insert(e);
        }
        return seen == want;
      },
      kPatience, kPoll))
      << events.Text();

  // The model was called twice by the agent loop and once for the review.
  size_t calls = 0;
  for (const auto& r : model.requests()) calls += r.path == "/v1/chat/completions";
  EXPECT_EQ(calls, 3u);
}

// A runner started from a shell that holds the administrator's token (the environment wins over
// the file, and the runner says so once) never hands that token to the code the model wrote: the
// build-and-test command sees an environment without it, and the repository's hooks never run.
TEST_F(RoadTest, ChildrenOfTheRunnerNeverSeeTheCoordinatorsToken) {
  testing::GitSandbox git;
  const std::string hook_env = dir_.file("hook-env.txt");
  const std::string hook = git.repo() + "/.git/hooks/pre-commit";
  std::ofstream(hook) << "#!/bin/sh\nenv > '" << hook_env << "'\n";
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);

  fakes::FakeModelServer model(fakes::ModelApi::openai);
  // The build runs in the box, where only the worktree is writable: its environment is written
  // there and reaches origin with the change.
  json makefile = {{"path", "Makefile"}, {"content", "all:\n\tenv > build-env.txt\n"}};
  model.Reply(fakes::ModelReply::Calls({{"call-1", "write_file", makefile.dump()}}, 1000, 100));
  model.Reply(fakes::ModelReply::Calls({{"call-2", "done", R"({"summary":"build"})"}}, 1000, 100));

  testing::ChildProcess runner;
  ASSERT_TRUE(runner.Start(
      {kRunner, "--config", RunnerConfig(git, model.base_url(), "make")},
      {.env = std::vector<std::string>{"HOME=" + git.root() + "/home", "TMPDIR=" + git.tmp(),
                                       "GIT_CONFIG_GLOBAL=" + git.root() + "/home/gitconfig",
                                       "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin",
                                       "LUDRA_TOKEN=" + admin_, "TORVIK_TOKEN=" + admin_},
       .log = dir_.file("runner.log")}));

  auto created =
      Call("POST", "/tasks", admin_, json{{"brief", "Add a Makefile"}, {"type", "execute"}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body).value("id", "");
  ASSERT_TRUE(
      testing::WaitUntil([&] { return TaskById(id)["status"] == "done"; }, kPatience, kPoll))
      << RunnerLog() << coord_->Log();
  EXPECT_NE(TaskById(id)["resultRef"].get<std::string>().find("committed=true passed=true"),
            std::string::npos)
      << TaskById(id);

  std::string env = git.Git(git.origin(), {"show", "co/" + std::string(kRunnerName) + "/" +
                                                       id.substr(0, 8) + ":build-env.txt"});
  EXPECT_NE(env.find("PATH="), std::string::npos) << "the build's environment was not written";
  EXPECT_EQ(env.find(admin_), std::string::npos) << env;
  EXPECT_EQ(env.find("LUDRA_TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find("TORVIK_TOKEN"), std::string::npos) << env;
  // The runner's own git runs no hook at all, so the repository's cannot read its environment.
  EXPECT_FALSE(std::filesystem::exists(hook_env));
  std::string log = RunnerLog();
  const std::string said = "config: the token from LUDRA_TOKEN replaces the config file's token\n";
  size_t at = log.find(said);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said once\n" << log;
  EXPECT_EQ(log.find(admin_), std::string::npos) << "the token is never logged";
}

// The road runs the client and the runner right after `make run`: that target builds them too.
TEST(MakeRunTest, BuildsEveryProgramTheRoadUses) {
  testing::TempDir build("ludra-make");
  auto outcome = proc::run({"make", "-n", "-C", LUDRA_SOURCE_DIR, "run", "BUILD=" + build.path()},
                           {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->success()) << outcome->output;
  std::string build_line;
  std::istringstream lines(outcome->output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("cmake --build " + build.path() + " ")) build_line = line + " ";
  }
  ASSERT_FALSE(build_line.empty()) << outcome->output;
  for (const char* program : {"ludra-coordinator", "ludra", "ludra-runner", "ludra-work"}) {
    EXPECT_NE(build_line.find(" " + std::string(program) + " "), std::string::npos)
        << program << " in: " << build_line;
  }
}

// The coordinator `make run` starts serves the runner and worker-app programs built beside it, so
// the installers and self-update work from a source checkout.
TEST(MakeRunTest, ServesTheProgramsItBuilt) {
  namespace fsys = std::filesystem;
  const std::string build =
      fsys::path(LUDRA_COORDINATOR_BIN).parent_path().parent_path().parent_path().string();
  auto outcome = proc::run({"make", "-n", "-C", LUDRA_SOURCE_DIR, "run", "BUILD=" + build},
                           {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->success()) << outcome->output;
  // The command line, its continued lines joined.
  const std::string program = build + "/cmd/ludra-coordinator/ludra-coordinator";
  std::string command;
  std::istringstream lines(outcome->output);
  for (std::string line; std::getline(lines, line);) {
    if (command.empty() && !line.starts_with(program + " ")) continue;
    const bool continued = line.ends_with("\\");
    command += continued ? line.substr(0, line.size() - 1) : line;
    if (!continued) break;
  }
  ASSERT_FALSE(command.empty()) << outcome->output;
  std::vector<std::string> args;
  std::istringstream words(command.substr(program.size()));
  for (std::string w; words >> w;) args.push_back(w);
  // Its own database and address; every other option as make gives it.
  testing::TempDir dir("ludra-make-run");
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-addr" && i + 1 < args.size()) {
      ++i;
    } else if (args[i] == "-db" && i + 1 < args.size()) {
      kept.insert(kept.end(), {"-db", dir.file("data/ludra.db")});
      ++i;
    } else {
      kept.push_back(args[i]);
    }
  }
  fsys::create_directories(dir.file("data"));
  auto coord = CoordinatorProcess::Start(program, kept, dir.file("coordinator.log"));
  ASSERT_NE(coord, nullptr) << command;
  net::HttpClient client(std::chrono::seconds(30));
  for (const char* path : {"/install-work.sh", "/runner/version", "/update/work/manifest"}) {
    EXPECT_EQ(coord->Call(client, "GET", path).status, 200) << path << "\n" << coord->Log();
  }
}

}  // namespace
}  // namespace ludra::e2e
