// The headless runner against the real coordinator and a fake Ollama that answers at once:
//   - one idle ludra-runner for -idle-seconds (default 60): its peak resident set and CPU seconds;
//   - 1,000 one-token completion tasks created over HTTP: tasks per second end to end, and the
//     CPU seconds per task of the runner, the coordinator and this process (which serves the fake
//     model), with the wall time left over (network waits and scheduling).
// Prints the figures; asserts nothing. Usage: bench_runner [-idle-seconds=N] [-tasks=N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds (user + system) a process has used, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name inside the parentheses may itself hold spaces or ')', so the last ')' marks
  // where the name ends. A process that is gone leaves the text empty, and the function then
  // returns 0.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " starts the stream at field 3, the state letter, so the loop's counter matches
  // the field numbers of proc(5).
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    // The fields are in clock ticks. Example: utime 250 plus stime 50 at 100 ticks per second
    // gives 300 / 100 = 3.0 s.
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The line reads like "VmHWM:   12345 kB". std::stol skips the leading blanks and stops at the
// space, which gives 12345. The function returns 0 when the process or the line is gone.
long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// RUSAGE_SELF covers every thread of this process, so the fake model's serving threads are counted
// as well as the bench's own HTTP calls.
double SelfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed apart. A microsecond sum over 1e6 still adds up correctly
  // after the division.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// An Ollama stand-in that answers at once: a thread per keep-alive connection, each answer one
// write. It knows "/api/tags" (one model, "tiny") and "/api/generate" (one token in, one out).
class InstantOllama {
 public:
  // A zeroed sockaddr_in has port 0, so the kernel picks a free loopback port. getsockname then
  // reads that port back into a.
  InstantOllama() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accept loop runs detached for the rest of the process and holds this. port_ is set
    // before the loop starts.
    std::thread([this] { Accept(); }).detach();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts every parsed request on any connection, including the round-trip probes in main, which
  // is why main works with differences.
  long requests() const { return requests_.load(); }

 private:
  void Accept() {
    for (;;) {
      // A failed accept is simply tried again.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  // Serves requests one after another on one connection until EOF or an error. buf may already
  // hold bytes of the next request.
  void Serve(int c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, head_end);
      size_t body_len = 0;
      // Only these two spellings are recognised, and the later match wins. With no header the body
      // length stays 0, as for a GET.
      for (std::string key : {"Content-Length: ", "content-length: "}) {
        if (size_t at = head.find(key); at != std::string::npos) {
          body_len = std::stoul(head.substr(at + key.size()));
        }
      }
      // A whole request is the head, 4 bytes of "\r\n\r\n" and the body. Example: head_end 100 and
      // body 45 need 149 bytes in buf.
      while (buf.size() < head_end + 4 + body_len) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      // Only this request is dropped, so a pipelined follow-on request stays at the front of buf.
      buf.erase(0, head_end + 4 + body_len);
      ++requests_;
      // The spaces match only the request line "GET /api/tags HTTP/1.1". Every other path,
      // /api/generate included, gets the one-token answer.
      std::string body = head.find(" /api/tags ") != std::string::npos
                             ? R"({"models":[{"name":"tiny"}]})"
                             : R"({"model":"tiny","response":"k","done":true,)"
                               R"("prompt_eval_count":1,"eval_count":1})";
      // The exact Content-Length lets the client keep reusing the connection.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::write(c, answer.data(), answer.size()) < 0) return (void)::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because serving threads increment it while main reads it.
  std::atomic<long> requests_{0};
};

// The child gets only HOME and PATH, reads stdin from /dev/null and writes stderr to the log;
// stdout is inherited. On failure it returns -1. cargv and cenv point into args and env, so those
// must live until posix_spawn returns.
pid_t SpawnRunner(const std::string& config, const std::string& home, const std::string& log) {
  std::string bin = LUDRA_RUNNER_BIN;
  std::vector<std::string> args{bin, "--config", config};
  std::vector<std::string> env{"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno. It does no PATH search, so
  // bin must be a path.
  if (::posix_spawn(&pid, bin.c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();
  ludra::FlagSet flags(argv[0]);
  int64_t idle_seconds = 60;
  int64_t tasks = 1000;
  flags.int_var(&idle_seconds, "idle-seconds", 60, "how long the runner idles before the load");
  flags.int_var(&tasks, "tasks", 1000, "completion tasks to run");
  flags.parse_or_exit(std::vector<std::string>(argv + 1, argv + argc));

  // mkdtemp rewrites the XXXXXX in place, hence a mutable string and data().
  std::string dir = (std::filesystem::temp_directory_path() / "ludra-bench-runner-XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  auto coord = ludra::e2e::CoordinatorProcess::Start(LUDRA_COORDINATOR_BIN,
                                                     {"-db", dir + "/ludra.db", "-rate-limit", "0"},
                                                     dir + "/coordinator.log");
  if (!coord) {
    std::fprintf(stderr, "coordinator did not start\n");
    return 1;
  }

  // Started before the config is written, because its port goes into baseURL.
  InstantOllama ollama;

  std::string config = dir + "/runner.json";
  // The temporary stream is flushed and closed at the end of this statement, before the runner is
  // spawned and reads the file.
  std::ofstream(config)
      << R"({"coordinator":")" + coord->base_url() +
             R"(","name":"bench","pollIntervalSec":1,"updateCheckIntervalSec":-1,)"
             R"("endpoints":[{"provider":"ollama","baseURL":")" +
             ollama.base_url() + R"(","model":"tiny","numCtx":2048}]})";
  pid_t runner = SpawnRunner(config, dir, dir + "/runner.log");
  if (runner < 0) return 1;

  std::printf("idle runner for %llds (poll 1s, heartbeat 30s)...\n",
              static_cast<long long>(idle_seconds));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  std::printf("idle: peak RSS %ld kB, CPU %.3f s over %llds\n", PeakRssKb(runner),
              CpuSeconds(runner), static_cast<long long>(idle_seconds));

  ludra::net::HttpClient http(std::chrono::seconds(30));
  // A failed send yields an empty ClientResponse. The done poll then parses an empty body into a
  // non-array and counts 0.
  auto call = [&](std::string method, std::string path, std::string body = "") {
    ludra::net::ClientRequest req;
    req.method = std::move(method);
    req.url = coord->base_url() + path;
    req.body = std::move(body);
    auto resp = http.send(req);
    return resp ? *resp : ludra::net::ClientResponse{};
  };

  // Round trips of the two servers the runner talks to, seen from here over keep-alive.
  auto round_trip_ms = [&](const std::string& url, const std::string& method, std::string body) {
    const int n = 200;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      ludra::net::ClientRequest req;
      req.method = method;
      req.url = url;
      req.body = body;
      (void)http.send(req);
    }
    // Example: 50 ms for all 200 sends gives 0.25 ms.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
  };
  const double tags_ms = round_trip_ms(ollama.base_url() + "/api/tags", "GET", "");
  const double gen_ms = round_trip_ms(ollama.base_url() + "/api/generate", "POST",
                                      R"({"model":"tiny","prompt":"x","stream":false})");
  const double coord_ms = round_trip_ms(coord->base_url() + "/healthz", "GET", "");
  std::printf(
      "round trips from here: fake model /api/tags %.3f ms, /api/generate %.3f ms; "
      "coordinator /healthz %.3f ms\n",
      tags_ms, gen_ms, coord_ms);

  // Baselines are taken here so the idle period and the probes above are left out of the load
  // figures.
  const double runner_cpu0 = CpuSeconds(runner);
  const double coord_cpu0 = CpuSeconds(coord->pid());
  const double self_cpu0 = SelfCpuSeconds();
  const long model_calls0 = ollama.requests();
  const auto t0 = Clock::now();
  // Tasks are created one at a time. The runner may already claim them meanwhile, so create_s is
  // part of wall, not added to it.
  for (int64_t i = 0; i < tasks; ++i) {
    call("POST", "/tasks", R"({"brief":"one token please","type":"draft","priority":2})");
  }
  const double create_s = std::chrono::duration<double>(Clock::now() - t0).count();
  size_t done = 0;
  // Polls the done list every 50 ms and counts its entries. After 10 minutes it stops, so done may
  // fall short of tasks.
  while (done < static_cast<size_t>(tasks)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto list = nlohmann::json::parse(call("GET", "/tasks?status=done").body, nullptr, false);
    done = list.is_array() ? list.size() : 0;
    if (Clock::now() - t0 > std::chrono::minutes(10)) break;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double runner_cpu = CpuSeconds(runner) - runner_cpu0;
  const double coord_cpu = CpuSeconds(coord->pid()) - coord_cpu0;
  const double self_cpu = SelfCpuSeconds() - self_cpu0;
  // If no task finished, n is 0 and the per-task figures print as inf or nan.
  const double n = static_cast<double>(done);

  std::printf("load: %zu of %lld tasks done in %.2f s (creation took %.2f s): %.1f tasks/s\n", done,
              static_cast<long long>(tasks), wall, create_s, n / wall);
  std::printf(
      "per task: %.3f ms wall; CPU runner %.3f ms, coordinator %.3f ms, "
      "bench+fake model %.3f ms (includes creating and polling the tasks)\n",
      wall * 1e3 / n, runner_cpu * 1e3 / n, coord_cpu * 1e3 / n, self_cpu * 1e3 / n);
  // The five coordinator calls are fixed text; only the model-server figure is measured. Example:
  // 2,000 requests over 1,000 tasks print 2.0.
  std::printf(
      "per task the runner makes 5 coordinator calls (claim, 2 heartbeats, complete, "
      "ledger) and %.1f model-server calls (health probe, completion)\n",
      static_cast<double>(ollama.requests() - model_calls0) / n);
  std::printf("runner after load: peak RSS %ld kB\n", PeakRssKb(runner));

  ::kill(runner, SIGTERM);
  int status = 0;
  ::waitpid(runner, &status, 0);
  // -1 stands for any exit not made through exit(), such as death by a signal.
  std::printf("runner exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  coord->Kill();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
