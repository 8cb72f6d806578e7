// A fleet's connections against the real coordinator (ludra-coordinator on loopback, fresh data
// folder): what connections that wait cost it, and whether work goes on beside them.
//   - 10,000 idle keep-alive connections (each has had one answer): the coordinator's resident
//     set per connection and its threads;
//   - the claim-complete cycle of 8 workers alone and with those 10,000 connections open;
//   - 50,000 connections from the source addresses 127.0.0.2 to 127.0.0.6 (one has too few
//     ports), each with one answer, then /healthz and a claim on a fresh connection (fewer where
//     the hard limit on open files is lower and cannot be raised);
//   - 10,000 event-stream subscribers: resident set per subscriber, threads, and how long one
//     event takes to reach them all.
// Prints the figures; asserts nothing. Usage: bench_connections [-seconds=N] [-coordinator=PATH]
// (default 3 s per cycle phase; PATH lets the same run measure another build).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using ludra::e2e::CoordinatorProcess;
using namespace ludra::bench;

constexpr int kIdle = 10000;
constexpr int kMany = 50000;
constexpr int kSources = 5;  // 127.0.0.2 ... 127.0.0.6
constexpr int kSubscribers = 10000;
constexpr int kWorkers = 8;
int phase_seconds = 3;

// Connections that have each had one /healthz answer, from the given number of source addresses
// in turn (0: the kernel's choice). Failures leave no connection.
std::vector<int> OpenIdle(int port, int n, int sources, int* failed) {
  std::vector<int> fds;
  *failed = 0;
  for (int i = 0; i < n; ++i) {
    int fd = Dial(port, sources == 0 ? 1 : 2 + i % sources);
    if (fd >= 0 && Exchange(fd, Get("/healthz")).status == 200) {
      fds.push_back(fd);
      continue;
    }
    if (fd >= 0) ::close(fd);
    ++*failed;
  }
  return fds;
}

struct Cycles {
  double per_sec = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failures = 0;
};

// The claim-complete cycle from kWorkers workers on connections of their own, as fast as
// answers come, for phase_seconds.
Cycles ClaimComplete(int port, const std::vector<std::string>& workers) {
  std::vector<std::vector<double>> lat(workers.size());
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (size_t w = 0; w < workers.size(); ++w) {
    threads.emplace_back([&, w] {
      int fd = Dial(port);
      while (fd >= 0 && !stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        Cycle cycle = ClaimAndComplete(fd, workers[w]);
        if (cycle != Cycle::done) {
          ++failures;
          if (cycle == Cycle::broken) break;
          continue;
        }
        lat[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(phase_seconds));
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Cycles c;
  c.failures = failures.load();
  if (all.empty()) return c;
  std::sort(all.begin(), all.end());
  c.per_sec = all.size() / std::chrono::duration<double>(Clock::now() - start).count();
  c.p50_ms = all[all.size() / 2];
  c.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return c;
}

void PrintCycles(const char* name, const Cycles& c) {
  std::printf("%-44s %8.0f cyc/s   p50 %6.2f ms   p99 %6.2f ms", name, c.per_sec, c.p50_ms,
              c.p99_ms);
  if (c.failures > 0) std::printf("   (%ld failed)", c.failures);
  std::printf("\n");
  std::fflush(stdout);
}

void PrintHeld(const char* name, CoordinatorProcess& coord, long rss_before, size_t held,
               int failed) {
  long rss = StatusKb(coord.pid(), "VmRSS:");
  std::printf("%-44s %8.1f KB each   RSS +%ld MB   %ld threads", name,
              held == 0 ? 0.0 : double(rss - rss_before) / held, (rss - rss_before) / 1024,
              StatusKb(coord.pid(), "Threads:"));
  if (failed > 0) std::printf("   (%d failed)", failed);
  std::printf("\n");
  std::fflush(stdout);
}

// The subscribers' wait for the event: how long until every one has it, and how many never did.
void EventToAll(int port, const std::vector<int>& subs) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < subs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, subs[i], &ev);
  }
  std::vector<std::string> got(subs.size());
  std::vector<bool> done(subs.size(), false);
  size_t waiting = subs.size();
  int fd = Dial(port);
  auto t0 = Clock::now();
  check(Exchange(fd, Post("/tasks", R"({"brief":"watched","type":"plain"})")).status == 200,
        "POST /tasks failed");
  ::close(fd);
  double first = -1, last = 0;
  std::vector<epoll_event> events(1024);
  while (waiting > 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      char buf[4096];
      ssize_t r = ::recv(subs[i], buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0 || done[i]) continue;
      got[i].append(buf, static_cast<size_t>(r));
      if (got[i].find("\"task.created\"") == std::string::npos) continue;
      done[i] = true;
      --waiting;
      last = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (first < 0) first = last;
    }
  }
  ::close(ep);
  std::printf("%-44s %8.0f ms to all %zu (first %.0f ms; %zu missed)\n",
              "  one event to every subscriber", last, subs.size() - waiting, first, waiting);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = LUDRA_COORDINATOR_BIN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) phase_seconds = std::max(1, std::atoi(a.c_str() + 9));
    if (a.rfind("-coordinator=", 0) == 0) bin = a.substr(13);
  }
  // Where the hard limit cannot be raised, as many as it leaves room for (both processes have it).
  const rlim_t limit = RaiseFileLimit(2 * kMany + 10000);
  const int many = static_cast<int>(std::min<rlim_t>(kMany, limit - 200));
  std::string dir = (std::filesystem::temp_directory_path() / "ludra-bench-XXXXXX").string();
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp failed");
  {
    auto coord = CoordinatorProcess::Start(bin, {"-db", dir + "/ludra.db", "-rate-limit", "0"},
                                           dir + "/coordinator.log");
    check(coord != nullptr,
          "coordinator did not start:\n" + ludra::e2e::ReadWholeFile(dir + "/coordinator.log"));
    const int port = coord->port();
    std::printf("%-44s %8ld threads   RSS %ld MB\n", "coordinator at rest",
                StatusKb(coord->pid(), "Threads:"), StatusKb(coord->pid(), "VmRSS:") / 1024);

    std::vector<std::string> workers = RegisterWorkers(port, kWorkers);
    Seed(port, 6000 * phase_seconds);
    Cycles alone = ClaimComplete(port, workers);
    PrintCycles("claim-complete, 8 workers alone", alone);

    long rss = StatusKb(coord->pid(), "VmRSS:");
    int failed = 0;
    std::vector<int> idle = OpenIdle(port, kIdle, 0, &failed);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    PrintHeld("10000 idle keep-alive connections", *coord, rss, idle.size(), failed);
    Cycles beside = ClaimComplete(port, workers);
    PrintCycles("claim-complete, 8 workers beside them", beside);
    std::printf("%-44s %8.2fx p50   %.2fx p99\n", "  beside ÷ alone", beside.p50_ms / alone.p50_ms,
                beside.p99_ms / alone.p99_ms);
    CloseAll(idle);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    rss = StatusKb(coord->pid(), "VmRSS:");
    auto t0 = Clock::now();
    std::vector<int> held = OpenIdle(port, many, kSources, &failed);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string name = std::to_string(many) + " connections, 5 source addresses";
    PrintHeld(name.c_str(), *coord, rss, held.size(), failed);
    std::printf("%-44s %8.1f s to open them with one answer each (open-file limit %lu)\n", "", secs,
                static_cast<unsigned long>(limit));
    {
      int fd = Dial(port);
      auto t1 = Clock::now();
      Answer health = fd < 0 ? Answer{} : Exchange(fd, Get("/healthz"));
      double health_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
      t1 = Clock::now();
      Answer next = fd < 0 ? Answer{} : Exchange(fd, Get("/next?worker=" + workers[0]));
      double next_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
      std::printf("%-44s /healthz %d in %.1f ms   claim %d in %.1f ms\n", "  beside them",
                  health.status, health_ms, next.status, next_ms);
      if (fd >= 0) ::close(fd);
    }
    CloseAll(held);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    rss = StatusKb(coord->pid(), "VmRSS:");
    std::vector<int> subs;
    failed = 0;
    for (int i = 0; i < kSubscribers; ++i) {
      int fd = Dial(port);
      if (fd >= 0 && ::send(fd, Get("/events").data(), Get("/events").size(), MSG_NOSIGNAL) > 0) {
        std::string got;
        char buf[1024];
        while (got.find(": connected\n\n") == std::string::npos) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        if (got.find(": connected\n\n") != std::string::npos) {
          subs.push_back(fd);
          continue;
        }
      }
      if (fd >= 0) ::close(fd);
      ++failed;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    PrintHeld("10000 event-stream subscribers", *coord, rss, subs.size(), failed);
    EventToAll(port, subs);
    CloseAll(subs);
    coord->Kill();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
