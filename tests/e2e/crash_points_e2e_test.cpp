// The real coordinator under the crash-point library: a kill before each durable call of its first
// start, and a disk whose syncs fail under acknowledged reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace ludra::e2e {
namespace {

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kCrashPoints = LUDRA_CRASH_POINTS_LIB;

// The bound only keeps a broken program from hanging the test; it is never what is measured.
constexpr std::chrono::minutes kPatience{2};

// The test's environment with the crash-point library preloaded and these settings added. A
// sanitized coordinator lets the library come before its runtime.
std::vector<std::string> CrashEnv(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (!v.starts_with("LD_PRELOAD=") && !v.starts_with("ASAN_OPTIONS=")) env.push_back(v);
  }
  env.push_back("LD_PRELOAD=" + kCrashPoints);
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

long CountIn(const std::string& file) {
  std::ifstream in(file);
  long n = 0;
  in >> n;
  return n;
}

// One cut first start: the coordinator with -auth killed before its nth durable call (or, when
// this run makes fewer, killed once it answers), then started again whole. "" when the second
// start serves and the last administrator token either start showed opens an administrator's
// route; otherwise what went wrong, with both logs.
std::string CutFirstStart(long n) {
  testing::TempDir dir;
  const std::vector<std::string> args{"-db", dir.path() + "/ludra.db", "-auth"};
  const std::string first_log = dir.path() + "/first.log";
  const std::string next_log = dir.path() + "/next.log";
  auto cut = CoordinatorProcess::Start(kCoordinator, args, first_log,
                                       CrashEnv({"LUDRA_CRASH_AT=" + std::to_string(n)}));
  if (cut) cut->Kill();
  auto logs = [&] { return "\n" + ReadWholeFile(first_log) + "---\n" + ReadWholeFile(next_log); };
  auto next = CoordinatorProcess::Start(kCoordinator, args, next_log);
  if (!next) return "the next start does not serve" + logs();
  std::string secret = BootstrapSecret(ReadWholeFile(next_log));
  if (secret.empty()) secret = BootstrapSecret(ReadWholeFile(first_log));
  if (secret.empty()) return "no administrator token was ever shown" + logs();
  net::HttpClient client(std::chrono::seconds(30));
  net::ClientRequest req;
  req.url = next->base_url() + "/tokens";
  req.bearer(secret);
  auto answer = client.send(req);
  next->Kill();
  if (!answer || answer->status != 200) {
    return "the token shown does not open GET /tokens (" +
           (answer ? std::to_string(answer->status) : answer.error().message) + ")" + logs();
  }
  return "";
}

// Each durable call (write, sync, rename, link, removal, folder make) of a coordinator's first
// start with -auth, killed just before it: the next start serves, with an administrator. A dry
// run counts the points up to the first answer of /healthz; the cuts run a few at a time.
TEST(FirstStartCrashPoints, EveryPointLeavesAStartableCoordinatorWithAnAdministrator) {
  testing::TempDir dry;
  const std::string counts = dry.path() + "/count";
  auto up = CoordinatorProcess::Start(kCoordinator, {"-db", dry.path() + "/ludra.db", "-auth"},
                                      dry.path() + "/log",
                                      CrashEnv({"LUDRA_CRASH_COUNT_FILE=" + counts}));
  ASSERT_TRUE(up) << ReadWholeFile(dry.path() + "/log");
  const long points = CountIn(counts);
  up->Kill();
  ASSERT_GT(points, 10) << "the library counted nothing: is it preloaded?";

  std::atomic<long> next_point{1};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> walkers;
  for (int i = 0; i < 4; ++i) {
    walkers.emplace_back([&] {
      for (long n = next_point++; n <= points; n = next_point++) {
        if (std::string why = CutFirstStart(n); !why.empty()) {
          std::lock_guard lock(mu);
          failures.push_back("killed before durable call " + std::to_string(n) + " of " +
                             std::to_string(points) + ": " + why);
        }
      }
    });
  }
  for (auto& t : walkers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " point(s) failed; the first:\n"
                                << (failures.empty() ? "" : failures.front());
}

// Every sync failing (EIO) from some moment on: a report is answered 503, never 2xx; the log
// says so; /healthz is unhealthy and other writes are refused until a sync passes again, and
// then the report is taken.
TEST(FailingSyncs, AreAnOutageUntilASyncPasses) {
  testing::TempDir dir;
  const std::string arm = dir.path() + "/failing";
  auto c = CoordinatorProcess::Start(
      kCoordinator, {"-db", dir.path() + "/ludra.db"}, dir.path() + "/log",
      CrashEnv({"LUDRA_CRASH_AT=1", "LUDRA_CRASH_ACTION=eio", "LUDRA_CRASH_CALLS=sync",
                "LUDRA_CRASH_ARM_FILE=" + arm}));
  ASSERT_TRUE(c) << ReadWholeFile(dir.path() + "/log");
  net::HttpClient client(std::chrono::seconds(30));
  const std::string diag = R"({"level":"info","component":"runner","event":"kept"})";
  ASSERT_EQ(c->Call(client, "POST", "/diag", "", diag).status, 204);

  std::ofstream(arm) << "on";
  auto refused = c->Call(client, "POST", "/diag", "", diag);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(c->Log().find("sync failed"), std::string::npos) << c->Log();
  EXPECT_EQ(c->Call(client, "GET", "/healthz").status, 503);
  EXPECT_EQ(c->Call(client, "POST", "/projects", "", R"({"name":"p"})").status, 503);

  std::filesystem::remove(arm);
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return c->Call(client, "POST", "/diag", "", diag).status == 204; }, kPatience));
  EXPECT_EQ(c->Call(client, "GET", "/healthz").status, 200);
  EXPECT_NE(c->Log().find("syncs pass again"), std::string::npos) << c->Log();
  c->Kill();
}

}  // namespace
}  // namespace ludra::e2e
