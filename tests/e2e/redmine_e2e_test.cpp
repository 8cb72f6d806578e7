// The redmine adapter and the tracker loop against a real Redmine (Debian's package) started on
// loopback by tests/e2e/redmine_instance.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/proc.h"
#include "coord/tracker_sync.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tracker/tracker.h"

namespace ludra::e2e {
namespace {

constexpr const char* kRedmineRails = "/usr/share/redmine/bin/rails";

class Redmine {
 public:
  // Starts an instance; an empty key() tells why it could not.
  Redmine() {
    // The server's own log; lost() scans it for the two messages that mean another process already
    // held the port.
    const std::string server_log = dir_.path() + "/log/server.log";
    std::string key;
    // True when the server log shows a port collision. It is handed to StartOnFreePort twice:
    // inside the give-up predicate and as its own argument.
    auto lost = [&] {
      std::string log = ReadWholeFile(server_log);
      return log.find("port is in use") != std::string::npos ||
             log.find("Address already in use") != std::string::npos;
    };
    // The result becomes port_, with 0 meaning no attempt came up (checked below). The start
    // callback also writes port_, so the readiness probe's Call() goes through url() to the port
    // being tried.
    port_ = StartOnFreePort(
        [&](int port) {
          port_ = port;
          // A server that lost its port has ended; the next one's log starts empty.
          (void)proc::run({LUDRA_REDMINE_SCRIPT, "stop", dir_.path()});
          // Truncating the log keeps lost() from seeing a collision message from the previous
          // attempt.
          std::ofstream(server_log, std::ios::trunc);
          // Only stdout is kept (merge_stderr is false), so the key the script prints is not mixed
          // with its diagnostics. The script may take up to five minutes.
          auto out = proc::run({LUDRA_REDMINE_SCRIPT, "start", dir_.path(), std::to_string(port),
                                LUDRA_REDMINE_TEMPLATE},
                               {.timeout = std::chrono::minutes(5), .merge_stderr = false});
          // A non-empty failure_ makes the give-up predicate true, which ends the wait for this
          // attempt.
          if (!out || !out->success()) {
            failure_ = out ? out->status_text() + ": " + out->errors : out.error().message;
            return;
          }
          // Cleared so that a failure from an earlier port does not end the wait for this one.
          failure_.clear();
          // The key is the script's stdout with trailing CR and LF removed, so "k\r\n" becomes
          // "k".
          key = out->output;
          while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        },
        // "Login required" answers 401 to an anonymous read once the server is up.
        [&] {
          // Anonymous probe: there is no key, so the header is not set.
          auto r = Call("GET", "/issues.json", "", "");
          return r && r->status == 401;
        },
        [&] { return !failure_.empty() || lost(); }, lost);
    // When the script never failed, the server log is the only clue to why no port answered.
    if (port_ == 0) {
      if (failure_.empty()) failure_ = "redmine did not answer:\n" + ReadWholeFile(server_log);
      return;
    }
    // key_ is set only on success, so an empty key() is the failure signal that SetUp asserts on.
    key_ = key;
  }
  ~Redmine() { (void)proc::run({LUDRA_REDMINE_SCRIPT, "stop", dir_.path()}); }

  // The API key header is sent only when a key is given, which keeps the readiness probe
  // anonymous. Content-Type is set only when there is a body.
  Result<net::ClientResponse> Call(std::string method, std::string path, std::string body,
                                   const std::string& key) const {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = url() + path;
    if (!key.empty()) req.headers.set("X-Redmine-API-Key", key);
    if (!body.empty()) {
      req.body = std::move(body);
      req.headers.set("Content-Type", "application/json");
    }
    return client_.send(req);
  }

  // A new issue in project "ludra"; answers its id.
  std::string NewIssue(const std::string& subject) const {
    // json::quote keeps subjects that contain quotes or backslashes valid JSON.
    auto r = Call(
        "POST", "/issues.json",
        R"({"issue":{"project_id":"ludra","tracker_id":1,"subject":)" + json::quote(subject) + "}}",
        key_);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().message);
    if (!r) return "";
    auto v = json::parse(r->body);
    // A numeric id dumps as its digits, for example 7 becomes "7", which is the form compared with
    // tracker item ids. A transport or parse failure gives "".
    return v ? (*v)["issue"]["id"].dump() : "";
  }

  // The issue as Redmine has it now, with its journal.
  json::Value Issue(const std::string& id) const {
    // include=journals is what lets Notes() see the comments.
    auto r = Call("GET", "/issues/" + id + ".json?include=journals", "", key_);
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    auto v = json::parse(r->body);
    return v ? (*v)["issue"] : json::Value();
  }

  // Adapter settings for this instance: base_url ends in "/" and the query names the "ludra"
  // project.
  tracker::Config Config() const {
    tracker::Config c;
    c.provider = "redmine";
    c.base_url = url() + "/";
    c.token = key_;
    c.query = "ludra";
    return c;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& key() const { return key_; }
  const std::string& failure() const { return failure_; }

 private:
  testing::TempDir dir_{"ludra-redmine"};
  int port_ = 0;
  std::string key_;
  std::string failure_;
  net::HttpClient client_{std::chrono::seconds(30)};
};

// Only journal entries whose notes are non-empty strings are collected.
std::vector<std::string> Notes(const json::Value& issue) {
  std::vector<std::string> out;
  for (const auto& j : issue["journals"]) {
    if (j["notes"].is_string() && !j["notes"].get<std::string>().empty()) {
      out.push_back(j["notes"].get<std::string>());
    }
  }
  return out;
}

class RedmineE2eTest : public ::testing::Test {
 protected:
  // One instance is shared by the whole suite. Without the rails binary, and with CI not exactly
  // "true", redmine_ stays null and every test skips; under CI it is started anyway, so a missing
  // install fails instead of skipping.
  static void SetUpTestSuite() {
    const char* ci = std::getenv("CI");
    if (!std::filesystem::exists(kRedmineRails) && !(ci && std::string(ci) == "true")) return;
    redmine_ = new Redmine();
  }
  static void TearDownTestSuite() {
    delete redmine_;
    redmine_ = nullptr;
  }
  void SetUp() override {
    if (!redmine_) GTEST_SKIP() << "redmine is not installed (scripts/install-deps installs it)";
    ASSERT_FALSE(redmine_->key().empty()) << redmine_->failure();
  }

  static Redmine* redmine_;
};

Redmine* RedmineE2eTest::redmine_ = nullptr;

TEST_F(RedmineE2eTest, AdapterSearchesCommentsAndMovesARealIssue) {
  const Redmine& rm = *redmine_;
  std::string id = rm.NewIssue("Adapter round trip");
  auto items = tracker::Search({}, rm.Config());
  ASSERT_TRUE(items) << items.error();
  auto found = std::find_if(items->begin(), items->end(),
                            [&](const tracker::Item& i) { return i.id == id; });
  ASSERT_NE(found, items->end());
  EXPECT_EQ(found->title, "Adapter round trip");
  EXPECT_EQ(found->status, "New");

  ASSERT_TRUE(tracker::AddComment({}, rm.Config(), id, "first note"));
  ASSERT_TRUE(tracker::SetStatus({}, rm.Config(), id, "In Progress"));
  json::Value issue = rm.Issue(id);
  EXPECT_EQ(Notes(issue), std::vector<std::string>{"first note"});
  EXPECT_EQ(issue["status"]["name"], "In Progress");

  // Status names match exactly, so a lowercase name finds nothing and the issue keeps its status.
  auto none = tracker::SetStatus({}, rm.Config(), id, "in progress");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "redmine: no issue status named \"in progress\"");
  EXPECT_EQ(rm.Issue(id)["status"]["name"], "In Progress");
}

TEST_F(RedmineE2eTest, WrongKeyIsRefusedWithoutShowingIt) {
  tracker::Config cfg = redmine_->Config();
  // A key other than the one the start script printed; the test expects Redmine to answer 401.
  cfg.token = "0123456789abcdef0123456789abcdef01234567";
  auto items = tracker::Search({}, cfg);
  ASSERT_FALSE(items);
  EXPECT_NE(items.error().message.find(": status 401: "), std::string::npos)
      << items.error().message;
  // Neither the token nor the query may appear in the error text.
  EXPECT_EQ(items.error().message.find(cfg.token), std::string::npos);
  EXPECT_EQ(items.error().message.find("project_id"), std::string::npos) << "no query shown";
}

TEST_F(RedmineE2eTest, TrackerLoopImportsAnIssueAndReportsItsProgress) {
  const Redmine& rm = *redmine_;
  std::string id = rm.NewIssue("Loop round trip");
  testing::TempDir dir;
  // A fresh store in its own temporary folder, so only this test's tracker setting is present.
  auto opened = store::Store::Open(dir.file("ludra.db"));
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<store::Store> st = std::move(*opened);
  records::TrackerConfig setting;
  setting.project = "web";
  setting.provider = "redmine";
  setting.base_url = rm.url();
  setting.token = rm.key();
  setting.query = "ludra";
  setting.status_done = "Closed";
  ASSERT_TRUE(st->SetTrackerConfig(setting));

  coord::TrackerSync sync(*st);
  // The first Tick imports the issue as a task and records an item link from the issue id to it.
  ASSERT_TRUE(sync.Tick({}));
  auto links = st->ListItemLinks("web");
  ASSERT_TRUE(links);
  auto link = std::find_if(links->begin(), links->end(),
                           [&](const records::ItemLink& l) { return l.item_id == id; });
  ASSERT_NE(link, links->end());
  auto task = st->GetTask(link->task);
  ASSERT_TRUE(task);
  // The brief is the issue id in brackets followed by the subject, so for issue 7 it is "[7] Loop
  // round trip".
  EXPECT_EQ(task->brief, "[" + id + "] Loop round trip");
  EXPECT_EQ(task->project, "web");

  // With the task moved to "blocked", the next Tick is expected to post the start comment and move
  // the issue to "In Progress".
  ASSERT_TRUE(st->SetTaskStatus(task->id, "blocked"));
  ASSERT_TRUE(sync.Tick({}));
  json::Value issue = rm.Issue(id);
  EXPECT_EQ(Notes(issue), std::vector<std::string>{std::string(coord::kTrackerStartComment)});
  EXPECT_EQ(issue["status"]["name"], "In Progress");

  // With the task "done", the done comment is appended after the start comment, and the issue gets
  // status_done ("Closed").
  ASSERT_TRUE(st->SetTaskStatus(task->id, "done"));
  ASSERT_TRUE(sync.Tick({}));
  issue = rm.Issue(id);
  EXPECT_EQ(Notes(issue), (std::vector<std::string>{std::string(coord::kTrackerStartComment),
                                                    std::string(coord::kTrackerDoneComment)}));
  EXPECT_EQ(issue["status"]["name"], "Closed");
  (void)st->Close();
}

}  // namespace
}  // namespace ludra::e2e
