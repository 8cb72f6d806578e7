// The real coordinator under the power-cut library: what it answered 2xx is on disk, so a power
// cut right after the answer (the files put back to their last synced bytes) loses none of it,
// also after syncs that failed and were tried again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace ludra::e2e {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kPowerCut = LUDRA_POWER_CUT_LIB;
const std::string kCrashPoints = LUDRA_CRASH_POINTS_LIB;

constexpr std::chrono::minutes kPatience{2};

// A coordinator whose files under data are kept as a power cut would leave them, in kept.
class CutCoordinator {
 public:
  CutCoordinator(std::string data, std::vector<std::string> args, std::vector<std::string> extra)
      : data_(std::move(data)), kept_(data_ + ".kept"), args_(std::move(args)) {
    fsys::create_directories(data_);
    fsys::create_directories(kept_);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (!v.starts_with("LD_PRELOAD=") && !v.starts_with("ASAN_OPTIONS=")) env.push_back(v);
    }
    std::string preload = kPowerCut;
    for (const std::string& x : extra) {
      if (x.starts_with("LD_PRELOAD+=")) preload += " " + x.substr(12);
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    env.push_back("LUDRA_POWER_CUT_DIR=" + data_);
    env.push_back("LUDRA_POWER_CUT_KEPT=" + kept_);
    for (const std::string& x : extra) {
      if (!x.starts_with("LD_PRELOAD+=")) env.push_back(x);
    }
    process_ = CoordinatorProcess::Start(kCoordinator, Args(), data_ + ".log", env);
  }

  CoordinatorProcess* operator->() { return process_.get(); }
  bool started() const { return process_ != nullptr; }
  std::string Log() const { return ReadWholeFile(data_ + ".log"); }

  // Kills the process, puts every file back to its last synced bytes and starts the coordinator
  // again, without the library.
  std::unique_ptr<CoordinatorProcess> CutAndRestart() {
    process_->Kill();
    for (const auto& entry : fsys::recursive_directory_iterator(data_)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      // The log's index lives in memory only; the next start makes it again.
      if (path.ends_with("-shm")) {
        fsys::remove(path);
        continue;
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      const std::string kept =
          kept_ + "/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
      if (!fsys::exists(kept)) continue;  // never opened for writing while watched
      fsys::copy_file(kept, path, fsys::copy_options::overwrite_existing);
    }
    return CoordinatorProcess::Start(kCoordinator, Args(), data_ + ".next.log");
  }

 private:
  std::vector<std::string> Args() const {
    std::vector<std::string> a{"-db", data_ + "/ludra.db"};
    a.insert(a.end(), args_.begin(), args_.end());
    return a;
  }

  std::string data_, kept_;
  std::vector<std::string> args_;
  std::unique_ptr<CoordinatorProcess> process_;
};

// The task's status on the board, "" when it is not there.
std::string StatusOf(CoordinatorProcess& c, net::HttpClient& http, const std::string& token,
                     const std::string& id) {
  auto board = json::parse(c.Call(http, "GET", "/tasks", token).body, nullptr, false);
  if (!board.is_array()) return "";
  for (const auto& t : board) {
    if (t.value("id", "") == id) return t.value("status", "");
  }
  return "";
}

// Each write, answered 2xx and cut off by a power cut at once, is there after the restart.
TEST(PowerCut, EveryAnsweredWriteSurvivesIt) {
  testing::TempDir dir;
  CutCoordinator c(dir.path() + "/data", {"-auth"}, {});
  ASSERT_TRUE(c.started()) << c.Log();
  const std::string admin = BootstrapSecret(c.Log());
  ASSERT_FALSE(admin.empty()) << c.Log();
  net::HttpClient http(std::chrono::seconds(30));

  std::vector<std::string> tasks;
  for (int i = 0; i < 3; ++i) {
    auto made =
        c->Call(http, "POST", "/tasks", admin, R"({"brief":"kept )" + std::to_string(i) + R"("})");
    ASSERT_EQ(made.status, 200) << made.body;
    tasks.push_back(json::parse(made.body).value("id", ""));
  }
  const std::string bytes(100 << 10, 'x');
  net::ClientRequest up;
  up.method = "POST";
  up.url = c->base_url() + "/files?name=kept.bin";
  up.body = bytes;
  up.bearer(admin);
  auto uploaded = http.send(up);
  ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "");
  const std::string file = json::parse(uploaded->body).value("id", "");

  auto token = c->Call(http, "POST", "/tokens", admin, R"({"name":"leaked","role":"admin"})");
  ASSERT_EQ(token.status, 200) << token.body;
  const json leaked = json::parse(token.body);
  ASSERT_EQ(c->Call(http, "DELETE", "/tokens/" + leaked.value("id", ""), admin).status, 204);

  auto account = c->Call(http, "POST", "/accounts", admin,
                         R"({"username":"mallory","password":"a long password 1","role":"admin"})");
  ASSERT_EQ(account.status, 200) << account.body;
  auto login = c->Call(http, "POST", "/login", "",
                       R"({"username":"mallory","password":"a long password 1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string session = json::parse(login.body).value("token", "");
  ASSERT_EQ(
      c->Call(http, "POST", "/accounts/" + json::parse(account.body).value("id", "") + "/disable",
              admin, R"({"disabled":true})")
          .status,
      204);

  auto next = c.CutAndRestart();
  ASSERT_TRUE(next) << c.Log();
  for (const std::string& id : tasks) EXPECT_EQ(StatusOf(*next, http, admin, id), "queued") << id;
  auto download = next->Call(http, "GET", "/files/" + file, admin);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, bytes);
  EXPECT_EQ(next->Call(http, "GET", "/tokens", leaked.value("secret", "")).status, 401);
  EXPECT_EQ(next->Call(http, "GET", "/session", session).status, 401);
  EXPECT_NE(next->Call(http, "POST", "/login", "",
                       R"({"username":"mallory","password":"a long password 1"})")
                .status,
            200);
  next->Kill();
}

// Reports answered 503 while syncs failed, then taken once they pass again: every one answered
// 2xx is there after a power cut, however the failed syncs left the log.
TEST(PowerCut, ReportsRetriedAfterFailedSyncsSurviveIt) {
  testing::TempDir dir;
  const std::string arm = dir.path() + "/failing";
  CutCoordinator c(dir.path() + "/data", {},
                   {"LD_PRELOAD+=" + kCrashPoints, "LUDRA_CRASH_AT=1", "LUDRA_CRASH_ACTION=eio",
                    "LUDRA_CRASH_CALLS=sync", "LUDRA_CRASH_ARM_FILE=" + arm});
  ASSERT_TRUE(c.started()) << c.Log();
  net::HttpClient http(std::chrono::seconds(30));
  auto reg = c->Call(http, "POST", "/workers/register", "", R"({"name":"w","capabilities":[]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string worker = json::parse(reg.body).value("id", "");
  std::vector<std::string> tasks;
  for (int i = 0; i < 3; ++i) {
    auto made = c->Call(http, "POST", "/tasks", "", R"({"brief":"b"})");
    ASSERT_EQ(made.status, 200) << made.body;
    auto claimed = c->Call(http, "GET", "/next?worker=" + worker);
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    tasks.push_back(json::parse(claimed.body).value("id", ""));
  }
  auto complete = [&](const std::string& id) {
    return c
        ->Call(http, "POST", "/tasks/" + id + "/complete", "",
               R"({"resultRef":"r","worker":")" + worker + R"("})")
        .status;
  };
  ASSERT_EQ(complete(tasks[0]), 204);
  std::ofstream(arm) << "on";
  EXPECT_EQ(complete(tasks[1]), 503);
  EXPECT_EQ(complete(tasks[2]), 503);
  fsys::remove(arm);
  // Retried as a runner retries, until the coordinator takes writes again.
  ASSERT_TRUE(testing::WaitUntil([&] { return complete(tasks[1]) == 204; }, kPatience)) << c.Log();
  EXPECT_EQ(complete(tasks[2]), 204);
  EXPECT_EQ(c->Call(http, "GET", "/healthz").status, 200);

  auto next = c.CutAndRestart();
  ASSERT_TRUE(next) << c.Log();
  for (const std::string& id : tasks) EXPECT_EQ(StatusOf(*next, http, "", id), "done") << id;
  next->Kill();
}

}  // namespace
}  // namespace ludra::e2e
