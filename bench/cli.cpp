// The command-line client as a user meets it, one process per command:
//   - `ludra version` run -runs times: median and p99 wall time of the whole process, beside
//     `curl --version` for reference (both map libcurl and its dependencies at start; ours answers
//     `version` before initialising libcurl);
//   - `ludra board` against the real coordinator holding -tasks tasks, interleaved with `curl` of
//     the same route in the same run: median and p99 of each and the ratio of the medians (what
//     the client adds on top of fetching: start-up, decoding, the column aligner, printing).
//   - the list commands `claims`, `facts`, `jobs`, `workers` and `reports` against the
//     coordinator holding -rows records of each, interleaved with `curl` of the route each one
//     reads (each going first in every other pair, after a few untimed runs), with the same
//     figures.
// -ludra runs another build of the client (an earlier one, to compare in the same run).
// -serve seeds -tasks tasks and -rows records of each listed kind, prints the environment a
// client needs to reach that coordinator, and keeps it running until standard input ends, for
// profiling one command by hand; nothing is timed then.
// Every process writes to /dev/null. Prints the figures; asserts nothing.
// Usage: bench_cli [-runs=N] [-board-runs=N] [-tasks=N] [-list-runs=N] [-rows=N] [-ludra=PATH]
//                  [-serve]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"

namespace {

namespace net = ludra::net;
namespace proc = ludra::proc;
using Clock = std::chrono::steady_clock;

std::string kLudra = LUDRA_CLI_BIN;
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kCurl = "/usr/bin/curl";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_cli: %s\n", what.c_str());
  std::exit(1);
}

// Runs argv to its end with the given environment, output to /dev/null; the wall time in ms.
double TimedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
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
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, a[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("spawn " + a[0] + " failed");
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(a[0] + " " + a[1] + " failed");
  return ms;
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
};

Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void Print(const char* name, const Figures& f, size_t runs) {
  std::printf("%-34s median %7.2f ms   p99 %7.2f ms   (%zu runs)\n", name, f.p50, f.p99, runs);
  std::fflush(stdout);
}

void BenchVersion(int runs, const std::vector<std::string>& env) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) ms.push_back(TimedRun({kLudra, "version"}, env));
  Print("ludra version", Summarise(ms), ms.size());
  // For reference: the curl program's own start-up over the same libraries.
  ms.clear();
  for (int i = 0; i < runs; ++i) ms.push_back(TimedRun({kCurl, "--version"}, env));
  Print("curl --version (reference)", Summarise(ms), ms.size());
}

// n plain tasks in the default project over one keep-alive connection.
void Seed(const std::string& base, int n) {
  net::HttpClient http(std::chrono::seconds(10));
  for (int i = 0; i < n; ++i) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base + "/tasks";
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"brief":"benchmark task number )" + std::to_string(i) +
               R"( with a brief long enough to be cut on the board","type":"plain"})";
    auto resp = http.send(req);
    if (!resp) Die("seed: POST /tasks: " + resp.error().message);
    if (resp->status != 200) {
      Die("seed: POST /tasks: status " + std::to_string(resp->status) + ": " + resp->body);
    }
  }
}

void BenchBoard(int runs, int tasks, const std::vector<std::string>& env, const std::string& base) {
  Seed(base, tasks);
  // Once for its output: the header and one row per task.
  proc::Options opts;
  opts.env = env;
  opts.merge_stderr = false;
  auto check = proc::run({kLudra, "board"}, opts);
  if (!check || check->exit_status != 0) Die("ludra board failed");
  long lines = std::count(check->output.begin(), check->output.end(), '\n');
  if (lines != tasks + 1) Die("ludra board printed " + std::to_string(lines) + " lines");

  const std::string url = base + "/tasks?project=default";
  std::vector<double> board, curl;
  for (int i = 0; i < runs; ++i) {
    board.push_back(TimedRun({kLudra, "board"}, env));
    curl.push_back(TimedRun({kCurl, "-sf", "-o", "/dev/null", url}, env));
  }
  Figures b = Summarise(board), c = Summarise(curl);
  std::string what = "ludra board (" + std::to_string(tasks) + " tasks)";
  Print(what.c_str(), b, board.size());
  what = "curl GET /tasks (" + std::to_string(tasks) + " tasks)";
  Print(what.c_str(), c, curl.size());
  std::printf("%-34s %7.2fx   (target: within 2x)\n", "board / curl (medians)",
              c.p50 > 0 ? b.p50 / c.p50 : 0.0);
  std::printf("%-34s %7.2f ms\n", "board minus curl (medians)", b.p50 - c.p50);
}

// n records of every listed kind in the default project, over one keep-alive connection.
void SeedLists(const std::string& base, int n) {
  net::HttpClient http(std::chrono::seconds(10));
  auto send = [&](const char* method, const char* path, const std::string& body, int want) {
    net::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    auto resp = http.send(req);
    if (!resp) Die(std::string("seed: ") + path + ": " + resp.error().message);
    if (resp->status != want)
      Die(std::string("seed: ") + path + ": status " + std::to_string(resp->status));
  };
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    send("POST", "/claims",
         R"({"project":"default","worker":"w)" + k + R"(","paths":["src/a)" + k +
             R"(.cc","src/b.cc"],"branch":"co/b","note":"benchmark claim"})",
         200);
    send("PUT", "/facts",
         R"({"project":"default","key":"key-)" + k + R"(","value":"value )" + k + R"("})", 204);
    send("POST", "/jobs",
         R"({"name":"job-)" + k +
             R"(","project":"default","host":"h1","schedule":"@hourly",)"
             R"("recipe":"make bench","status":"running"})",
         204);
    send("POST", "/workers/register",
         R"({"name":"worker-)" + k +
             R"(","capabilities":["can-code","gpu"],)"
             R"("metadata":{"role":"worker","host":"h1"}})",
         200);
    send("POST", "/reports",
         R"({"kind":"bug","title":"benchmark report )" + k +
             R"( with a title long enough to be cut in the list","body":"steps","reporter":"r)" +
             k + R"(","project":"default"})",
         200);
  }
}

constexpr int kWarmUps = 3;

void BenchLists(int runs, int rows, const std::vector<std::string>& env, const std::string& base) {
  SeedLists(base, rows);
  // The coordinator checkpoints the seeded rows' log on a thread of its own just after; a command
  // timed meanwhile would measure that.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  struct List {
    const char* command;
    const char* route;
  };
  for (const List& l :
       {List{"claims", "/claims?project=default"}, List{"facts", "/facts?project=default"},
        List{"jobs", "/jobs?project=default"}, List{"workers", "/workers"},
        List{"reports", "/reports"}}) {
    std::vector<double> cmd, curl;
    const std::vector<std::string> ludra_argv = {kLudra, l.command};
    const std::vector<std::string> curl_argv = {kCurl, "-sf", "-o", "/dev/null", base + l.route};
    // Untimed first runs: the first reads of a freshly seeded route measure the coordinator
    // settling (its log checkpoint, cold pages), not the client.
    for (int i = 0; i < kWarmUps; ++i) {
      (void)TimedRun(ludra_argv, env);
      (void)TimedRun(curl_argv, env);
    }
    // Each goes first in every other pair, so that neither always meets what the other left.
    for (int i = 0; i < runs; ++i) {
      if (i % 2 == 0) {
        cmd.push_back(TimedRun(ludra_argv, env));
        curl.push_back(TimedRun(curl_argv, env));
      } else {
        curl.push_back(TimedRun(curl_argv, env));
        cmd.push_back(TimedRun(ludra_argv, env));
      }
    }
    Figures a = Summarise(cmd), c = Summarise(curl);
    std::string what = "ludra " + std::string(l.command) + " (" + std::to_string(rows) + ")";
    Print(what.c_str(), a, cmd.size());
    what = "curl GET " + std::string(l.route);
    Print(what.c_str(), c, curl.size());
    what = std::string(l.command) + " / curl (medians)";
    std::printf("%-34s %7.2fx   (target: within 1.5x)\n", what.c_str(),
                c.p50 > 0 ? a.p50 / c.p50 : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ludra::FlagSet flags("bench_cli");
  flags.add_int("runs", 300, "runs of `ludra version`");
  flags.add_int("board-runs", 50, "runs of `ludra board` and of curl");
  flags.add_int("tasks", 1000, "tasks on the board");
  flags.add_int("list-runs", 30, "runs of each list command and of curl");
  flags.add_int("rows", 10000, "records of each kind the list commands read");
  flags.add_string("ludra", kLudra, "the client program to measure");
  flags.add_bool("serve", false, "seed, print the environment, and serve until stdin ends");
  flags.parse_or_exit(args);
  kLudra = flags.get_string("ludra");
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();

  std::string tmpl = (std::filesystem::temp_directory_path() / "ludra-bench-cli-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  const std::string dir = tmpl;
  auto coord = ludra::e2e::CoordinatorProcess::Start(
      kCoordinator, {"-db", dir + "/ludra.db", "-rate-limit", "0"}, dir + "/coordinator.log");
  if (!coord)
    Die("coordinator did not start: " + ludra::e2e::ReadWholeFile(dir + "/coordinator.log"));
  // A home without a configuration file: the defaults and the environment apply.
  const std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin",
                                        "LUDRA_COORDINATOR=" + coord->base_url()};

  if (flags.get_bool("serve")) {
    Seed(coord->base_url(), static_cast<int>(flags.get_int("tasks")));
    SeedLists(coord->base_url(), static_cast<int>(flags.get_int("rows")));
    for (const std::string& e : env) std::printf("export %s\n", e.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
  } else {
    BenchVersion(static_cast<int>(flags.get_int("runs")), env);
    BenchBoard(static_cast<int>(flags.get_int("board-runs")),
               static_cast<int>(flags.get_int("tasks")), env, coord->base_url());
    BenchLists(static_cast<int>(flags.get_int("list-runs")),
               static_cast<int>(flags.get_int("rows")), env, coord->base_url());
  }

  coord.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
