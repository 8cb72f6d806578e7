#include "runner/reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/timefmt.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "records/wire.h"
#include "runner/runner_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::runner {
namespace {

using fakes::RecordedRequest;
using fakes::ScriptedResponse;
using ludra::testing::TempDir;
using ludra::testing::WaitUntil;
using testing::LogCapture;

constexpr std::chrono::seconds kPatience{30};

TEST(ReportVerdictTest, StatusTable) {
  struct Case {
    int status;
    ReportVerdict want;
  };
  const Case cases[] = {
      {200, ReportVerdict::delivered}, {204, ReportVerdict::delivered}, {403, ReportVerdict::drop},
      {404, ReportVerdict::drop},      {409, ReportVerdict::drop},      {410, ReportVerdict::drop},
      {401, ReportVerdict::retry},     {408, ReportVerdict::retry},     {429, ReportVerdict::retry},
      {500, ReportVerdict::retry},     {502, ReportVerdict::retry},     {503, ReportVerdict::retry},
      {400, ReportVerdict::refuse},    {413, ReportVerdict::refuse},    {422, ReportVerdict::hold},
      {301, ReportVerdict::hold},      {418, ReportVerdict::hold},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeReportStatus(c.status), c.want) << c.status;
  }
}

TEST(ReportVerdictTest, RetryAfterTable) {
  const int64_t now = 1'700'000'000;
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"7", 7},
      {" 3 ", 3},
      {"0", 0},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999999", 600},
      {timefmt::http_date(now + 10), 10},
      {timefmt::http_date(now - 10), 0},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseRetryAfter(c.value, now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.value << "'";
    if (got) {
      EXPECT_EQ(got->count(), *c.want) << "'" << c.value << "'";
    }
  }
}

// A coordinator whose answers to the report routes the test scripts, per path, in order; once a
// path's script is used up it answers 204. Every report is recorded with the moment it came and
// the spool's file count at that moment.
class ScriptedCoordinator {
 public:
  explicit ScriptedCoordinator(std::string spool = "") : spool_(std::move(spool)) {
    net::global_init();
    http_.otherwise([this](const RecordedRequest& r) { return Answer(r); });
  }
  std::string url() const { return http_.url(); }

  void Script(const std::string& path, std::vector<ScriptedResponse> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) scripts_[path].push_back(std::move(a));
  }

  struct Seen {
    std::string path;
    std::string body;
    std::string key;  // its Idempotency-Key header
    std::chrono::steady_clock::time_point at;
    size_t spooled = 0;  // report files in the spool when it came
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count(const std::string& path) const {
    size_t n = 0;
    for (const Seen& s : seen()) n += s.path == path;
    return n;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.path);
    return out;
  }

 private:
  ScriptedResponse Answer(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    size_t files = 0;
    if (std::filesystem::exists(spool_)) {
      for (const auto& e : std::filesystem::directory_iterator(spool_)) {
        files += e.path().extension() == ".json";
      }
    }
    std::string key;
    for (const auto& [name, value] : r.headers) {
      if (name == "Idempotency-Key") key = value;
    }
    seen_.push_back({r.path, r.body, key, std::chrono::steady_clock::now(), files});
    auto& q = scripts_[r.path];
    if (q.empty()) {
      ScriptedResponse ok;
      ok.status = 204;
      return ok;
    }
    ScriptedResponse a = q.front();
    q.pop_front();
    return a;
  }

  std::string spool_;
  fakes::FakeHttp http_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<ScriptedResponse>> scripts_;
  std::vector<Seen> seen_;
};

ScriptedResponse Answer(int status, std::string retry_after = "") {
  ScriptedResponse r;
  r.status = status;
  if (!retry_after.empty()) r.headers.push_back({"Retry-After", retry_after});
  return r;
}

SpooledReport Complete(const std::string& task, const std::string& result) {
  return {std::string(kReportComplete), task, R"({"resultRef":")" + result + R"("})",
          "report completion for " + task};
}
SpooledReport Ledger(const std::string& task) {
  return {std::string(kReportLedger), task, R"({"taskId":")" + task + R"("})",
          "ledger for " + task};
}

// The report files in a spool (not its lock, nor temporary files).
size_t SpoolFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.is_regular_file() && e.path().extension() == ".json" &&
         !e.path().filename().string().starts_with(".");
  }
  return n;
}

SpooledReport CompleteBy(const std::string& task, const std::string& result) {
  return {std::string(kReportComplete), task, R"({"resultRef":")" + result + R"(","worker":"w-1"})",
          "report completion for " + task};
}

ScriptedResponse AnswerWithText(int status, std::string text) {
  ScriptedResponse r = Answer(status);
  r.body = std::move(text);
  return r;
}

class ReporterTest : public ::testing::Test {
 protected:
  std::string Spool() const { return dir_.file("spool"); }

  TempDir dir_;
  ScriptedCoordinator coord_{dir_.file("spool")};
  Client client_{coord_.url(), "tok"};
  // Short waits keep the test quick; the order and outcome of the tries are what it checks.
  ReporterOptions quick_{std::chrono::milliseconds(50), std::chrono::milliseconds(400)};
};

// The report is on disk, private, before the coordinator sees it, and gone once it has it.
TEST_F(ReporterTest, WrittenBeforeTheFirstTryAndRemovedOnceTaken) {
  Reporter rep(client_, Spool(), quick_);
  ASSERT_TRUE(rep.Open());
  struct stat st {};
  ASSERT_EQ(::stat(Spool().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  coord_.Script("/tasks/t1/complete", {Answer(503)});
  LogCapture logs;
  EXPECT_EQ(rep.Send({}, Complete("t1", "r")), ReportOutcome::kept);
  ASSERT_EQ(coord_.seen().size(), 1u);
  EXPECT_EQ(coord_.seen()[0].spooled, 1u);
  EXPECT_TRUE(
      logs.has("report completion for t1: POST /tasks/t1/complete: unexpected status 503 "
               "(kept; next try in "))
      << logs.all();
  for (const auto& e : std::filesystem::directory_iterator(Spool())) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  ASSERT_EQ(SpoolFiles(Spool()), 1u);

  std::jthread loop([&](std::stop_token stop) { rep.Loop(stop); });
  ASSERT_TRUE(WaitUntil([&] { return rep.Pending() == 0; }, kPatience));
  EXPECT_EQ(coord_.count("/tasks/t1/complete"), 2u);
  EXPECT_EQ(SpoolFiles(Spool()), 0u);
  EXPECT_TRUE(logs.has("report completion for t1: delivered after 2 tries")) << logs.all();
}

// A task's reports keep their order; one waiting report holds back only its own task's later
// ones. A refusal that says the task is not this worker's any more drops the result alone.
TEST_F(ReporterTest, OrderPerTaskHoldsAndDrops) {
  Reporter rep(client_, Spool(), quick_);
  ASSERT_TRUE(rep.Open());
  coord_.Script("/tasks/a/complete", {Answer(422), Answer(422)});
  coord_.Script("/tasks/gone/complete", {Answer(404)});
  LogCapture logs;

  EXPECT_EQ(rep.Send({}, Complete("a", "ra")), ReportOutcome::kept);
  EXPECT_EQ(rep.Send({}, Ledger("a")), ReportOutcome::kept);
  EXPECT_EQ(rep.Send({}, Complete("b", "rb")), ReportOutcome::delivered);
  EXPECT_EQ(rep.Send({}, Ledger("b")), ReportOutcome::delivered);
  EXPECT_EQ(rep.Send({}, Complete("gone", "rg")), ReportOutcome::dropped);
  EXPECT_EQ(rep.Send({}, Ledger("gone")), ReportOutcome::delivered);
  EXPECT_TRUE(
      logs.has("report completion for a: POST /tasks/a/complete: unexpected status 422 "
               "(kept; not a refusal of the task"))
      << logs.all();
  EXPECT_TRUE(
      logs.has("report completion for gone: POST /tasks/gone/complete: unexpected status "
               "404 (dropped: the coordinator says the task is no longer this worker's)"))
      << logs.all();
  EXPECT_TRUE(rep.HoldsResultFor("a"));
  EXPECT_FALSE(rep.HoldsResultFor("b"));

  std::jthread loop([&](std::stop_token stop) { rep.Loop(stop); });
  ASSERT_TRUE(WaitUntil([&] { return rep.Pending() == 0; }, kPatience)) << logs.all();
  EXPECT_EQ(coord_.paths(),
            (std::vector<std::string>{"/tasks/a/complete", "/tasks/b/complete", "/ledger",
                                      "/tasks/gone/complete", "/ledger", "/tasks/a/complete",
                                      "/tasks/a/complete", "/ledger"}));
  EXPECT_EQ(coord_.seen().back().body, R"({"taskId":"a"})");
  EXPECT_EQ(SpoolFiles(Spool()), 0u);
}

// A 429 is waited out for as long as its Retry-After asks, and nothing goes meanwhile.
TEST_F(ReporterTest, RetryAfterIsWaitedOut) {
  Reporter rep(client_, Spool(), quick_);
  ASSERT_TRUE(rep.Open());
  coord_.Script("/tasks/t1/complete", {Answer(429, "2")});
  LogCapture logs;
  EXPECT_EQ(rep.Send({}, Complete("t1", "r")), ReportOutcome::kept);
  EXPECT_TRUE(logs.has("unexpected status 429 (kept; next try in 2s)")) << logs.all();
  // The next report of another task waits too: the coordinator asked for a pause.
  EXPECT_EQ(rep.Send({}, Complete("t2", "r")), ReportOutcome::kept);
  rep.Pump({});
  EXPECT_EQ(coord_.seen().size(), 1u);

  std::jthread loop([&](std::stop_token stop) { rep.Loop(stop); });
  ASSERT_TRUE(WaitUntil([&] { return rep.Pending() == 0; }, kPatience));
  auto seen = coord_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/tasks/t1/complete");
  EXPECT_EQ(seen[2].path, "/tasks/t2/complete");
  EXPECT_GE(seen[1].at - seen[0].at, std::chrono::seconds(2));
}

// A coordinator that answers another request is back: reports waiting out their back-off go at
// once. A pause its "Retry-After" asked for is kept all the same.
TEST_F(ReporterTest, AnAnswerElsewhereEndsTheBackoffButNotARetryAfter) {
  Reporter rep(client_, Spool(), {std::chrono::hours(1), std::chrono::hours(1)});
  ASSERT_TRUE(rep.Open());
  coord_.Script("/tasks/t1/complete", {Answer(503)});
  EXPECT_EQ(rep.Send({}, Complete("t1", "r")), ReportOutcome::kept);
  rep.Pump({});
  EXPECT_EQ(coord_.count("/tasks/t1/complete"), 1u);  // the hour's wait holds
  rep.CoordinatorAnswered();
  rep.Pump({});
  EXPECT_EQ(coord_.count("/tasks/t1/complete"), 2u);
  EXPECT_EQ(rep.Pending(), 0u);

  coord_.Script("/tasks/t2/complete", {Answer(429, "3600")});
  EXPECT_EQ(rep.Send({}, Complete("t2", "r")), ReportOutcome::kept);
  rep.CoordinatorAnswered();
  rep.Pump({});
  EXPECT_EQ(coord_.count("/tasks/t2/complete"), 1u);
  EXPECT_TRUE(rep.HoldsResultFor("t2"));
}

// An unreachable coordinator: the report is kept and the waits between tries grow; a stop ends
// the loop at once and leaves the report on disk for the next run, which delivers it first.
TEST_F(ReporterTest, UnreachableThenRestartedDeliversFromTheSpool) {
  LogCapture logs;
  {
    Client nowhere("http://127.0.0.1:1", "tok");
    Reporter rep(nowhere, Spool(), quick_);
    ASSERT_TRUE(rep.Open());
    EXPECT_EQ(rep.Send({}, Complete("t1", "r1")), ReportOutcome::kept);
    EXPECT_EQ(rep.Send({}, Ledger("t1")), ReportOutcome::kept);
    std::jthread loop([&](std::stop_token t) { rep.Loop(t); });
    ASSERT_TRUE(
        WaitUntil([&] { return logs.count("report completion for t1: do POST") >= 3; }, kPatience));
    loop.request_stop();
  }
  EXPECT_EQ(SpoolFiles(Spool()), 2u);
  // A temporary file a crash left behind is no report.
  ASSERT_TRUE(fs::write_file(Spool() + "/.0000000000000009-x.json.tmp-abc", "{", 0600));

  Reporter again(client_, Spool(), quick_);
  ASSERT_TRUE(again.Open());
  EXPECT_TRUE(again.HoldsResultFor("t1"));
  EXPECT_TRUE(logs.has("report spool: 2 report(s) left by an earlier run to deliver"));
  EXPECT_EQ(again.Send({}, Complete("t2", "r2")), ReportOutcome::delivered);
  EXPECT_EQ(coord_.paths(),
            (std::vector<std::string>{"/tasks/t1/complete", "/ledger", "/tasks/t2/complete"}));
  EXPECT_EQ(SpoolFiles(Spool()), 0u);
}

// A ledger entry goes under one name on every try, after a restart too, so that the coordinator
// writes it once; an equal entry reported later is another call, under a name of its own.
TEST_F(ReporterTest, ALedgerEntryKeepsItsNameOnEveryTry) {
  coord_.Script("/ledger", {Answer(503)});
  {
    Reporter rep(client_, Spool(), quick_);
    ASSERT_TRUE(rep.Open());
    EXPECT_EQ(rep.Send({}, Ledger("t1")), ReportOutcome::kept);
  }
  Reporter again(client_, Spool(), quick_);
  ASSERT_TRUE(again.Open());
  again.Pump({});
  ASSERT_TRUE(WaitUntil([&] { return again.Pending() == 0; }, kPatience));
  EXPECT_EQ(again.Send({}, Ledger("t1")), ReportOutcome::delivered);
  EXPECT_EQ(again.Send({}, Complete("t1", "r")), ReportOutcome::delivered);

  auto seen = coord_.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/ledger");
  EXPECT_EQ(seen[1].path, "/ledger");
  EXPECT_EQ(seen[0].key.size(), 34u) << seen[0].key;  // 128 random bits in hex, quoted
  EXPECT_EQ(seen[0].key.front(), '"');
  EXPECT_EQ(seen[1].key, seen[0].key);
  EXPECT_NE(seen[2].key, seen[0].key);
  EXPECT_EQ(seen[2].key.size(), 34u);
  EXPECT_EQ(seen[3].key, "");  // a completion changes nothing twice
}

// Reports made together are all on disk before the first is tried, so a kill while the
// coordinator holds the answer to the completion leaves its ledger entry to deliver as well.
TEST_F(ReporterTest, AResultAndItsLedgerEntryAreSpooledBeforeTheFirstTry) {
  coord_.Script("/tasks/t1/complete", {Answer(503)});
  {
    Reporter rep(client_, Spool(), quick_);
    ASSERT_TRUE(rep.Open());
    std::vector<SpooledReport> both = {Complete("t1", "r"), Ledger("t1")};
    EXPECT_EQ(rep.Send({}, std::move(both)), ReportOutcome::kept);
    ASSERT_EQ(coord_.seen().size(), 1u);
    EXPECT_EQ(coord_.seen()[0].spooled, 2u);
  }
  Reporter again(client_, Spool(), quick_);
  ASSERT_TRUE(again.Open());
  again.Pump({});
  EXPECT_EQ(coord_.paths(),
            (std::vector<std::string>{"/tasks/t1/complete", "/tasks/t1/complete", "/ledger"}));
  EXPECT_EQ(SpoolFiles(Spool()), 0u);
}

// A body the coordinator cannot take is never tried again: the task is failed with the reason
// (naming the worker the result did), its ledger entry still goes, nothing stays in the spool. Any
// other 4xx is tried kMaxHolds times, then ends the same way.
TEST_F(ReporterTest, AResultTheCoordinatorCannotTakeFailsItsTask) {
  const std::string eleven_mb(11'000'000, 'x');
  struct Case {
    std::string name;
    std::string result;
    std::vector<ScriptedResponse> answers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"413",
       eleven_mb,
       {AnswerWithText(413, "request body too large")},
       "result of 11 MB is over the coordinator's limit of 10 MiB"},
      {"413 under the usual limit",
       "small",
       {Answer(413)},
       "result of 36 bytes is too large for the coordinator (413)"},
      {"400",
       "r",
       {AnswerWithText(400, "invalid JSON body\nmore")},
       "the coordinator refused the result (400 invalid JSON body)"},
      {"422 every time", "r", std::vector<ScriptedResponse>(kMaxHolds, Answer(422)),
       "the coordinator refused the result 10 times (422)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string task = "t" + std::to_string(i);
    const std::string spool = dir_.file("spool-" + std::to_string(i));
    coord_.Script("/tasks/" + task + "/complete", c.answers);
    LogCapture logs;
    Reporter rep(client_, spool, quick_);
    ASSERT_TRUE(rep.Open());
    std::vector<SpooledReport> both = {CompleteBy(task, c.result), Ledger(task)};
    ReportOutcome out = rep.Send({}, std::move(both));
    if (c.answers.size() > 1) {
      EXPECT_EQ(out, ReportOutcome::kept);
      std::jthread loop([&](std::stop_token stop) { rep.Loop(stop); });
      ASSERT_TRUE(WaitUntil([&] { return rep.Pending() == 0; }, kPatience)) << logs.all();
    } else {
      EXPECT_EQ(out, ReportOutcome::refused);
    }
    EXPECT_EQ(rep.Pending(), 0u);
    EXPECT_EQ(coord_.count("/tasks/" + task + "/complete"), c.answers.size());
    auto seen = coord_.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].path, "/tasks/" + task + "/fail");
    EXPECT_EQ(seen[seen.size() - 2].body, json::encode(records::FailBody{c.reason, "w-1"}));
    EXPECT_EQ(seen.back().path, "/ledger");
    EXPECT_TRUE(logs.has("report completion for " + task + ": POST /tasks/" + task +
                         "/complete: unexpected status " + std::to_string(c.answers[0].status) +
                         " (refused for good; the task is failed instead: " + c.reason + ")"))
        << logs.all();
    EXPECT_EQ(SpoolFiles(spool), 0u);
  }
}

// A 409 (the worker no longer holds the task: released, or finished by another) drops the result
// but not its ledger entry, which accounts for a call that was made; the same task accepted later
// from the same process is charged too. A refused report of another kind is dropped alone.
TEST_F(ReporterTest, AStaleResultKeepsItsChargeAndARefusedEntryIsDroppedAlone) {
  Reporter rep(client_, Spool(), quick_);
  ASSERT_TRUE(rep.Open());
  coord_.Script("/tasks/t1/complete", {Answer(409), Answer(204)});
  coord_.Script("/ledger", {Answer(204), Answer(204), Answer(400)});
  LogCapture logs;
  std::vector<SpooledReport> stale = {CompleteBy("t1", "r"), Ledger("t1")};
  EXPECT_EQ(rep.Send({}, std::move(stale)), ReportOutcome::dropped);
  EXPECT_TRUE(
      logs.has("report completion for t1: POST /tasks/t1/complete: unexpected status 409 "
               "(dropped: the coordinator says the task is no longer this worker's)"))
      << logs.all();
  std::vector<SpooledReport> again = {CompleteBy("t1", "r2"), Ledger("t1")};
  EXPECT_EQ(rep.Send({}, std::move(again)), ReportOutcome::delivered);
  EXPECT_EQ(rep.Send({}, Ledger("t2")), ReportOutcome::dropped);
  EXPECT_TRUE(
      logs.has("ledger for t2: POST /ledger: unexpected status 400 (refused for good; "
               "dropped)"))
      << logs.all();
  EXPECT_EQ(coord_.paths(), (std::vector<std::string>{"/tasks/t1/complete", "/ledger",
                                                      "/tasks/t1/complete", "/ledger", "/ledger"}));
  EXPECT_EQ(rep.Pending(), 0u);
  EXPECT_EQ(SpoolFiles(Spool()), 0u);
}

// One process holds a spool: a second one is refused, saying who holds it, until the first ends.
TEST_F(ReporterTest, ASpoolIsOneRunnersAlone) {
  auto first = std::make_unique<Reporter>(client_, Spool(), quick_);
  ASSERT_TRUE(first->Open());
  Reporter second(client_, Spool(), quick_);
  auto refused = second.Open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "report spool " + Spool() + " is in use: held by pid " + std::to_string(::getpid()));
  first.reset();
  Reporter third(client_, Spool(), quick_);
  EXPECT_TRUE(third.Open());
}

// The folder runners of an earlier build shared is taken over at start, after the spool's own
// reports: two files of one number both go, an unreadable one is logged and removed, and a
// temporary file (a runner of that build may still write it) is left alone.
TEST_F(ReporterTest, TheSharedFolderOfAnEarlierBuildIsTakenOver) {
  const std::string shared = dir_.file("spool-shared");
  ASSERT_TRUE(fs::make_dirs(shared, 0700));
  ASSERT_TRUE(fs::make_dirs(Spool(), 0700));
  auto put = [](const std::string& file, const SpooledReport& r) {
    ASSERT_TRUE(fs::write_file(file, json::encode(r), 0600));
  };
  put(Spool() + "/0000000000000007-dddddddd.json", Ledger("t0"));
  put(shared + "/0000000000000003-aaaaaaaa.json", Complete("t1", "r1"));
  put(shared + "/0000000000000003-bbbbbbbb.json", Complete("t2", "r2"));
  ASSERT_TRUE(fs::write_file(shared + "/0000000000000004-cccccccc.json", "{", 0600));
  ASSERT_TRUE(fs::write_file(shared + "/.0000000000000009-x.json.tmp-abc", "{", 0600));

  LogCapture logs;
  Reporter rep(client_, Spool(), quick_, shared);
  ASSERT_TRUE(rep.Open());
  EXPECT_EQ(rep.Pending(), 3u);
  EXPECT_TRUE(logs.has("report spool: " + shared +
                       "/0000000000000004-cccccccc.json cannot be "
                       "read ("))
      << logs.all();
  EXPECT_TRUE(logs.has("report spool: 2 report(s) taken over from " + shared)) << logs.all();
  EXPECT_EQ(SpoolFiles(shared), 0u);
  EXPECT_TRUE(std::filesystem::exists(shared + "/.0000000000000009-x.json.tmp-abc"));

  EXPECT_EQ(rep.Send({}, Complete("t3", "r3")), ReportOutcome::delivered);
  EXPECT_EQ(coord_.paths(), (std::vector<std::string>{"/ledger", "/tasks/t1/complete",
                                                      "/tasks/t2/complete", "/tasks/t3/complete"}));
  EXPECT_EQ(SpoolFiles(Spool()), 0u);
}

// Without a folder the reports live in memory and are still delivered.
TEST_F(ReporterTest, MemoryOnly) {
  Reporter rep(client_, "", quick_);
  ASSERT_TRUE(rep.Open());
  EXPECT_EQ(rep.Send({}, Complete("t1", "r")), ReportOutcome::delivered);
}

}  // namespace
}  // namespace ludra::runner
