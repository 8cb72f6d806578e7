// Large boards: for 1,000, 10,000 and 100,000 tasks in one database file (mostly finished, as a
// board whose tasks are never deleted becomes), against the real coordinator, measures
//   - GET /tasks (curl to /dev/null): wall time, and how much the coordinator's resident set grows
//     while serving it, beside `sqlite3 -json` of the same rows of the same file (time, peak);
//   - the growth with 20 such requests at once;
//   - the status page: wall time and growth, against GET /tasks;
//   - `ludra board --all`: wall time and the client's peak, against curl of the same route.
// The growth is the coordinator's peak during the request (VmHWM, reset before it through
// /proc/<pid>/clear_refs) less its resident set just before. Medians over -runs runs, the
// programs interleaved. Prints the figures; asserts nothing.
// Usage: bench_boards [-sizes=1000,10000,100000] [-runs=N] [-coordinator=BIN] [-ludra=BIN]
//                     [-without-listing-index=true]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_boards: %s\n", what.c_str());
  std::exit(1);
}

struct Run {
  double ms = 0;
  long peak_kb = 0;  // the child's own peak resident set
};

// Starts argv with output to /dev/null; Wait() ends it and gives its time and peak. The peak is
// taken by /usr/bin/time: a child started straight from this process would count this process's
// own pages, which its start shares until the program is loaded.
class Child {
 public:
  Child(const std::vector<std::string>& command, const std::vector<std::string>& env) {
    static int serial = 0;
    peak_file_ =
        (std::filesystem::temp_directory_path() /
         ("ludra-bench-peak-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
            .string();
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", peak_file_};
    argv.insert(argv.end(), command.begin(), command.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> cargv, cenv;
    for (auto& s : a) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& s : e) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    name_ = command[0];
    start_ = Clock::now();
    int rc = ::posix_spawn(&pid_, a[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) Die("spawn " + a[0] + " failed");
  }

  Run Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    Run r;
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(name_ + " failed");
    std::ifstream peak(peak_file_);
    if (!(peak >> r.peak_kb)) Die("no peak from /usr/bin/time for " + name_);
    peak.close();
    std::filesystem::remove(peak_file_);
    return r;
  }

 private:
  std::string name_;
  std::string peak_file_;
  pid_t pid_ = -1;
  Clock::time_point start_;
};

Run TimedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return Child(argv, env).Wait();
}

// How far the coordinator's resident set rises above where it stands while body runs.
long GrowthKb(int pid, const std::function<void()>& body) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let freed memory settle
  long before = StatusKb(pid, "VmRSS:");
  {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";
  }
  body();
  return StatusKb(pid, "VmHWM:") - before;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long Max(const std::vector<long>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// n tasks as a board that has run for a while has them: nearly all finished, a few open.
void Seed(const std::string& db, int n) {
  auto st = ludra::store::Store::Open(db);
  if (!st) Die("open store: " + st.error().message);
  auto& s = **st;
  auto done = s.DbForTest().Transaction([&]() -> ludra::Status {
    for (int i = 0; i < n; ++i) {
      ludra::records::Task t;
      t.brief = "board task " + std::to_string(i) +
                ": look into the failing build on the main branch, find the change that broke "
                "it and write up what to do about it, with the logs <attached> & linked";
      t.type = i % 3 == 0 ? "execute" : "plain";
      t.priority = 1 + i % 4;
      t.required_caps = ludra::records::StrList(std::vector<std::string>{"can-code"});
      int kind = i % 100;
      t.status = kind < 94 ? "done" : kind < 97 ? "failed" : kind < 99 ? "queued" : "claimed";
      if (t.status != "queued") t.assigned_worker = "0123456789abcdef";
      if (t.status == "done") t.result_ref = "ok";
      t.project = i % 5 == 0 ? "ops" : "default";
      if (auto id = s.CreateTask(std::move(t)); !id) return ludra::fail(id.error());
    }
    return {};
  });
  if (!done) Die("seed: " + done.error().message);
  if (auto c = s.Close(); !c) Die("close store: " + c.error().message);
}

struct Config {
  std::string coordinator;
  std::string ludra;
  int runs = 5;
  bool without_listing_index = false;
};

void BenchSize(const Config& cfg, int n) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "ludra-bench-boards-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  const std::string dir = tmpl, db = dir + "/ludra.db";
  Seed(db, n);
  if (cfg.without_listing_index) {
    TimedRun({"/usr/bin/sqlite3", db, "DROP INDEX idx_tasks_listing"}, {});
  }
  auto coord = ludra::e2e::CoordinatorProcess::Start(
      cfg.coordinator, {"-db", db, "-rate-limit", "0"}, dir + "/coordinator.log");
  if (!coord)
    Die("coordinator did not start: " + ludra::e2e::ReadWholeFile(dir + "/coordinator.log"));
  const int pid = coord->pid();
  const std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin",
                                        "LUDRA_COORDINATOR=" + coord->base_url()};
  const std::string tasks_url = coord->base_url() + "/tasks";
  const std::vector<std::string> curl_tasks = {"/usr/bin/curl", "-sf", "-o", "/dev/null",
                                               tasks_url};
  const std::vector<std::string> curl_status = {"/usr/bin/curl", "-sf", "-o", "/dev/null",
                                                coord->base_url() + "/status"};
  const std::vector<std::string> sqlite = {
      "/usr/bin/sqlite3", "-json", "-readonly", db,
      "SELECT id, brief, type, priority, required_caps, pipeline, status, assigned_worker, deps, "
      "context_refs, result_ref, created, updated, project FROM tasks ORDER BY priority, created"};
  const std::vector<std::string> board = {cfg.ludra, "board", "--all"};

  // Once each before timing: the file in the page cache, the template compiled.
  TimedRun(curl_tasks, env);
  TimedRun(curl_status, env);
  TimedRun(sqlite, env);

  std::vector<double> t_list, t_sqlite, t_status, t_board, t_curl_board;
  std::vector<long> g_list, g_status, p_sqlite, p_board, g_many;
  for (int r = 0; r < cfg.runs; ++r) {
    Run run;
    g_list.push_back(GrowthKb(pid, [&] { run = TimedRun(curl_tasks, env); }));
    t_list.push_back(run.ms);
    run = TimedRun(sqlite, env);
    t_sqlite.push_back(run.ms);
    p_sqlite.push_back(run.peak_kb);
    g_status.push_back(GrowthKb(pid, [&] { run = TimedRun(curl_status, env); }));
    t_status.push_back(run.ms);
    run = TimedRun(board, env);
    t_board.push_back(run.ms);
    p_board.push_back(run.peak_kb);
    t_curl_board.push_back(TimedRun(curl_tasks, env).ms);
  }
  for (int r = 0; r < std::max(1, cfg.runs / 2); ++r) {
    g_many.push_back(GrowthKb(pid, [&] {
      std::vector<Child> children;
      for (int i = 0; i < 20; ++i) children.emplace_back(curl_tasks, env);
      for (auto& c : children) c.Wait();
    }));
  }

  std::printf("\n%d tasks (%ld kB file)\n", n,
              static_cast<long>(std::filesystem::file_size(db) / 1024));
  std::printf("  %-40s %8.1f ms   coordinator +%ld kB (max; target 8 MB)\n", "GET /tasks (curl)",
              Median(t_list), Max(g_list));
  std::printf("  %-40s %8.1f ms   peak %ld kB\n", "sqlite3 -json, same rows (baseline)",
              Median(t_sqlite), Max(p_sqlite));
  std::printf("  %-40s %8.2fx   (target at 100,000: at most 1x)\n", "GET /tasks / sqlite3",
              Median(t_list) / Median(t_sqlite));
  std::printf("  %-40s %8s      coordinator +%ld kB (max; target 64 MB)\n",
              "20 x GET /tasks at once", "", Max(g_many));
  std::printf("  %-40s %8.1f ms   coordinator +%ld kB (max)\n", "GET /status (curl)",
              Median(t_status), Max(g_status));
  std::printf("  %-40s %8.2fx   (target at 100,000: at most 1.5x)\n", "status / GET /tasks",
              Median(t_status) / Median(t_list));
  std::printf("  %-40s %8.1f ms   peak %ld kB (target 64 MB)\n", "ludra board --all",
              Median(t_board), Max(p_board));
  std::printf("  %-40s %8.1f ms\n", "curl -o /dev/null, same route (baseline)",
              Median(t_curl_board));
  std::printf("  %-40s %8.2fx   (target at 100,000: at most 1.5x)\n", "board / curl",
              Median(t_board) / Median(t_curl_board));
  std::fflush(stdout);

  coord.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ludra::FlagSet flags("bench_boards");
  flags.add_string("sizes", "1000,10000,100000", "board sizes, comma-separated");
  flags.add_int("runs", 5, "runs of each measure per size");
  flags.add_string("coordinator", LUDRA_COORDINATOR_BIN, "the coordinator program");
  flags.add_string("ludra", LUDRA_CLI_BIN, "the client program");
  flags.add_bool("without-listing-index", false,
                 "drop the (priority, created) index after seeding, as a coordinator built before "
                 "it has the file");
  flags.parse_or_exit(args);
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();
  Config cfg{flags.get_string("coordinator"), flags.get_string("ludra"),
             static_cast<int>(std::max<int64_t>(1, flags.get_int("runs"))),
             flags.get_bool("without-listing-index")};
  std::istringstream sizes(flags.get_string("sizes"));
  for (std::string size; std::getline(sizes, size, ',');) {
    int n = std::atoi(size.c_str());
    if (n > 0) BenchSize(cfg, n);
  }
  return 0;
}
