// The coordinator over real sockets: starts ludra-coordinator on loopback with a fresh data folder
// and measures
//   - its peak resident set with 1,000 idle keep-alive connections and 200 open event streams,
//     and how long one event takes to reach all 200 streams;
//   - GET /healthz (and the same answer from a bare Beast server), GET /tasks with 1,000 tasks,
//     and the runner's claim-complete cycle
//     (GET /next, then POST /tasks/{id}/complete) from 50 workers on keep-alive connections:
//     requests (or cycles) per second, p50 and p99;
//   - that cycle again with 100,000 queued tasks no worker can take, alone and while 100 more
//     workers poll GET /next as fast as they can, finding nothing (and, for reference, while 100
//     clients poll GET /healthz as fast as they can), and while 20 clients read the whole board
//     (GET /tasks) over and over. The 100 pollers run twice: as 100 libcurl client threads of this
//     benchmark, which share the coordinator's cores, and as 100 connections driven by two lean
//     client threads, as workers on machines of their own would load it; the cycle alone and
//     beside the lean pollers take three turns each, and the medians of their p99s are compared.
// Prints the figures; asserts nothing. Usage: bench_http [-seconds=N] (default 5 per load phase).
#include <curl/curl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bare_beast.h"
#include "bench_util.h"
#include "e2e/coordinator_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ludra::e2e::CoordinatorProcess;

constexpr int kClients = 50;
constexpr int kListTasks = 1000;
constexpr int kIdleConnections = 1000;
constexpr int kStreams = 200;
constexpr int kUnclaimable = 100000;
constexpr int kPollers = 100;
constexpr int kLeanThreads = 2;
constexpr int kLeanRounds = 3;
int phase_seconds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_http: %s\n", what.c_str());
  std::exit(1);
}

// One keep-alive connection: an easy handle reused for every request of one thread.
class Conn {
 public:
  explicit Conn(std::string base) : base_(std::move(base)), h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Conn::sink);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Conn() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The status (0 when the exchange failed); the body stays in body().
  long Get(const std::string& path) { return perform("GET", path, nullptr); }
  long Post(const std::string& path, const std::string& json) {
    return perform("POST", path, &json);
  }
  const std::string& body() const { return body_; }

 private:
  static size_t sink(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }

  long perform(const char* method, const std::string& path, const std::string* json) {
    body_.clear();
    std::string url = base_ + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    if (json != nullptr) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, json->c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(json->size()));
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    }
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method);
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  std::string base_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

struct Figures {
  double per_sec = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failures = 0;
};

// Runs op on kClients threads, each with its own connection, for phase_seconds (or until every
// client ran out of work). op answers 1 for one unit done (timed), 0 when nothing is left, -1 for
// a failure. With a pace each client starts one op per pace; otherwise as fast as answers come.
Figures Load(const std::string& base, const std::function<int(Conn&, int client)>& op,
             std::chrono::microseconds pace = {}) {
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{kClients};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(base);
      // Paced clients are spread over the pace, not started in one burst.
      auto due = start + pace * c / kClients;
      while (!stop.load(std::memory_order_relaxed)) {
        if (pace.count() > 0) {
          std::this_thread::sleep_until(due);
          due += pace;
        }
        auto t0 = Clock::now();
        int r = op(conn, c);
        if (r == 0) break;
        if (r < 0) {
          failures.fetch_add(1);
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0 && Clock::now() - start < std::chrono::seconds(phase_seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures.load();
  if (all.empty()) return f;
  f.per_sec = all.size() / elapsed;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void Print(const char* name, const Figures& f, const char* unit) {
  std::printf("%-34s %10.0f %s/s   p50 %7.2f ms   p99 %7.2f ms", name, f.per_sec, unit, f.p50_ms,
              f.p99_ms);
  if (f.failures > 0) std::printf("   (%ld failed)", f.failures);
  std::printf("\n");
  std::fflush(stdout);
}

// Creates n tasks through the API from kClients connections at once.
void Seed(const std::string& base, int n,
          const std::string& body = R"({"brief":"bench","type":"plain"})") {
  std::atomic<int> left{n};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      Conn conn(base);
      while (left.fetch_sub(1) > 0) {
        if (conn.Post("/tasks", body) != 200) {
          die("seed: POST /tasks failed: " + conn.body());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

// A raw loopback connection that has sent one request and read its answer's start.
int OpenRaw(int port, const std::string& request, const std::string& until) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    die("connect: " + std::string(std::strerror(errno)));
  }
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    die("send failed");
  }
  std::string got;
  char buf[4096];
  while (got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("connection closed before " + until);
    got.append(buf, n);
  }
  return fd;
}

// Many keep-alive connections driven by a few client threads: each connection sends its next
// request as soon as the last answer is whole, as a worker on a machine of its own would, while
// the client side costs this machine a write and a read per request rather than a libcurl thread
// each. Counts answers; any status but `want` ends the benchmark.
class LeanPollers {
 public:
  LeanPollers(int port, std::vector<std::string> requests, int want, int threads) : want_(want) {
    int per = (static_cast<int>(requests.size()) + threads - 1) / threads;
    for (int t = 0; t < threads; ++t) {
      std::vector<std::string> mine;
      for (int i = t * per; i < std::min<int>((t + 1) * per, requests.size()); ++i) {
        mine.push_back(requests[i]);
      }
      threads_.emplace_back([this, port, mine = std::move(mine)] { Drive(port, mine); });
    }
  }
  ~LeanPollers() { Stop(); }
  long answers() const { return answers_.load(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Link {
    int fd = -1;
    std::string request;
    std::string got;
  };

  // The answer in got is whole: its head and, by Content-Length, its body.
  static bool Whole(const std::string& got, size_t* used) {
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    size_t cl = got.find("Content-Length: ");
    if (cl != std::string::npos && cl < end)
      length = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
    if (got.size() < end + 4 + length) return false;
    *used = end + 4 + length;
    return true;
  }

  void Drive(int port, const std::vector<std::string>& requests) {
    std::vector<Link> links(requests.size());
    std::vector<pollfd> fds(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      links[i].request = requests[i];
      links[i].fd = OpenRaw(port, "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n", R"({"ok":true})");
      int one = 1;
      ::setsockopt(links[i].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds[i] = {links[i].fd, POLLIN, 0};
      Send(links[i]);
    }
    char buf[8192];
    while (!stop_.load(std::memory_order_relaxed)) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Link& l = links[i];
        ssize_t n = ::recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) die("poller connection closed");
        l.got.append(buf, n);
        size_t used = 0;
        if (!Whole(l.got, &used)) continue;
        if (std::atoi(l.got.c_str() + 9) != want_) die("poll answered: " + l.got.substr(0, used));
        l.got.erase(0, used);
        answers_.fetch_add(1, std::memory_order_relaxed);
        Send(l);
      }
    }
    for (Link& l : links) ::close(l.fd);
  }

  static void Send(const Link& l) {
    if (::send(l.fd, l.request.data(), l.request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(l.request.size())) {
      die("poller send failed");
    }
  }

  int want_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answers_{0};
  std::vector<std::thread> threads_;
};

// 1,000 idle keep-alive connections and 200 event streams: the server's memory, then one event's
// way to every stream.
void Connections(CoordinatorProcess& coord) {
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(
        OpenRaw(coord.port(), "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n", R"({"ok":true})"));
  }
  std::vector<int> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(
        OpenRaw(coord.port(), "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n", ": connected\n\n"));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%-34s %10ld kB peak (VmHWM)   %ld kB now (VmRSS)   %ld threads\n",
              "RSS, 1000 idle + 200 streams", StatusKb(coord.pid(), "VmHWM:"),
              StatusKb(coord.pid(), "VmRSS:"), StatusKb(coord.pid(), "Threads:"));

  Conn conn(coord.base_url());
  auto t0 = Clock::now();
  if (conn.Post("/tasks", R"({"brief":"watched","type":"plain"})") != 200) die("POST /tasks");
  std::vector<double> arrival(streams.size(), -1);
  std::vector<std::string> got(streams.size());
  size_t waiting = streams.size();
  while (waiting > 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
    std::vector<pollfd> fds;
    for (int fd : streams) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN) || arrival[i] >= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got[i].append(buf, n);
      if (got[i].find("\"task.created\"") != std::string::npos) {
        arrival[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        --waiting;
      }
    }
  }
  std::sort(arrival.begin(), arrival.end());
  std::printf("%-34s %10.0f ms to all %zu streams (first %.0f ms; %zu missed)\n",
              "event to 200 stream clients", arrival.back(), streams.size() - waiting,
              arrival[waiting], waiting);
  for (int fd : idle) ::close(fd);
  for (int fd : streams) ::close(fd);
}

// The claim-complete cycle while 20 clients read the whole board (GET /tasks, over 100,000 tasks
// by then) over and over, each on its own connection: long reads must not hold up dispatch. The
// figure to hold it against is the cycle's with the same board and nothing beside it.
void BesideLargeLists(const std::string& base, const std::function<int(Conn&, int)>& cycle) {
  constexpr int kLists = 20;
  Seed(base, 4000 * phase_seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> lists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLists; ++i) {
    threads.emplace_back([&] {
      CURL* h = curl_easy_init();
      std::string url = base + "/tasks";
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      // The answers are counted, not kept.
      curl_easy_setopt(
          h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
      while (!stop.load()) {
        long status = 0;
        if (curl_easy_perform(h) != CURLE_OK ||
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
          die("GET /tasks beside the cycle failed");
        }
        lists.fetch_add(1);
      }
      curl_easy_cleanup(h);
    });
  }
  auto t0 = Clock::now();
  Print("  ... while 20 clients GET /tasks", Load(base, cycle, kClients * 1000us), "cyc");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("%-34s %10.1f lists/s\n", "  (the lists' rate)", lists.load() / secs);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) phase_seconds = std::max(1, std::atoi(a.c_str() + 9));
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string dir = (std::filesystem::temp_directory_path() / "ludra-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp failed");
  {
    auto coord = CoordinatorProcess::Start(LUDRA_COORDINATOR_BIN,
                                           {"-db", dir + "/ludra.db", "-rate-limit", "0"},
                                           dir + "/coordinator.log");
    if (!coord)
      die("coordinator did not start:\n" + ludra::e2e::ReadWholeFile(dir + "/coordinator.log"));
    std::string base = coord->base_url();

    Connections(*coord);

    auto healthz = [](Conn& c, int) { return c.Get("/healthz") == 200 ? 1 : -1; };
    Figures ours = Load(base, healthz);
    Print("GET /healthz", ours, "req");
    {
      BareBeastServer bare(static_cast<int>(std::min(4u, std::thread::hardware_concurrency())));
      Figures beast = Load("http://127.0.0.1:" + std::to_string(bare.port()), healthz);
      Print("  the same from a bare Beast server", beast, "req");
      std::printf("%-34s %10.2fx\n", "  ludra ÷ bare Beast", ours.per_sec / beast.per_sec);
    }

    Seed(base, kListTasks - 1);  // one task is there from the event measure
    Print("GET /tasks (1000 tasks)",
          Load(base, [](Conn& c, int) { return c.Get("/tasks") == 200 ? 1 : -1; }), "req");

    // Enough queued work that the cycles never run dry within their phases.
    Seed(base, 4000 * phase_seconds);
    std::vector<std::string> workers;
    {
      Conn c(base);
      for (int i = 0; i < kClients; ++i) {
        std::string body = R"({"name":"bench-)" + std::to_string(i) + R"(","capabilities":[]})";
        if (c.Post("/workers/register", body) != 200) die("register: " + c.body());
        workers.push_back(nlohmann::json::parse(c.body())["id"]);
      }
    }
    auto cycle = [&](Conn& c, int client) {
      long st = c.Get("/next?worker=" + workers[client]);
      if (st == 204) return 0;
      if (st != 200) return -1;
      std::string id = nlohmann::json::parse(c.body())["id"];
      return c.Post("/tasks/" + id + "/complete", R"({"resultRef":"ok"})") == 204 ? 1 : -1;
    };
    // The target load (1,000 cycles/s from 50 workers), then as fast as the server goes.
    Print("claim-complete at 1000 cyc/s offered", Load(base, cycle, kClients * 1000us), "cyc");
    Print("claim-complete, saturated", Load(base, cycle), "cyc");

    // Work for a capability nobody offers, and pollers that find nothing in it.
    Seed(base, kUnclaimable,
         R"({"brief":"gpu","type":"plain","project":"render","requiredCaps":["gpu-render"]})");
    Seed(base, 4000 * phase_seconds);
    Print("claim-complete 1000/s, 100k unclaim.", Load(base, cycle, kClients * 1000us), "cyc");
    std::vector<std::string> pollers;
    {
      Conn c(base);
      for (int i = 0; i < kPollers; ++i) {
        std::string body = R"({"name":"poller-)" + std::to_string(i) + R"(","capabilities":[]})";
        if (c.Post("/workers/register", body) != 200) die("register: " + c.body());
        pollers.push_back(nlohmann::json::parse(c.body())["id"]);
      }
    }
    // The pollers name the project of the unclaimable work, so that they find nothing there. As a
    // reference, the same clients then poll GET /healthz: the load of 100 clients alone.
    auto polling = [&](const char* name, const std::function<long(Conn&, int)>& poll, long want) {
      std::atomic<bool> stop{false};
      std::atomic<long> polls{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kPollers; ++i) {
        threads.emplace_back([&, i] {
          Conn c(base);
          while (!stop.load()) {
            if (poll(c, i) != want) die(std::string("poll: ") + c.body());
            polls.fetch_add(1);
          }
        });
      }
      auto t0 = Clock::now();
      Print(name, Load(base, cycle, kClients * 1000us), "cyc");
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      stop = true;
      for (auto& t : threads) t.join();
      std::printf("%-34s %10.0f polls/s\n", "  (the pollers' rate)", polls.load() / secs);
    };
    polling(
        "  ... while 100 workers poll",
        [&](Conn& c, int i) { return c.Get("/next?worker=" + pollers[i] + "&project=render"); },
        204);
    polling(
        "  ... while 100 clients GET /healthz", [](Conn& c, int) { return c.Get("/healthz"); },
        200);
    // The same loads from two lean client threads, as pollers on machines of their own would
    // send them: the coordinator gets this machine's cores rather than sharing them with 100
    // client threads.
    Seed(base, 9000 * phase_seconds);
    auto lean = [&](const char* name, const std::function<std::string(int)>& request, int want) {
      std::vector<std::string> requests;
      for (int i = 0; i < kPollers; ++i) requests.push_back(request(i));
      LeanPollers pollers_on(coord->port(), std::move(requests), want, kLeanThreads);
      auto t0 = Clock::now();
      Figures f = Load(base, cycle, kClients * 1000us);
      Print(name, f, "cyc");
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      long answered = pollers_on.answers();
      pollers_on.Stop();
      std::printf("%-34s %10.0f polls/s\n", "  (the pollers' rate)", answered / secs);
      return f;
    };
    auto poll_next = [&](int i) {
      return "GET /next?worker=" + pollers[i] + "&project=render HTTP/1.1\r\nHost: bench\r\n\r\n";
    };
    // A tail figure of a few seconds moves with whatever else this machine does: the cycle alone
    // and beside the pollers take turns, and the medians of their p99s are compared.
    std::vector<double> alone_p99, beside_p99;
    for (int round = 0; round < kLeanRounds; ++round) {
      Figures alone = Load(base, cycle, kClients * 1000us);
      Print("  the cycle alone (turn)", alone, "cyc");
      alone_p99.push_back(alone.p99_ms);
      beside_p99.push_back(lean("  ... while 100 lean workers poll", poll_next, 204).p99_ms);
    }
    std::sort(alone_p99.begin(), alone_p99.end());
    std::sort(beside_p99.begin(), beside_p99.end());
    std::printf("%-34s p99 median %.2f ms alone, %.2f ms beside the pollers (%.2fx)\n",
                "  lean pollers, over the turns", alone_p99[kLeanRounds / 2],
                beside_p99[kLeanRounds / 2],
                beside_p99[kLeanRounds / 2] / alone_p99[kLeanRounds / 2]);
    lean(
        "  ... while 100 lean clients /healthz",
        [](int) { return std::string("GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"); }, 200);
    BesideLargeLists(base, cycle);
    std::printf("%-34s %10ld kB peak over the whole run (VmHWM)\n", "RSS",
                StatusKb(coord->pid(), "VmHWM:"));
    coord->Kill();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
