// A fresh coordinator's rate of task creation against the same coordinator's once it has served a
// large read: starts ludra-coordinator on loopback with a fresh data folder, creates tasks from
// 8 clients on keep-alive connections, reads the whole board once (GET /tasks, a few MB), and
// creates as many again. The two rates should match (target: fresh at least 0.8x of warmed);
// an allocator that hands memory back after every request makes the first phase slower.
// Prints the figures; asserts nothing. Usage: bench_create_rate [-tasks=N] (default 4000 a phase).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using ludra::e2e::CoordinatorProcess;

constexpr int kClients = 8;

// Tasks created per second by kClients clients making `total` tasks between them.
double CreateRate(const CoordinatorProcess& coord, int total, int phase) {
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      ludra::net::HttpClient client(std::chrono::seconds(30));
      for (int i = next++; i < total; i = next++) {
        ludra::net::ClientRequest req;
        req.method = "POST";
        req.url = coord.base_url() + "/tasks";
        req.headers.set("Content-Type", "application/json");
        req.body = R"({"brief":"phase )" + std::to_string(phase) + " task " + std::to_string(i) +
                   R"(: tidy the module and write its tests","type":"code","priority":2})";
        auto resp = client.send(req);
        if (!resp || resp->status != 200) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0) std::printf("%d creations failed\n", failed.load());
  return total / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 4000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-tasks=", 7) == 0) tasks = std::atoi(argv[i] + 7);
  }
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();
  std::string dir = std::filesystem::temp_directory_path().string() + "/bench-create-rate";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto coord = CoordinatorProcess::Start(LUDRA_COORDINATOR_BIN,
                                         {"-db", dir + "/ludra.db", "-rate-limit", "0"},
                                         dir + "/coordinator.log");
  check(coord != nullptr, "the coordinator did not start");

  double fresh = CreateRate(*coord, tasks, 1);
  ludra::net::HttpClient client(std::chrono::seconds(60));
  ludra::net::ClientRequest list;
  list.url = coord->base_url() + "/tasks";
  auto board = client.send(list);
  check(board && board->status == 200, "GET /tasks failed");
  double warmed = CreateRate(*coord, tasks, 2);

  std::printf("task creation, %d clients, %d tasks a phase\n", kClients, tasks);
  std::printf("fresh coordinator     %8.0f tasks/s\n", fresh);
  std::printf("after a %zu-byte read %8.0f tasks/s\n", board->body.size(), warmed);
  std::printf("fresh / warmed: %.2fx (target at least 0.8x)\n", fresh / warmed);
  coord->Kill();
  std::filesystem::remove_all(dir);
  return 0;
}
