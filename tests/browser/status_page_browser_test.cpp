// The status page in a real browser: Debian's headless Chromium, driven by playwright-core, loads
// the page of a real coordinator whose store holds workers, endpoints, projects and tasks, and
// what it shows is compared with what the API answers from the same store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "browser/browser_support.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace ludra::browser {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The coordinator binary's path is fixed when the test is built; the test starts it on a database
// that it seeds itself.
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
// The brief carries a script tag that would raise an alert if the page inserted it as markup, so
// the page's dialog list and script count below show whether it was run.
constexpr std::string_view kHostile = "<script>alert(\"owned\")</script> fix the login form";

using testing::TempDir;

// What the store is seeded with before the coordinator starts on it.
struct Seeded {
  // A token with the "user" role, made in the store before the coordinator starts with -auth; both
  // the browser and the API calls present it as a bearer token.
  std::string token;  // a "user" token
  std::vector<std::string> projects;
};

// Builds and stores one task, returning its id. On failure it records a test failure and returns
// an empty id, so the seeding goes on and later calls on that id fail in turn.
std::string NewTask(store::Store& s, std::string brief, std::string type, int64_t priority,
                    std::string project) {
  records::Task t;
  t.brief = std::move(brief);
  t.type = std::move(type);
  t.priority = priority;
  t.project = std::move(project);
  auto id = s.CreateTask(t);
  EXPECT_TRUE(id) << id.error().message;
  return id ? *id : std::string();
}

// ASSERT_TRUE in a function returning void only leaves this helper, so Seed keeps going after a
// failed endpoint.
void AddEndpoint(store::Store& s, std::string provider, std::string model, std::string machine,
                 std::string address, int64_t tier, bool available) {
  records::Endpoint e;
  e.provider = std::move(provider);
  e.model = std::move(model);
  e.machine = std::move(machine);
  e.address = std::move(address);
  e.capability_tier = tier;
  e.available = available;
  auto id = s.AddEndpoint(e);
  ASSERT_TRUE(id) << id.error().message;
}

// Fills the database file before the coordinator runs, then closes the store so the coordinator
// started afterwards on the same file reads what was seeded. An empty token in the result means
// seeding stopped early.
Seeded Seed(const std::string& db) {
  Seeded out;
  auto opened = store::Store::Open(db);
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return out;
  store::Store& s = **opened;
  auto studio = s.RegisterWorker("mac-studio", records::StrList({"can-code", "gpu"}));
  auto linux_box = s.RegisterWorker("linux-box", records::StrList({"can-code"}));
  auto pi = s.RegisterWorker("pi", {});
  // Three workers; pi has no capabilities, and only mac-studio gets a heartbeat below, which the
  // page is expected to show as "working".
  EXPECT_TRUE(studio && linux_box && pi);
  if (!studio || !linux_box || !pi) return out;
  EXPECT_TRUE(s.Heartbeat(studio->id, "working"));
  AddEndpoint(s, "ollama", "qwen3:32b", "mac-studio", "http://127.0.0.1:11434", 4, true);
  AddEndpoint(s, "anthropic", "claude-sonnet", "linux-box", "https://models.invalid", 5, true);
  // An unavailable endpoint is still listed: the page's "Endpoints (3)" counts all three.
  AddEndpoint(s, "ollama", "llama3.2", "pi", "http://10.0.0.9:11434", 2, false);
  for (std::string name : {"harbour", "lighthouse"}) {
    EXPECT_TRUE(s.CreateProject(name));
    out.projects.push_back(name);
  }

  std::string claimed = NewTask(s, "refactor the dispatcher", "code", 1, "harbour");
  EXPECT_TRUE(s.ClaimTaskAs(claimed, studio->id));
  std::string orphan = NewTask(s, "index the archive", "chore", 2, "lighthouse");
  // Claimed by an id that no registered worker has, so the page cannot show a worker name for it;
  // the test expects the first eight characters of the id instead.
  EXPECT_TRUE(s.ClaimTaskAs(orphan, "feedfacecafebeef"));  // its worker is gone
  NewTask(s, std::string(kHostile), "code", 2, "harbour");
  NewTask(s, "write release notes", "docs", 3, "lighthouse");
  std::string parent = NewTask(s, "ship the status page", "feature", 2, "harbour");
  // A blocked task is neither claimed, done nor failed, so both the API tally and the page count
  // it as queued.
  EXPECT_TRUE(s.SetTaskStatus(parent, "blocked"));
  // An empty project leaves the task outside both seeded projects.
  EXPECT_TRUE(s.CompleteTask(NewTask(s, "set up CI", "chore", 2, ""), "ref"));
  EXPECT_TRUE(s.FailTask(NewTask(s, "port to Windows", "code", 4, ""), "no runner"));

  auto token = s.CreateToken("browser", "user", "");
  EXPECT_TRUE(token) << token.error().message;
  if (token) out.token = token->secret;
  EXPECT_TRUE(s.Close());
  return out;
}

// Parses without exceptions: an unreadable body gives a discarded value and a failed send gives
// null, and the is_array check after the three calls catches either.
json GetJSON(const e2e::CoordinatorProcess& c, const std::string& path, const std::string& token) {
  net::HttpClient client(std::chrono::seconds(10));
  net::ClientRequest req;
  req.url = c.base_url() + path;
  req.bearer(token);
  auto resp = client.send(req);
  EXPECT_TRUE(resp && resp->status == 200) << path;
  return resp ? json::parse(resp->body, nullptr, false) : json();
}

// The cells of one column of a section's rows.
std::multiset<std::string> Column(const json& section, size_t col) {
  std::multiset<std::string> out;
  // A multiset compares cells regardless of row order while still counting repeats.
  for (const json& row : section["rows"]) out.insert(row.at(col).get<std::string>());
  return out;
}

TEST(StatusPageBrowserTest, ChromiumShowsTheStoresFleetAndQueueAndBriefsAsText) {
  std::string missing;
  const std::string node = FindNode(missing);
  if (node.empty()) GTEST_SKIP() << missing;

  net::global_init();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Seeded seeded = Seed(dir.path() + "/ludra.db");
  // An empty token means Seed stopped early, and the coordinator would have nothing to show.
  ASSERT_FALSE(seeded.token.empty());
  auto coord = e2e::CoordinatorProcess::Start(
      kCoordinator, {"-db", dir.path() + "/ludra.db", "-auth"}, dir.path() + "/coordinator.log");
  // The coordinator's log is printed when it failed to start.
  ASSERT_NE(coord, nullptr) << e2e::ReadWholeFile(dir.path() + "/coordinator.log");

  std::string shot = dir.path() + "/status.png";
  json page =
      RunScript(node, "status_page.mjs",
                {coord->base_url() + "/status", seeded.token, shot, dir.path() + "/profile"});
  ASSERT_TRUE(page.is_object());
  // LUDRA_STATUS_SCREENSHOT=PATH keeps a copy of the picture (the README's is taken so).
  if (const char* keep = std::getenv("LUDRA_STATUS_SCREENSHOT")) {
    std::error_code ec;
    // The error_code overload reports a failed copy instead of throwing.
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << keep << ": " << ec.message();
  }

  // What the API answers from the same store.
  json workers = GetJSON(*coord, "/workers", seeded.token);
  json tasks = GetJSON(*coord, "/tasks", seeded.token);
  json endpoints = GetJSON(*coord, "/endpoints", seeded.token);
  ASSERT_TRUE(workers.is_array() && tasks.is_array() && endpoints.is_array());
  std::map<std::string, int> by_status;
  std::multiset<std::string> worker_names, queued_briefs, claimed_briefs, models;
  for (const json& w : workers) worker_names.insert(w["name"].get<std::string>());
  for (const json& e : endpoints) models.insert(e["model"].get<std::string>());
  for (const json& t : tasks) {
    std::string status = t["status"].get<std::string>();
    ++by_status[status];
    if (status == "claimed") claimed_briefs.insert(t["brief"].get<std::string>());
    // Queued here means any status other than claimed, done or failed, so the seeded blocked task
    // counts.
    if (status != "claimed" && status != "done" && status != "failed") {
      queued_briefs.insert(t["brief"].get<std::string>());
    }
  }
  int queued = static_cast<int>(queued_briefs.size());

  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["title"], "LudraVarn \u2014 status");
  EXPECT_EQ(page["background"], "rgb(30, 30, 30)");
  // The expected summary is built from the API's answers: 3 workers; 2 claimed tasks (the
  // dispatcher refactor and the orphaned index task); 3 queued (the hostile brief, the release
  // notes and the blocked parent); 1 done; 1 failed.
  EXPECT_EQ(page["summary"], "LudraVarn \u2014 status · " + std::to_string(workers.size()) +
                                 " workers · " + std::to_string(by_status["claimed"]) +
                                 " in progress · " + std::to_string(queued) + " queued · " +
                                 std::to_string(by_status["done"]) + " done · " +
                                 std::to_string(by_status["failed"]) + " failed");
  // The same numbers as literals, so a miscount shared by the API and the page still fails.
  EXPECT_EQ(page["summary"],
            "LudraVarn \u2014 status · 3 workers · 2 in progress · 3 queued · "
            "1 done · 1 failed");

  json sections = page["sections"];
  EXPECT_EQ(sections["workers"]["heading"], "Workers & sessions (3)");
  EXPECT_EQ(Column(sections["workers"], 0), worker_names);
  EXPECT_EQ(sections["in-progress"]["heading"], "In progress \u2014 actively worked (2)");
  // Column 5 of in-progress rows holds the brief and column 1 the worker; queued rows hold the
  // brief in column 4.
  EXPECT_EQ(Column(sections["in-progress"], 5), claimed_briefs);
  EXPECT_EQ(Column(sections["in-progress"], 1),
            (std::multiset<std::string>{"mac-studio", "feedface"}));
  EXPECT_EQ(sections["queued"]["heading"], "Queued \u2014 waiting (3)");
  EXPECT_EQ(Column(sections["queued"], 4), queued_briefs);
  EXPECT_EQ(sections["projects"]["heading"], "Projects (2)");
  EXPECT_EQ(Column(sections["projects"], 0),
            std::multiset<std::string>(seeded.projects.begin(), seeded.projects.end()));
  EXPECT_EQ(sections["endpoints"]["heading"], "Endpoints (3)");
  EXPECT_EQ(Column(sections["endpoints"], 1), models);

  for (const json& row : sections["workers"]["rows"]) {
    if (row[0] == "mac-studio") {
      EXPECT_EQ(row[1], "working");
      EXPECT_EQ(row[2], "can-code, gpu");
      // Column 3 lists the endpoint seeded on the worker's machine, with a label in parentheses
      // after the model.
      EXPECT_EQ(row[3], "qwen3:32b (local)");
    }
    if (row[0] == "linux-box") {
      EXPECT_EQ(row[3], "claude-sonnet (anthropic)");
    }
  }

  // The brief holding a script tag is shown as its text, and no script ran.
  EXPECT_EQ(queued_briefs.count(std::string(kHostile)), 1u);
  // No script element reached the page from the brief, and an empty dialog list means no alert
  // fired.
  EXPECT_EQ(page["scripts"], 0);
  EXPECT_EQ(page["dialogs"], json::array());

  std::string png = e2e::ReadWholeFile(shot);
  ASSERT_GT(png.size(), 8u);
  // A PNG file starts with an eight-byte signature whose second to fourth bytes are the letters
  // PNG.
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace ludra::browser
