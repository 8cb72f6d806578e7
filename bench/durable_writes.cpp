// Writes answered only once on disk: starts ludra-coordinator on loopback with a fresh data
// folder and measures, at 1 and at 16 clients on keep-alive connections, task creation
// (POST /tasks), claims (GET /next over a queue that never runs dry) and the runner's
// claim-complete cycle: operations per second, p50 and p99. Every operation that did not succeed
// counts as failed and stops the run with a message. Asserts nothing.
// Usage: bench_durable_writes [-seconds=N] (default 4 per phase) [-coordinator=PATH] (another
// build of the coordinator, to compare against).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using ludra::e2e::CoordinatorProcess;

int phase_seconds = 4;

struct Client {
  explicit Client(std::string base) : base(std::move(base)) {}
  // The status, 0 when the exchange failed; the body in body.
  int Send(const char* method, const std::string& path, std::string json = "") {
    ludra::net::ClientRequest req;
    req.method = method;
    req.url = base + path;
    if (!json.empty()) {
      req.headers.set("Content-Type", "application/json");
      req.body = std::move(json);
    }
    auto resp = http.send(req);
    if (!resp) return 0;
    body = std::move(resp->body);
    return resp->status;
  }
  std::string base;
  ludra::net::HttpClient http{std::chrono::seconds(60)};
  std::string body;
};

// Runs op on `clients` threads for phase_seconds; op answers whether its operation succeeded.
Stats Load(const std::string& base, int clients,
           const std::function<bool(Client&, int client)>& op) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(base);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (!op(client, c)) {
          failed.fetch_add(1);
          return;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(phase_seconds));
  stop = true;
  for (auto& t : threads) t.join();
  check(failed.load() == 0, "an operation failed; its figures would mean nothing");
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Stats s = summarize(all);
  s.per_sec = all.size() / std::chrono::duration<double>(Clock::now() - start).count();
  return s;
}

void Print(const std::string& name, int clients, const Stats& s) {
  std::printf("%-22s %2d client(s) %9.0f /s   p50 %8.2f ms   p99 %8.2f ms\n", name.c_str(), clients,
              s.per_sec, s.p50_us / 1000, s.p99_us / 1000);
  std::fflush(stdout);
}

// Queues n tasks from 16 connections.
void Seed(const std::string& base, int n) {
  std::atomic<int> left{n};
  std::vector<std::thread> threads;
  for (int c = 0; c < 16; ++c) {
    threads.emplace_back([&] {
      Client client(base);
      while (left.fetch_sub(1) > 0) {
        check(client.Send("POST", "/tasks", R"({"brief":"seed"})") == 200, "seed a task");
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = LUDRA_COORDINATOR_BIN;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-seconds=", 9) == 0) phase_seconds = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "-coordinator=", 13) == 0) bin = argv[i] + 13;
  }
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();
  const std::string dir = std::filesystem::temp_directory_path().string() + "/bench-durable-writes";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto coord = CoordinatorProcess::Start(bin, {"-db", dir + "/ludra.db", "-rate-limit", "0"},
                                         dir + "/coordinator.log");
  check(coord != nullptr, "the coordinator did not start");
  const std::string base = coord->base_url();
  std::printf("coordinator %s, %d s a phase\n", bin.c_str(), phase_seconds);

  std::vector<std::string> workers;
  {
    Client c(base);
    for (int i = 0; i < 16; ++i) {
      check(c.Send("POST", "/workers/register",
                   R"({"name":"bench-)" + std::to_string(i) + R"(","capabilities":[]})") == 200,
            "register a worker");
      workers.push_back(nlohmann::json::parse(c.body)["id"]);
    }
  }
  auto create = [](Client& c, int) { return c.Send("POST", "/tasks", R"({"brief":"b"})") == 200; };
  auto claim = [&](Client& c, int i) { return c.Send("GET", "/next?worker=" + workers[i]) == 200; };
  auto cycle = [&](Client& c, int i) {
    if (c.Send("GET", "/next?worker=" + workers[i]) != 200) return false;
    std::string id = nlohmann::json::parse(c.body)["id"];
    return c.Send("POST", "/tasks/" + id + "/complete", R"({"resultRef":"ok"})") == 204;
  };
  for (int clients : {1, 16}) {
    Print("POST /tasks", clients, Load(base, clients, create));
    // Far more than the phases can claim: the queue never runs dry.
    Seed(base, 40000);
    Print("claim (GET /next)", clients, Load(base, clients, claim));
    Print("claim-complete cycle", clients, Load(base, clients, cycle));
  }
  coord->Kill();
  std::filesystem::remove_all(dir);
  return 0;
}
