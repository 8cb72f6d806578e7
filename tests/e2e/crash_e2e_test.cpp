// What a kill -9 of the real coordinator leaves: a backup it cut short never looks like one, a
// tenant it cut short while signing up is gone after the restart, and the next start clears away
// what either left.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;

// The bound only keeps a broken program from hanging the test; it is never what is measured.
constexpr std::chrono::minutes kPatience{2};
constexpr std::chrono::milliseconds kLook{1};

constexpr int kBallastRows = 96;  // 1 MiB each, so a copy takes long enough to be cut

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

bool IsBackupName(const std::string& n) { return n.starts_with("ludra-") && n.ends_with(".db"); }

// The rows of the ballast table in a backup, read by SQLite itself; -1 when it is no database
// holding that table.
int64_t BallastIn(const std::string& file) {
  try {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    SQLite::Statement check(db, "PRAGMA integrity_check");
    if (!check.executeStep() || check.getColumn(0).getString() != "ok") return -1;
    SQLite::Statement q(db, "SELECT COUNT(*) FROM ballast");
    q.executeStep();
    return q.getColumn(0).getInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(CrashTest, ABackupCutByAKillLeavesNoBackupAndTheNextStartClearsIt) {
  net::global_init();
  testing::TempDir dir("ludra-crash");
  const std::string db = dir.file("ludra.db");
  const std::string backups = dir.file("backups");
  {
    SQLite::Database d(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d.exec("CREATE TABLE ballast (b BLOB)");
    d.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kBallastRows) +
           ") INSERT INTO ballast SELECT randomblob(1048576) FROM n");
  }
  auto coord = CoordinatorProcess::Start(kCoordinator, {"-db", db}, dir.file("first.log"));
  ASSERT_NE(coord, nullptr) << ReadWholeFile(dir.file("first.log"));

  std::jthread backup([&] {
    net::HttpClient http(std::chrono::minutes(5));
    net::ClientRequest req;
    req.method = "POST";
    req.url = coord->base_url() + "/backup";
    (void)http.send(req);  // cut by the kill, or answered when the copy was quicker
  });
  // Killed as soon as the copy has begun.
  ASSERT_TRUE(testing::WaitUntil([&] { return !Names(backups).empty(); }, kPatience, kLook));
  coord->Kill();
  backup.join();

  // Whatever the kill cut, a file under a backup's name is the whole database.
  bool cut = false;
  for (const std::string& n : Names(backups)) {
    if (IsBackupName(n)) {
      EXPECT_EQ(BallastIn(backups + "/" + n), kBallastRows) << n;
    } else {
      cut = true;
    }
  }

  auto again = CoordinatorProcess::Start(kCoordinator, {"-db", db}, dir.file("second.log"));
  ASSERT_NE(again, nullptr) << ReadWholeFile(dir.file("second.log"));
  for (const std::string& n : Names(backups)) EXPECT_TRUE(IsBackupName(n)) << n;
  if (cut) {
    EXPECT_NE(again->Log().find("of unfinished backups"), std::string::npos) << again->Log();
  }
  // And the next backup is whole.
  net::HttpClient http(std::chrono::minutes(5));
  auto made = again->Call(http, "POST", "/backup");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(BallastIn(json::parse(made.body)["path"].get<std::string>()), kBallastRows);
}

// Sign-ups on new hosts, the coordinator killed while some are being made. After the restart
// every tenant folder holds its account, every sign-up that was answered 200 kept its tenant, and
// the names whose tenants went can be signed up afresh.
TEST(CrashTest, TenantsCutShortByAKillAreGoneAfterRestart) {
  net::global_init();
  testing::TempDir dir("ludra-crash");
  const std::string root = dir.file("tenants");
  const std::vector<std::string> args = {"-db",          dir.file("ludra.db"),
                                         "-auth",        "-allow-signup",
                                         "-tenant",      "multi",
                                         "-tenant-root", root,
                                         "-domain",      "t.test",
                                         "-rate-limit",  "0"};
  // The loopback address is the tenant "local", which must exist for /healthz to answer.
  ASSERT_TRUE(fs::make_dirs(root + "/local", 0755));
  ASSERT_TRUE(fs::write_file(root + "/local/ludra.db", "", 0644));
  auto coord = CoordinatorProcess::Start(kCoordinator, args, dir.file("first.log"));
  ASSERT_NE(coord, nullptr) << ReadWholeFile(dir.file("first.log"));

  constexpr int kSignups = 24;
  const std::string body = R"({"username":"ann","password":"long enough"})";
  std::mutex mu;
  std::set<std::string> answered;  // tenants whose sign-up was answered 200
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kSignups; ++i) {
      clients.emplace_back([&, i] {
        net::HttpClient http(std::chrono::minutes(2));
        net::ClientRequest req;
        req.method = "POST";
        req.url = coord->base_url() + "/signup";
        req.body = body;
        req.headers.set("Content-Type", "application/json");
        const std::string name = "n" + std::to_string(i);
        req.headers.set("Host", name + ".t.test");
        auto resp = http.send(req);
        if (resp && resp->status == 200) {
          std::lock_guard lock(mu);
          answered.insert(name);
        }
      });
    }
    // Killed while a tenant is marked as being made (or once every sign-up has been answered).
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          for (const std::string& n : Names(root)) {
            if (sfs::exists(root + "/" + n + "/.incomplete")) return true;
          }
          std::lock_guard lock(mu);
          return answered.size() == kSignups;
        },
        kPatience, kLook));
    coord->Kill();
  }

  auto again = CoordinatorProcess::Start(kCoordinator, args, dir.file("second.log"));
  ASSERT_NE(again, nullptr) << ReadWholeFile(dir.file("second.log"));
  net::HttpClient http(std::chrono::minutes(2));
  std::set<std::string> present;
  for (const std::string& n : Names(root)) {
    if (n == "local") continue;
    present.insert(n);
    EXPECT_FALSE(sfs::exists(root + "/" + n + "/.incomplete")) << n;
    auto login = again->Call(http, "POST", "/login", "", body, n + ".t.test");
    EXPECT_EQ(login.status, 200) << n << ": " << login.body;
  }
  for (const std::string& n : answered) EXPECT_TRUE(present.contains(n)) << n;
  for (int i = 0; i < kSignups; ++i) {
    const std::string n = "n" + std::to_string(i);
    if (present.contains(n)) continue;
    auto fresh = again->Call(http, "POST", "/signup", "", body, n + ".t.test");
    EXPECT_EQ(fresh.status, 200) << n << ": " << fresh.body;
  }
}

}  // namespace
}  // namespace ludra::e2e
