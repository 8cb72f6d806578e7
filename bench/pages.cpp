// Browser-facing costs, printed for a person to read (no pass or fail), through the composed
// handler in-process (no sockets), on one store of 100 workers, 100 endpoints, 10 projects and
// 10,000 tasks:
//   1. the status page against GET /tasks of the same tasks (target: at most 1.5x), on a board
//      mostly worked through and again on a backlog of 10,000 waiting tasks, with the largest
//      piece the page was written in (it streams, so that stays small whatever the board);
//   2. the personal board of one worker's name against the same list;
//   3. POST /login against its password check alone (bcrypt at cost 10 through the store's
//      VerifyLogin), so the split shows where a login spends its time;
//   4. the three refused logins (a wrong password, an unknown name, a disabled account), which
//      must take the same time, or the time tells which names exist.
// Usage: bench_pages [FOLDER]   (scratch files go under FOLDER, default $TMPDIR or /tmp)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/fs.h"
#include "bench_util.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/store.h"

namespace {

using ludra::api::StoreRef;
using ludra::store::Store;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 100;
constexpr int kTasks = 10000;
constexpr int kRequests = 40;
constexpr int kLogins = 20;

// Keeps the answer in memory, as the frame does before it sends a whole body.
class BodyWriter : public ludra::net::ResponseWriter {
 public:
  ludra::net::Headers& headers() override { return headers_; }
  void set_status(int code) override { status_ = code; }
  int status() const override { return status_; }
  ludra::Status write(std::string_view data) override {
    largest_ = std::max(largest_, data.size());
    body_.append(data);
    return {};
  }
  ludra::Status stream() override { return {}; }
  ludra::Status flush() override { return {}; }
  bool committed() const override { return false; }
  bool client_gone() override { return false; }
  size_t size() const { return body_.size(); }
  size_t largest_write() const { return largest_; }

 private:
  size_t largest_ = 0;
  ludra::net::Headers headers_;
  int status_ = 200;
  std::string body_;
};

void seed(Store& s, bool backlog) {
  std::vector<std::string> worker_ids;
  for (int i = 0; i < kWorkers; ++i) {
    std::string name = "worker-" + std::to_string(i);
    auto w = s.RegisterWorker(name, ludra::records::StrList({"can-code", "gpu"}));
    check(w.has_value(), w ? "" : w.error().message);
    worker_ids.push_back(w->id);
    ludra::records::Endpoint e;
    e.provider = i % 2 ? "ollama" : "openai";
    e.model = "model-" + std::to_string(i % 7);
    e.machine = name;
    e.address = "http://10.0.0." + std::to_string(i) + ":11434";
    e.capability_tier = 1 + i % 5;
    e.available = i % 3 != 0;
    check(s.AddEndpoint(e).has_value(), "add endpoint");
  }
  for (int i = 0; i < 10; ++i)
    check(s.CreateProject("project-" + std::to_string(i)).has_value(), "project");
  for (int i = 0; i < kTasks; ++i) {
    ludra::records::Task t;
    t.brief = "task " + std::to_string(i) + ": refactor the <module> & write its tests";
    t.type = i % 3 ? "code" : "docs";
    t.priority = 1 + i % 4;
    t.project = "project-" + std::to_string(i % 10);
    auto id = s.CreateTask(t);
    check(id.has_value(), id ? "" : id.error().message);
    // A tenth in progress, a fifth done, a tenth failed, the rest queued; a backlog only waits.
    switch (backlog ? -1 : i % 10) {
      case 0:
        check(s.ClaimTaskAs(*id, worker_ids[i % kWorkers]).has_value(), "claim");
        break;
      case 1:
      case 2:
        check(s.CompleteTask(*id, "ref").has_value(), "complete");
        break;
      case 3:
        check(s.FailTask(*id, "reason").has_value(), "fail");
        break;
      default:
        break;
    }
  }
}

// Mean and percentiles of kRequests answers to GET target; checks each is a 200.
Stats time_get(const ludra::api::HandlerFn& h, const std::string& target, size_t* bytes,
               size_t* largest_write = nullptr) {
  std::vector<double> us;
  for (int i = 0; i < kRequests + 2; ++i) {
    ludra::net::Request r("GET", target);
    r.set_remote("127.0.0.1", 40000);
    BodyWriter w;
    auto t0 = Clock::now();
    h(r, w);
    double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    check(w.status() == 200, "GET " + target + " answered " + std::to_string(w.status()));
    *bytes = w.size();
    if (largest_write != nullptr) *largest_write = w.largest_write();
    if (i >= 2) us.push_back(took);  // the first two warm the caches
  }
  return summarize(us);
}

double mean_ms(const Stats& s) { return 1e3 / s.per_sec; }

// A store in folder, seeded as a mostly worked board or as a backlog.
StoreRef SeededStore(const std::string& folder, bool backlog) {
  check(ludra::fs::make_dirs(folder, 0755).has_value(), "mkdir " + folder);
  auto opened = Store::Open(folder + "/ludra.db");
  check(opened.has_value(), opened ? "" : opened.error().message);
  StoreRef store(std::move(*opened));
  seed(*store, backlog);
  return store;
}

void PrintLine(const char* what, const Stats& s, size_t bytes) {
  std::printf("%-13s mean %7.2f ms   p50 %7.2f ms   p99 %7.2f ms   %zu bytes\n", what, mean_ms(s),
              s.p50_us / 1e3, s.p99_us / 1e3, bytes);
}

// The status page against the task list of the same board; the largest piece the page was
// written in.
void ComparePageWithList(const ludra::api::HandlerFn& h, const char* board) {
  size_t page_bytes = 0, list_bytes = 0, largest = 0;
  Stats list = time_get(h, "/tasks", &list_bytes);
  Stats page = time_get(h, "/status", &page_bytes, &largest);
  std::printf("%s: %d workers, %d tasks, %d requests each\n", board, kWorkers, kTasks, kRequests);
  PrintLine("GET /tasks", list, list_bytes);
  PrintLine("GET /status", page, page_bytes);
  std::printf("status page / task list: %.2fx (target at most 1.5x); largest piece %zu bytes\n",
              mean_ms(page) / mean_ms(list), largest);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  std::string dir = root + "/bench-pages";
  std::filesystem::remove_all(dir);
  StoreRef store = SeededStore(dir + "/board", false);
  ludra::api::Server server(store);
  ludra::api::HandlerFn h = server.Handler();
  ComparePageWithList(h, "mostly worked board");
  {
    StoreRef backlog = SeededStore(dir + "/backlog", true);
    ludra::api::Server backlog_server(backlog);
    ComparePageWithList(backlog_server.Handler(), "backlog, every task waiting");
    (void)backlog->Close();
  }
  size_t list_bytes = 0, board_bytes = 0;
  Stats list = time_get(h, "/tasks", &list_bytes);
  Stats board = time_get(h, "/my?worker=worker-1", &board_bytes);
  PrintLine("GET /my", board, board_bytes);
  std::printf("personal board / task list: %.2fx\n", mean_ms(board) / mean_ms(list));

  // The login route's cost is its password check: bcrypt at cost 10.
  check(store->CreateAccount("ada", "correct horse battery", "Ada", "user", "").has_value(),
        "create account");
  std::vector<double> us;
  for (int i = 0; i < kLogins; ++i) {
    auto t0 = Clock::now();
    auto a = store->VerifyLogin("ada", "correct horse battery");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    check(a.has_value(), a ? "" : a.error().message);
  }
  Stats login = summarize(us);
  us.clear();
  for (int i = 0; i < kLogins; ++i) {
    ludra::net::Request r("POST", "/login");
    r.set_remote("127.0.0.1", 40000);
    r.set_body(R"({"username":"ada","password":"correct horse battery"})");
    BodyWriter w;
    auto t0 = Clock::now();
    h(r, w);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    check(w.status() == 200, "POST /login answered " + std::to_string(w.status()));
  }
  Stats route = summarize(us);
  std::printf("login check   mean %7.2f ms   p50 %7.2f ms   p99 %7.2f ms   (bcrypt cost 10)\n",
              mean_ms(login), login.p50_us / 1e3, login.p99_us / 1e3);
  std::printf("POST /login   mean %7.2f ms   p50 %7.2f ms   p99 %7.2f ms   (bcrypt share %.0f%%)\n",
              mean_ms(route), route.p50_us / 1e3, route.p99_us / 1e3,
              100.0 * mean_ms(login) / mean_ms(route));

  // Refused logins of the three kinds, interleaved so they share the machine's noise; each name
  // is tried once, so no account reaches its failure limit.
  const char* kinds[] = {"wrong password", "unknown name", "disabled account"};
  std::vector<double> refused[3];
  for (int i = 0; i < kLogins; ++i) {
    const std::string n = std::to_string(i);
    check(store->CreateAccount("known-" + n, "correct horse battery", "", "user", "").has_value(),
          "create account");
    auto off = store->CreateAccount("off-" + n, "correct horse battery", "", "user", "");
    check(off && store->SetAccountDisabled(off->id, true).has_value(), "disable account");
    const std::string bodies[3] = {
        R"({"username":"known-)" + n + R"(","password":"wrong horse battery"})",
        R"({"username":"nobody-)" + n + R"(","password":"correct horse battery"})",
        R"({"username":"off-)" + n + R"(","password":"correct horse battery"})"};
    for (int j = 0; j < 3; ++j) {
      const int k = (i + j) % 3;  // each kind takes each place in turn
      ludra::net::Request r("POST", "/login");
      r.set_remote("127.0.0.1", 40000);
      r.set_body(bodies[k]);
      BodyWriter w;
      auto t0 = Clock::now();
      h(r, w);
      refused[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      check(w.status() == 401, "refused login answered " + std::to_string(w.status()));
    }
  }
  for (int k = 0; k < 3; ++k) {
    Stats st = summarize(refused[k]);
    std::printf("login refused mean %7.2f ms   p50 %7.2f ms   p99 %7.2f ms   (%s)\n", mean_ms(st),
                st.p50_us / 1e3, st.p99_us / 1e3, kinds[k]);
  }

  (void)store->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
