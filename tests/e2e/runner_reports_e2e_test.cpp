// A runner's results against a coordinator that does not take them: the real coordinator killed
// (kill -9) and started again on the same database while the real runner works, the runner itself
// killed with a result it could not deliver or at random points of its work, and a result too
// large for the coordinator.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "e2e/runner_surroundings.h"
#include "fakes/fake_http.h"
#include "fakes/fake_models.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

const std::string kRunner = LUDRA_RUNNER_BIN;
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;

// The bound only keeps a broken program from hanging the test.
constexpr std::chrono::minutes kPatience{2};

// The answer the scripted model gives to a brief: the result each task must end with.
std::string AnswerTo(const std::string& brief) { return "done: " + brief; }

#ifdef __SANITIZE_ADDRESS__
// A sanitized program starts several times slower, and each coordinator start costs the runner a
// longer wait before its next try: fewer kills keep the tests within their time on a busy machine.
constexpr int kKills = 10;
#else
constexpr int kKills = 25;
#endif

// The brief whose answer is larger than the coordinator takes.
const std::string kHugeBrief = "huge";
constexpr size_t kHugeAnswer = 11'000'000;

size_t CountIn(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Stands between the runner and the coordinator and passes every request on, except that it can
// lose the answer to a claim the coordinator made (as a proxy whose upstream connection broke, or
// a coordinator killed as the answer left) and refuse the runner's look at the tasks it holds.
class CoordinatorProxy {
 public:
  explicit CoordinatorProxy(std::string upstream) : upstream_(std::move(upstream)) {
    fake_.otherwise([this](const fakes::RecordedRequest& r) { return Pass(r); });
  }

  std::string url() const { return fake_.url(); }
  // The next claim the coordinator makes answers 502 instead of its task.
  void LoseNextClaimAnswer() { lose_claim_ = true; }
  // The next look at the tasks a worker holds answers 503 without reaching the coordinator.
  void RefuseNextHeldLook() { refuse_look_ = true; }
  size_t HeldLooks() const { return looks_; }
  size_t ClaimsLost() const { return claims_lost_; }

 private:
  static bool IsHeldLook(const fakes::RecordedRequest& r) {
    return r.method == "GET" && r.path == "/tasks" &&
           r.target.find("status=claimed") != std::string::npos &&
           r.target.find("worker=") != std::string::npos;
  }

  fakes::ScriptedResponse Pass(const fakes::RecordedRequest& r) {
    fakes::ScriptedResponse out;
    if (IsHeldLook(r) && refuse_look_.exchange(false)) {
      out.status = 503;
      out.body = "busy";
      return out;
    }
    net::ClientRequest req;
    req.method = r.method;
    req.url = upstream_ + r.target;
    req.body = r.body;
    for (const char* name : {"Authorization", "Content-Type", "Idempotency-Key"}) {
      if (r.has_header(name)) req.headers.set(name, r.header(name));
    }
    auto resp = http_.send(req);
    if (!resp) {
      out.status = 502;
      out.body = resp.error().message;
      return out;
    }
    if (IsHeldLook(r) && resp->status == 200) ++looks_;
    if (r.method == "GET" && r.path == "/next" && resp->status == 200 &&
        lose_claim_.exchange(false)) {
      ++claims_lost_;
      out.status = 502;
      out.body = "upstream connection reset";
      return out;
    }
    out.status = resp->status;
    out.body = std::move(resp->body);
    out.content_type = resp->headers.get("Content-Type");
    if (std::string after = resp->headers.get("Retry-After"); !after.empty()) {
      out.headers.push_back({"Retry-After", after});
    }
    return out;
  }

  const std::string upstream_;
  net::HttpClient http_{std::chrono::seconds(30)};
  std::atomic<bool> lose_claim_{false}, refuse_look_{false};
  std::atomic<size_t> looks_{0}, claims_lost_{0};
  fakes::FakeHttp fake_;  // last: stopped before what its handler uses goes
};

// One coordinator on a fixed port and database, killed and started again as the test says, a
// scripted Ollama that can hold a call until the test lets it go, and the runner's files.
class RunnerReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    ollama_.SetInstalled({"qwen"});
    ollama_.ReplyWith([this](const fakes::RecordedRequest& r) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      std::string prompt = body.is_object() ? body.value("prompt", "") : "";
      if (hold_next_.exchange(false)) {
        held_ = true;
        (void)testing::WaitUntil([&] { return release_.load(); }, std::chrono::minutes(5));
        release_ = false;
        held_ = false;
      }
      ++answered_;
      {
        std::lock_guard lock(answers_mu_);
        ++answers_[prompt];
      }
      if (prompt == kHugeBrief) return fakes::ModelReply::Text(std::string(kHugeAnswer, 'x'), 7, 3);
      return fakes::ModelReply::Text(AnswerTo(prompt), 10, 5);
    });
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    // Authentication is on, as deployed: the runner reports with a runner's token, the test acts
    // as an administrator.
    std::vector<std::string> secrets;
    ASSERT_TRUE(MakeDatabaseWithTokens(
        dir_.file("ludra.db"), {{"e2e-runner", "runner"}, {"e2e-admin", "admin"}}, secrets));
    runner_token_ = secrets[0];
    admin_token_ = secrets[1];
    StartCoordinator();
    cfg_ = dir_.file("runner") + "/runner.json";
    std::filesystem::create_directories(dir_.file("runner"));
    std::ofstream(cfg_) << R"({"coordinator":")" + Base() + R"(","token":")" + runner_token_ +
                               R"(","name":"e2e-spool","pollIntervalSec":1,)"
                               R"("updateCheckIntervalSec":-1,"endpoints":[{"provider":"ollama",)"
                               R"("baseURL":")" +
                               ollama_.base_url() + R"(","model":"qwen","tier":2,"numCtx":4096}]})";
  }
  void TearDown() override {
    release_ = true;  // before the model server goes, whatever the outcome
    if (runner_) runner_->Kill();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Spool() const { return dir_.file("runner") + "/runner.spool"; }

  // Starts the coordinator on the test's port and database and waits until it answers. The
  // port of a process just killed can take a moment to be free again.
  void StartCoordinator() {
    coordinator_ = std::make_unique<testing::ChildProcess>();
    const std::string log = dir_.file("coordinator-" + std::to_string(++starts_) + ".log");
    net::HttpClient probe(std::chrono::seconds(2));
    bool up = testing::WaitUntil(
        [&] {
          if (coordinator_->pid() > 0 &&
              !coordinator_->Wait(std::chrono::milliseconds(0)).has_value()) {
            net::ClientRequest req;
            req.url = Base() + "/healthz";
            auto resp = probe.send(req);
            return resp && resp->status == 200;
          }
          coordinator_ = std::make_unique<testing::ChildProcess>();
          EXPECT_TRUE(coordinator_->Start({kCoordinator, "-db", dir_.file("ludra.db"), "-auth",
                                           "-addr", "127.0.0.1:" + std::to_string(port_)},
                                          {.log = log}));
          return false;
        },
        kPatience, std::chrono::milliseconds(50));
    ASSERT_TRUE(up) << ReadWholeFile(log);
  }
  void KillCoordinator() { coordinator_->Kill(); }

  void StartRunner(const std::string& log) {
    runner_ = std::make_unique<testing::ChildProcess>();
    runner_log_ = dir_.file(log);
    ASSERT_TRUE(runner_->Start(
        {kRunner, "--config", cfg_},
        {.env = std::vector<std::string>{"HOME=" + dir_.path(), "PATH=/usr/bin:/bin"},
         .log = runner_log_,
         .out = runner_log_ + ".out"}));
  }
  std::string RunnerLog() const { return ReadWholeFile(runner_log_); }
  // The runner through a stand-in for the coordinator at url.
  void StartRunnerVia(const std::string& log, const std::string& url) {
    runner_ = std::make_unique<testing::ChildProcess>();
    runner_log_ = dir_.file(log);
    ASSERT_TRUE(runner_->Start(
        {kRunner, "--config", cfg_, "--coordinator", url},
        {.env = std::vector<std::string>{"HOME=" + dir_.path(), "PATH=/usr/bin:/bin"},
         .log = runner_log_,
         .out = runner_log_ + ".out"}));
  }
  // The runner's worker as the runner registers it (the coordinator gives a known name the same
  // worker again).
  std::string RegisterRunnerWorker() {
    net::ClientRequest req;
    req.method = "POST";
    req.url = Base() + "/workers/register";
    req.body = R"({"name":"e2e-spool","capabilities":[]})";
    req.headers.set("Authorization", "Bearer " + runner_token_);
    req.headers.set("Content-Type", "application/json");
    auto resp = http_.send(req);
    EXPECT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().message);
    auto v = nlohmann::json::parse(resp ? resp->body : "", nullptr, false);
    return v.is_object() ? v.value("id", "") : "";
  }
  // Waits until the task has left "claimed"; its board entry then.
  nlohmann::json WaitUnclaimed(const std::string& id) {
    nlohmann::json task;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          task = Board()[id];
          return task.is_object() && task["status"] != "claimed" && task["status"] != "queued";
        },
        kPatience, std::chrono::milliseconds(250)))
        << task.dump() << "\n"
        << RunnerLog();
    return task;
  }

  net::ClientResponse Call(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = Base() + path;
    req.body = body;
    req.headers.set("Authorization", "Bearer " + admin_token_);
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    auto resp = http_.send(req);
    return resp ? *resp : net::ClientResponse{};
  }
  std::string CreateTask(const std::string& brief) {
    auto created = Call("POST", "/tasks",
                        R"({"brief":")" + brief + R"(","type":"draft","priority":2,"project":""})");
    EXPECT_EQ(created.status, 200) << created.body;
    auto v = nlohmann::json::parse(created.body, nullptr, false);
    return v.is_object() ? v.value("id", "") : "";
  }
  // Posts the next task, "job N" where N tasks were posted before, into brief_of (id -> brief).
  void PostTask(std::map<std::string, std::string>& brief_of) {
    std::string brief = "job " + std::to_string(brief_of.size());
    std::string id = CreateTask(brief);
    ASSERT_FALSE(id.empty());
    brief_of[id] = brief;
  }
  // Tasks "job 0" to "job N-1", as id -> brief.
  std::map<std::string, std::string> CreateTasks(int n) {
    std::map<std::string, std::string> brief_of;
    for (int i = 0; i < n; ++i) PostTask(brief_of);
    return brief_of;
  }
  // The board as id -> task; empty when the coordinator does not answer (or limits the rate).
  std::map<std::string, nlohmann::json> Board() {
    std::map<std::string, nlohmann::json> out;
    auto tasks = nlohmann::json::parse(Call("GET", "/tasks").body, nullptr, false);
    if (!tasks.is_array()) return out;
    for (auto& t : tasks) out[t["id"].get<std::string>()] = t;
    return out;
  }
  size_t SpoolFiles() const {
    size_t n = 0;
    if (!std::filesystem::exists(Spool())) return 0;
    for (const auto& e : std::filesystem::directory_iterator(Spool())) {
      n += e.path().extension() == ".json" && !e.path().filename().string().starts_with(".");
    }
    return n;
  }

  // Holds the model's next call until Release; true once a call is held.
  void HoldNextCall() { hold_next_ = true; }
  bool WaitHeld() {
    return testing::WaitUntil([&] { return held_.load(); }, kPatience);
  }
  void Release() { release_ = true; }

  testing::TempDir dir_;
  fakes::FakeModelServer ollama_{fakes::ModelApi::ollama};
  std::atomic<bool> hold_next_{false}, held_{false}, release_{false};
  std::atomic<int> answered_{0};
  std::mutex answers_mu_;
  std::map<std::string, int> answers_;  // model answers given, by brief
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<testing::ChildProcess> coordinator_;
  std::unique_ptr<testing::ChildProcess> runner_;
  std::string cfg_, runner_log_;
  std::string runner_token_, admin_token_;
  net::HttpClient http_{std::chrono::seconds(10)};
};

// Tasks posted while the coordinator is killed 25 times (10 when sanitized), each time while the
// runner is finishing a task (so its report meets a dead coordinator), and started again on the
// same database: every result arrives, whole, once; nothing stays claimed and nothing is charged
// twice.
TEST_F(RunnerReportsTest, CoordinatorKilledWhileResultsAreReportedLosesNone) {
  std::map<std::string, std::string> brief_of = CreateTasks(10);
  ASSERT_EQ(brief_of.size(), size_t{10});
  // A runner on a fast machine empties any queue posted up front before the last kill: each wait
  // for a model call below posts the task that call can be for.
  StartRunner("runner.log");

  for (int kill = 0; kill < kKills; ++kill) {
    HoldNextCall();
    ASSERT_NO_FATAL_FAILURE(PostTask(brief_of));
    ASSERT_TRUE(WaitHeld()) << "kill " << kill << "\n" << RunnerLog();
    KillCoordinator();
    const size_t kept = CountIn(RunnerLog(), "(kept; next try in ");
    Release();
    // The runner has met the dead coordinator with its result before it comes back.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return CountIn(RunnerLog(), "(kept; next try in ") > kept; }, kPatience))
        << "kill " << kill << "\n"
        << RunnerLog();
    StartCoordinator();
    // Another task or so before the next kill: the runner works again after the restart.
    const int before = answered_.load();
    ASSERT_NO_FATAL_FAILURE(PostTask(brief_of));
    ASSERT_TRUE(testing::WaitUntil([&] { return answered_.load() > before; }, kPatience))
        << RunnerLog();
  }
  const int tasks = static_cast<int>(brief_of.size());

  std::map<std::string, nlohmann::json> board;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        board = Board();
        if (board.size() != brief_of.size()) return false;
        for (auto& [id, t] : board) {
          if (t["status"] != "done") return false;
        }
        return SpoolFiles() == 0;
      },
      kPatience, std::chrono::milliseconds(250)))
      << RunnerLog();
  for (auto& [id, brief] : brief_of) {
    EXPECT_EQ(board[id]["resultRef"], AnswerTo(brief)) << id;
  }
  EXPECT_EQ(answered_.load(), tasks);  // none handed out twice
  EXPECT_EQ(CountIn(RunnerLog(), "runner restarted while working on it"), 0u);

  KillCoordinator();
  SQLite::Database db(dir_.file("ludra.db"), SQLite::OPEN_READONLY);
  SQLite::Statement events(db,
                           "SELECT COUNT(*), COUNT(DISTINCT task_id) FROM events "
                           "WHERE kind = 'task.completed'");
  ASSERT_TRUE(events.executeStep());
  EXPECT_EQ(events.getColumn(0).getInt(), tasks);  // each task done once
  EXPECT_EQ(events.getColumn(1).getInt(), tasks);
  SQLite::Statement ledger(
      db, "SELECT COUNT(*), COUNT(DISTINCT task_id), COUNT(DISTINCT report_key) FROM ledger");
  ASSERT_TRUE(ledger.executeStep());
  EXPECT_EQ(ledger.getColumn(0).getInt(), tasks);  // each charged once
  EXPECT_EQ(ledger.getColumn(1).getInt(), tasks);
  EXPECT_EQ(ledger.getColumn(2).getInt(), tasks);  // under the name its runner gave it
}

// A runner killed while its finished result waits in the spool delivers it when it starts again,
// and does not fail that task as restarted.
TEST_F(RunnerReportsTest, RunnerKilledWithASpooledResultDeliversItAfterItsRestart) {
  std::string id = CreateTask("the one");
  HoldNextCall();
  StartRunner("first.log");
  ASSERT_TRUE(WaitHeld()) << RunnerLog();
  KillCoordinator();
  Release();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return RunnerLog().find("(kept; next try in ") != std::string::npos; }, kPatience))
      << RunnerLog();
  runner_->Signal(SIGKILL);
  runner_->WaitExit(kPatience);
  EXPECT_GE(SpoolFiles(), 1u);

  StartCoordinator();
  EXPECT_EQ(Board()[id]["status"], "claimed");
  StartRunner("second.log");
  nlohmann::json task;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        task = Board()[id];
        return task.is_object() && task["status"] != "claimed" && SpoolFiles() == 0;
      },
      kPatience, std::chrono::milliseconds(250)))
      << task.dump() << "\n"
      << RunnerLog();
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["resultRef"], AnswerTo("the one"));
  EXPECT_EQ(RunnerLog().find("runner restarted while working on it"), std::string::npos);
  EXPECT_NE(RunnerLog().find("report(s) left by an earlier run to deliver"), std::string::npos)
      << RunnerLog();
  EXPECT_EQ(answered_.load(), 1);

  // A stop signal still ends the runner at once.
  runner_->Signal(SIGTERM);
  EXPECT_EQ(runner_->WaitExit(kPatience), 0) << RunnerLog();
}

// A second runner process under the same name, started while the first works on a slow task, is
// refused the name with the reason and fails nothing of the first's: the task ends done, with
// the first's result.
TEST_F(RunnerReportsTest, ASecondRunnerOfOneNameLeavesTheFirstsWorkAlone) {
  std::string id = CreateTask("the slow one");
  HoldNextCall();
  StartRunner("first.log");
  ASSERT_TRUE(WaitHeld()) << RunnerLog();

  const std::string other_cfg = dir_.file("other") + "/runner.json";
  std::filesystem::create_directories(dir_.file("other"));
  std::filesystem::copy_file(cfg_, other_cfg);
  testing::ChildProcess other;
  const std::string other_log = dir_.file("other.log");
  ASSERT_TRUE(
      other.Start({kRunner, "--config", other_cfg},
                  {.env = std::vector<std::string>{"HOME=" + dir_.path(), "PATH=/usr/bin:/bin"},
                   .log = other_log,
                   .out = other_log + ".out"}));
  const int exited = other.WaitExit(kPatience);
  EXPECT_GT(exited, 0) << ReadWholeFile(other_log);
  EXPECT_NE(ReadWholeFile(other_log).find("in use by another running runner"), std::string::npos)
      << ReadWholeFile(other_log);

  Release();
  nlohmann::json task = WaitUnclaimed(id);
  EXPECT_EQ(task["status"], "done") << task.dump() << "\n" << RunnerLog();
  EXPECT_EQ(task["resultRef"], AnswerTo("the slow one"));
}

// The runner killed (kill -9) at random points of its work, 25 times, and started again: a task
// done has its ledger row, no row is written twice, and no task has more rows than the model
// answered for it. (A task whose runner died before its result was kept is failed as restarted.)
TEST_F(RunnerReportsTest, RunnerKilledAtRandomPointsLeavesNoDoneTaskWithoutItsCost) {
  std::map<std::string, std::string> brief_of = CreateTasks(15);
  ASSERT_EQ(brief_of.size(), size_t{15});
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 40);
  for (int kill = 0; kill < kKills; ++kill) {
    HoldNextCall();
    // However many tasks the runner got through before its last kill, one is left to hold.
    ASSERT_NO_FATAL_FAILURE(PostTask(brief_of));
    StartRunner("runner-" + std::to_string(kill) + ".log");
    ASSERT_TRUE(WaitHeld()) << "kill " << kill << "\n" << RunnerLog();
    Release();
    // Somewhere while the answer comes back, is kept and is reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    runner_->Signal(SIGKILL);
    runner_->WaitExit(kPatience);
  }
  StartRunner("runner-last.log");

  std::map<std::string, nlohmann::json> board;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        board = Board();
        if (board.size() != brief_of.size()) return false;
        for (auto& [id, t] : board) {
          if (t["status"] != "done" && t["status"] != "failed") return false;
        }
        return SpoolFiles() == 0;
      },
      kPatience, std::chrono::milliseconds(250)))
      << RunnerLog();
  KillCoordinator();

  SQLite::Database db(dir_.file("ludra.db"), SQLite::OPEN_READONLY);
  SQLite::Statement keys(db, "SELECT COUNT(*), COUNT(DISTINCT report_key) FROM ledger");
  ASSERT_TRUE(keys.executeStep());
  EXPECT_EQ(keys.getColumn(0).getInt(), keys.getColumn(1).getInt());  // none written twice
  int done = 0;
  for (auto& [id, brief] : brief_of) {
    SQLite::Statement rows(db, "SELECT COUNT(*) FROM ledger WHERE task_id = ?");
    rows.bind(1, id);
    ASSERT_TRUE(rows.executeStep());
    const int charged = rows.getColumn(0).getInt();
    std::lock_guard lock(answers_mu_);
    EXPECT_LE(charged, answers_[brief]) << id;
    if (board[id]["status"] == "done") {
      ++done;
      EXPECT_EQ(board[id]["resultRef"], AnswerTo(brief)) << id;
      EXPECT_GE(charged, 1) << id << " is done without its ledger row";
    }
  }
  EXPECT_GT(done, 0);
}

// A result larger than the coordinator takes ends its task: failed, saying why, and charged; the
// runner goes on to the next task.
TEST_F(RunnerReportsTest, AResultTooLargeForTheCoordinatorFailsItsTask) {
  std::string huge = CreateTask(kHugeBrief);
  std::string next = CreateTask("after it");
  StartRunner("runner.log");
  std::map<std::string, nlohmann::json> board;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        board = Board();
        return board.size() == 2 && board[huge]["status"] == "failed" &&
               board[next]["status"] == "done" && SpoolFiles() == 0;
      },
      kPatience, std::chrono::milliseconds(250)))
      << board[huge].dump() << "\n"
      << RunnerLog();
  EXPECT_EQ(board[huge]["resultRef"], "result of 11 MB is over the coordinator's limit of 10 MiB");
  EXPECT_NE(RunnerLog().find("(refused for good; the task is failed instead: result of 11 MB"),
            std::string::npos)
      << RunnerLog();
  KillCoordinator();
  SQLite::Database db(dir_.file("ludra.db"), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT tokens_in, tokens_out FROM ledger WHERE task_id = ?");
  rows.bind(1, huge);
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getInt(), 7);
  EXPECT_EQ(rows.getColumn(1).getInt(), 3);
}

// A claim whose answer never reached the runner (the coordinator made it, the proxy lost its 200)
// leaves the task with a live, idle runner only until the runner next compares the coordinator's
// claims with what it works on: the failed poll makes that due, and the task is failed saying
// why.
TEST_F(RunnerReportsTest, AClaimWhoseAnswerIsLostEndsWithinTwoMinutes) {
  CoordinatorProxy proxy(Base());
  proxy.LoseNextClaimAnswer();
  std::string id = CreateTask("the lost one");
  StartRunnerVia("runner.log", proxy.url());
  nlohmann::json task = WaitUnclaimed(id);
  EXPECT_EQ(proxy.ClaimsLost(), 1u);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["resultRef"], "runner was not working on it: the answer to its claim was lost");
  EXPECT_EQ(answered_.load(), 0);
  EXPECT_NE(RunnerLog().find("claim next: "), std::string::npos) << RunnerLog();
}

// A runner that starts while the coordinator cannot say what it holds (one 503) looks again on
// its next pass: the task an earlier run left claimed is failed as restarted.
TEST_F(RunnerReportsTest, ARefusedHeldTaskLookAtStartIsTriedAgain) {
  std::string worker = RegisterRunnerWorker();
  ASSERT_FALSE(worker.empty());
  std::string id = CreateTask("left by the last run");
  auto claimed = Call("GET", "/next?worker=" + worker);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  CoordinatorProxy proxy(Base());
  proxy.RefuseNextHeldLook();
  StartRunnerVia("runner.log", proxy.url());
  nlohmann::json task = WaitUnclaimed(id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["resultRef"], "runner restarted while working on it");
  EXPECT_NE(RunnerLog().find("list held tasks: GET /tasks?status=claimed&worker=" + worker +
                             ": unexpected status 503"),
            std::string::npos)
      << RunnerLog();
}

// A claim made for the runner's worker behind its back (no poll of the runner fails) ends at the
// runner's periodic comparison, every other heartbeat interval.
TEST_F(RunnerReportsTest, AClaimTheRunnerNeverSawEndsAtItsPeriodicLook) {
  std::ofstream(cfg_) << R"({"coordinator":")" + Base() + R"(","token":")" + runner_token_ +
                             R"(","name":"e2e-spool","pollIntervalSec":1,"heartbeatIntervalSec":1,)"
                             R"("updateCheckIntervalSec":-1,"endpoints":[{"provider":"ollama",)"
                             R"("baseURL":")" +
                             ollama_.base_url() + R"(","model":"qwen","tier":2,"numCtx":4096}]})";
  CoordinatorProxy proxy(Base());
  StartRunnerVia("runner.log", proxy.url());
  // Started: its first look is done.
  ASSERT_TRUE(testing::WaitUntil([&] { return proxy.HeldLooks() >= 1; }, kPatience)) << RunnerLog();
  std::string worker = RegisterRunnerWorker();
  // A task this runner cannot take, claimed for it by someone else.
  auto created = Call("POST", "/tasks",
                      R"({"brief":"not for it","type":"draft","priority":2,"project":"",)"
                      R"("requiredCaps":["nobody-has-this"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = nlohmann::json::parse(created.body).value("id", "");
  auto claimed = Call("POST", "/tasks/" + id + "/claim", R"({"worker":")" + worker + R"("})");
  ASSERT_EQ(claimed.status, 204) << claimed.body;
  nlohmann::json task = WaitUnclaimed(id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["resultRef"], "runner was not working on it: the answer to its claim was lost");
  EXPECT_EQ(answered_.load(), 0);
}

// The spend of a task that moved on while its model call ran stays in the ledger: released and
// claimed by another worker meanwhile, its completion is refused (409) but the call's ledger entry
// is kept; the task back with the same runner later is charged again when it completes it.
TEST_F(RunnerReportsTest, AMovedTasksSpendStaysInTheLedger) {
  std::string id = CreateTask("moved on");
  HoldNextCall();
  StartRunner("runner.log");
  ASSERT_TRUE(WaitHeld()) << RunnerLog();
  const std::string first = Board()[id]["assignedWorker"];
  auto released = Call("POST", "/tasks/" + id + "/release?worker=" + first);
  ASSERT_EQ(released.status, 204) << released.body;
  auto taken = Call("POST", "/tasks/" + id + "/claim", R"({"worker":"someone-else"})");
  ASSERT_EQ(taken.status, 204) << taken.body;
  Release();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return RunnerLog().find("unexpected status 409 (dropped") != std::string::npos; },
      kPatience))
      << RunnerLog();
  // Back in the queue: the same runner takes it again and completes it.
  released = Call("POST", "/tasks/" + id + "/release?worker=someone-else");
  ASSERT_EQ(released.status, 204) << released.body;
  nlohmann::json task;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        task = Board()[id];
        return task.is_object() && task["status"] == "done" && SpoolFiles() == 0;
      },
      kPatience, std::chrono::milliseconds(250)))
      << task.dump() << "\n"
      << RunnerLog();
  EXPECT_EQ(answered_.load(), 2);

  KillCoordinator();
  SQLite::Database db(dir_.file("ludra.db"), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT COUNT(*), TOTAL(tokens_in) FROM ledger WHERE task_id = ?");
  rows.bind(1, id);
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getInt(), 2) << "both calls are charged";
  EXPECT_EQ(rows.getColumn(1).getDouble(), 20.0);
}

// The completion's answer held by a stand-in coordinator, the runner killed meanwhile: started
// again, it delivers the completion and its ledger entry both.
TEST(RunnerHeldCompletionTest, AKillBetweenCompletionAndLedgerEntryDeliversBoth) {
  net::global_init();
  testing::TempDir dir;
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  ollama.Reply(fakes::ModelReply::Text("the answer", 10, 5));
  fakes::FakeHttp coord;
  AnswerAsCoordinator(coord, R"({"id":"t-1","brief":"b","type":"draft","status":"claimed"})");
  fakes::ScriptedResponse held;
  held.status = 204;
  held.delay = std::chrono::minutes(10);  // cut short when the fake stops
  coord.on("POST", "/tasks/t-1/complete", held);
  const std::string cfg = dir.file("runner.json");
  std::ofstream(cfg) << R"({"coordinator":")" + coord.url() +
                            R"(","token":"t","name":"e2e-held","pollIntervalSec":1,)"
                            R"("updateCheckIntervalSec":-1,"endpoints":[{"provider":"ollama",)"
                            R"("baseURL":")" +
                            ollama.base_url() + R"(","model":"qwen","tier":2,"numCtx":4096}]})";
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : coord.requests()) n += r.path == path;
    return n;
  };
  auto start = [&](testing::ChildProcess& p, const std::string& log) {
    return p.Start({kRunner, "--config", cfg},
                   {.env = std::vector<std::string>{"HOME=" + dir.path(), "PATH=/usr/bin:/bin"},
                    .log = dir.file(log),
                    .out = dir.file(log + ".out")});
  };
  testing::ChildProcess first;
  ASSERT_TRUE(start(first, "first.log"));
  ASSERT_TRUE(testing::WaitUntil([&] { return count("/tasks/t-1/complete") == 1; }, kPatience))
      << ReadWholeFile(dir.file("first.log"));
  first.Signal(SIGKILL);
  first.WaitExit(kPatience);
  EXPECT_EQ(count("/ledger"), 0u);

  held.delay = {};
  coord.on("POST", "/tasks/t-1/complete", held);
  testing::ChildProcess second;
  ASSERT_TRUE(start(second, "second.log"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return count("/tasks/t-1/complete") == 2 && count("/ledger") == 1; }, kPatience))
      << ReadWholeFile(dir.file("second.log"));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(kPatience), 0) << ReadWholeFile(dir.file("second.log"));
  std::string ledger;
  for (const auto& r : coord.requests()) {
    if (r.path == "/ledger") ledger = r.body;
  }
  EXPECT_NE(ledger.find(R"("taskId":"t-1")"), std::string::npos) << ledger;
  EXPECT_EQ(count("/tasks/t-1/fail"), 0u);
}

}  // namespace
}  // namespace ludra::e2e
