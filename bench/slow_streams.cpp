// Long waits beside ordinary clients, against the real ludra-coordinator (authentication on, no
// rate limit: the frame is measured, not the limiter). In one run:
//   - streams: 1,000 user-role chat streams through the gateway ("stream": true) from a fake
//     model server on 127.0.0.2 that takes the stream's length to answer each (a token line a
//     second, then its usage and "data: [DONE]"), beside two paced ordinary clients, one asking
//     GET /healthz and one claiming a task and completing it (GET /next, POST .../complete), each
//     every 10 ms. Printed: /healthz p99 and a claim's p50 without the streams (the baseline,
//     measured first) and with them, each as a ratio (aim: at most 1.5x), the coordinator's most
//     threads while the streams run (aim: at most 300), and how many streams were relayed whole
//     (every token line, the usage line and "[DONE]"). The streams last 10 s by default; -long
//     makes them 40 s, the length of the trial that once filled the handler pool.
//   - log: a user-role GET /tasks over 60,000 tasks, read 4 KB (a 4 KB receive buffer) and then
//     not at all, while one writer creates tasks as fast as it can for 30 s (-long: 60 s): the
//     largest the database's write-ahead log grew meanwhile (aim: under 64 MB).
// Prints the figures; asserts nothing. Usage: bench_slow_streams [-long] [-streams=N]
// [-only=streams|log].
#include <arpa/inet.h>
#include <poll.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "net/server.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using ludra::e2e::CoordinatorProcess;
using namespace std::chrono_literals;

int streams = 1000;
int stream_seconds = 10;
int writer_seconds = 30;
std::string only;

const std::string kStreamBody =
    R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"think long"}]})";
const std::string kTokenLine =
    R"(data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok"}}]})"
    "\n\n";
const std::string kLastLines =
    R"(data: {"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":12,)"
    R"("completion_tokens":8}})"
    "\n\ndata: [DONE]\n\n";

// The fake model server: each stream is handed over to the frame and fed a token line a second by
// one ticker thread, so the fake holds no thread per stream either.
class SlowModel {
 public:
  SlowModel()
      : server_([this](ludra::net::Request& r, ludra::net::ResponseWriter& w) { Serve(r, w); }) {
    check(server_.listen("127.0.0.2:0").has_value(), "fake model server: cannot listen");
    ticker_ = std::thread([this] { Tick(); });
  }
  ~SlowModel() {
    stop_ = true;
    ticker_.join();
  }
  std::string base_url() const { return "http://127.0.0.2:" + std::to_string(server_.port()); }

 private:
  struct Open {
    std::shared_ptr<ludra::net::StreamHandle> stream;
    int sent = 0;
  };

  void Serve(ludra::net::Request& r, ludra::net::ResponseWriter& w) {
    (void)r.body();
    w.headers().set("Content-Type", "text/event-stream");
    w.headers().set("Cache-Control", "no-cache");
    if (!w.stream()) return;
    auto handle = w.hand_over();
    if (!handle) return;
    std::lock_guard lock(mu_);
    open_.push_back(Open{std::move(handle)});
  }

  void Tick() {
    while (!stop_) {
      std::this_thread::sleep_for(1s);
      std::lock_guard lock(mu_);
      for (Open& o : open_) {
        if (++o.sent < stream_seconds) {
          (void)o.stream->write(kTokenLine);
        } else {
          (void)o.stream->write(kTokenLine + kLastLines);
          o.stream->end();
        }
      }
      std::erase_if(open_, [](const Open& o) { return o.sent >= stream_seconds; });
    }
  }

  ludra::net::Server server_;
  std::mutex mu_;
  std::vector<Open> open_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

struct Streamed {
  long whole = 0;
  long failed = 0;
  std::atomic<long> heads{0};
};

// Runs every stream to its end from one thread over libcurl's multi interface.
void RunStreams(const std::string& url, const std::string& token, int count, Streamed& out) {
  struct One {
    CURL* h = nullptr;
    std::string body;
    Streamed* out = nullptr;
    bool counted = false;
  };
  auto sink = [](char* p, size_t size, size_t n, void* self) -> size_t {
    auto* o = static_cast<One*>(self);
    if (!o->counted) {
      o->counted = true;
      o->out->heads.fetch_add(1);
    }
    o->body.append(p, size * n);
    return size * n;
  };
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  CURLM* multi = curl_multi_init();
  std::vector<One> all(static_cast<size_t>(count));
  for (One& o : all) {
    o.out = &out;
    o.h = curl_easy_init();
    curl_easy_setopt(o.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(o.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(o.h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(o.h, CURLOPT_POSTFIELDS, kStreamBody.c_str());
    curl_easy_setopt(o.h, CURLOPT_WRITEFUNCTION, +sink);
    curl_easy_setopt(o.h, CURLOPT_WRITEDATA, &o);
    curl_easy_setopt(o.h, CURLOPT_PRIVATE, &o);
    curl_multi_add_handle(multi, o.h);
  }
  const std::string want = [] {
    std::string s;
    for (int i = 0; i < stream_seconds; ++i) s += kTokenLine;
    return s + kLastLines;
  }();
  int running = count;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      One* o = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &o);
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      bool whole = m->data.result == CURLE_OK && status == 200 && o->body == want;
      (whole ? out.whole : out.failed)++;
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (One& o : all) {
    curl_multi_remove_handle(multi, o.h);
    curl_easy_cleanup(o.h);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}

// One keep-alive connection of an ordinary client.
class Client {
 public:
  Client(const std::string& token) : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::Sink);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!token.empty()) {
      headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  // The status; 0 when the exchange failed.
  long Call(const std::string& url, const std::string* post = nullptr) {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    if (post != nullptr) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, post->c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  static size_t Sink(char* p, size_t size, size_t n, void* self) {
    static_cast<Client*>(self)->body_.append(p, size * n);
    return size * n;
  }
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

struct Ordinary {
  Stats healthz;
  Stats claim;
  long failures = 0;
};

// The two paced ordinary clients, for the given time.
Ordinary RunOrdinary(const std::string& base, const std::string& runner_token,
                     const std::string& worker, std::chrono::seconds length) {
  std::vector<double> healthz, claims;
  std::atomic<long> failures{0};
  auto until = Clock::now() + length;
  std::thread h([&] {
    Client c("");
    for (auto next = Clock::now(); Clock::now() < until; next += 10ms) {
      std::this_thread::sleep_until(next);
      auto t0 = Clock::now();
      if (c.Call(base + "/healthz") != 200) {
        failures.fetch_add(1);
        continue;
      }
      healthz.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  std::thread k([&] {
    Client c(runner_token);
    const std::string done = R"({"resultRef":"ok"})";
    for (auto next = Clock::now(); Clock::now() < until; next += 10ms) {
      std::this_thread::sleep_until(next);
      auto t0 = Clock::now();
      if (c.Call(base + "/next?worker=" + worker) != 200) {
        failures.fetch_add(1);
        continue;
      }
      claims.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      size_t id = c.body().find(R"("id":")");
      if (id == std::string::npos) continue;
      std::string task = c.body().substr(id + 6, 16);
      if (c.Call(base + "/tasks/" + task + "/complete", &done) != 204) failures.fetch_add(1);
    }
  });
  h.join();
  k.join();
  return Ordinary{summarize(healthz), summarize(claims), failures.load()};
}

void StreamsLine() {
  SlowModel model;
  ludra::testing::TempDir dir("ludra-bench-slow-streams");
  std::string user_token, runner_token, worker;
  {
    auto s = ludra::store::Store::Open(dir.path() + "/ludra.db");
    check(s.has_value(), "open store");
    ludra::records::Endpoint e;
    e.provider = "ollama";
    e.address = model.base_url();
    e.model = "bench-model";
    e.capability_tier = 3;
    e.machine = "bench";
    e.available = true;
    check((*s)->AddEndpoint(e).has_value(), "add endpoint");
    auto u = (*s)->CreateToken("bench-user", "user", "");
    auto r = (*s)->CreateToken("bench-runner", "runner", "");
    check(u.has_value() && r.has_value(), "create tokens");
    user_token = u->secret;
    runner_token = r->secret;
    auto w = (*s)->RegisterWorker("bench-worker", {});
    check(w.has_value(), "register worker");
    worker = w->id;
    // Enough queued work for a claim every 10 ms through both phases.
    check((*s)->DbForTest()
              .Transaction([&]() -> ludra::Status {
                for (int i = 0; i < 20000; ++i) {
                  ludra::records::Task t;
                  t.brief = "bench";
                  t.type = "prompt";
                  t.priority = 2;
                  if (auto id = (*s)->CreateTask(t); !id) return std::unexpected(id.error());
                }
                return {};
              })
              .has_value(),
          "seed tasks");
    check((*s)->Close().has_value(), "close store");
  }
  auto coord = CoordinatorProcess::Start(
      LUDRA_COORDINATOR_BIN,
      {"-db", dir.path() + "/ludra.db", "-auth", "-rate-limit", "0", "-allow-loopback-endpoints"},
      dir.path() + "/coordinator.log");
  check(coord != nullptr, "start coordinator");
  const std::string base = coord->base_url();
  const auto measure = std::chrono::seconds(std::max(5, stream_seconds - 5));

  long threads_before = StatusKb(coord->pid(), "Threads:");
  Ordinary baseline = RunOrdinary(base, runner_token, worker, measure);

  Streamed got;
  const auto streams_start = Clock::now();
  std::thread relay([&] { RunStreams(base + "/v1/chat/completions", user_token, streams, got); });
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), StatusKb(coord->pid(), "Threads:"));
      std::this_thread::sleep_for(100ms);
    }
  });
  // Measured once every stream has its head, while all of them wait on the model, until a
  // second before the first of them ends.
  const auto streams_end = streams_start + std::chrono::seconds(stream_seconds) - 1s;
  while (got.heads < streams && Clock::now() < streams_end - 2s) std::this_thread::sleep_for(10ms);
  long heads = got.heads;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(streams_end - Clock::now());
  Ordinary beside =
      RunOrdinary(base, runner_token, worker, std::max<std::chrono::seconds>(1s, left));
  relay.join();
  sampling = false;
  sampler.join();

  auto ratio = [](double with, double without) { return without > 0 ? with / without : 0.0; };
  std::printf(
      "streams: %d streams of %d s (%ld had their head before the measure): %ld relayed "
      "whole, %ld not\n",
      streams, stream_seconds, heads, got.whole, got.failed);
  std::printf("  coordinator threads: %ld before, at most %ld with the streams (aim <= 300)\n",
              threads_before, peak_threads.load());
  std::printf(
      "  GET /healthz p99: %.3f ms alone, %.3f ms beside the streams (%.2fx, aim <= 1.5x)\n",
      baseline.healthz.p99_us / 1000, beside.healthz.p99_us / 1000,
      ratio(beside.healthz.p99_us, baseline.healthz.p99_us));
  std::printf("  claim p50: %.3f ms alone, %.3f ms beside the streams (%.2fx, aim <= 1.5x)\n",
              baseline.claim.p50_us / 1000, beside.claim.p50_us / 1000,
              ratio(beside.claim.p50_us, baseline.claim.p50_us));
  if (baseline.failures + beside.failures > 0) {
    std::printf("  (%ld ordinary requests failed)\n", baseline.failures + beside.failures);
  }
  std::fflush(stdout);
}

// A connection with a 4 KB receive buffer that asks for the task list and reads its first 4 KB.
int StalledList(int port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
  std::string req =
      "GET /tasks HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  check(::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()),
        "send");
  char buf[4096];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return fd;
}

void LogLine() {
  ludra::testing::TempDir dir("ludra-bench-stalled-list");
  const std::string db = dir.path() + "/ludra.db";
  std::string token;
  {
    auto s = ludra::store::Store::Open(db);
    check(s.has_value(), "open store");
    auto u = (*s)->CreateToken("bench-user", "user", "");
    check(u.has_value(), "create token");
    token = u->secret;
    check((*s)->DbForTest()
              .Transaction([&]() -> ludra::Status {
                for (int i = 0; i < 60000; ++i) {
                  ludra::records::Task t;
                  t.brief = "a task of the long list, number " + std::to_string(i);
                  t.type = "prompt";
                  t.priority = 1 + i % 4;
                  if (auto id = (*s)->CreateTask(t); !id) return std::unexpected(id.error());
                }
                return {};
              })
              .has_value(),
          "seed tasks");
    check((*s)->Close().has_value(), "close store");
  }
  auto coord =
      CoordinatorProcess::Start(LUDRA_COORDINATOR_BIN, {"-db", db, "-auth", "-rate-limit", "0"},
                                dir.path() + "/coordinator.log");
  check(coord != nullptr, "start coordinator");
  // The writer alone first (the baseline), then beside the stalled reader.
  auto wal_size = [&] {
    struct stat sb {};
    return ::stat((db + "-wal").c_str(), &sb) == 0 ? static_cast<long>(sb.st_size) : 0L;
  };
  auto write_for = [&](long& written) {
    std::atomic<bool> writing{true};
    std::atomic<long> count{0};
    std::thread writer([&] {
      Client c(token);
      const std::string task = R"({"brief":"written beside a stalled reader","type":"prompt"})";
      while (writing) {
        if (c.Call(coord->base_url() + "/tasks", &task) == 200) count.fetch_add(1);
      }
    });
    long peak = wal_size();
    auto until = Clock::now() + std::chrono::seconds(writer_seconds);
    while (Clock::now() < until) {
      peak = std::max(peak, wal_size());
      std::this_thread::sleep_for(100ms);
    }
    writing = false;
    writer.join();
    written = count.load();
    return peak;
  };
  long alone_written = 0, beside_written = 0;
  long alone = write_for(alone_written);
  int stalled = StalledList(coord->port(), token);
  auto stalled_at = Clock::now();
  long beside = write_for(beside_written);
  // When the coordinator gave the stalled reader up (its connection reset), looked for until 150 s.
  double cut_after = -1;
  while (Clock::now() < stalled_at + std::chrono::seconds(150)) {
    pollfd p{stalled, POLLRDHUP, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
      cut_after = std::chrono::duration<double>(Clock::now() - stalled_at).count();
      break;
    }
  }
  ::close(stalled);
  std::printf(
      "log: one writer for %d s: write-ahead log at most %.1f MB alone (%ld tasks "
      "written), %.1f MB beside a 60,000-task list read 4 KB and stalled (%ld tasks "
      "written; aim < 64 MB)\n",
      writer_seconds, alone / 1e6, alone_written, beside / 1e6, beside_written);
  if (cut_after >= 0) {
    std::printf("  the stalled reader was cut %.0f s after it stopped reading (aim <= 90 s)\n",
                cut_after);
  } else {
    std::printf("  the stalled reader was not cut within 150 s (aim <= 90 s)\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-long") {
      stream_seconds = 40;
      writer_seconds = 60;
    }
    if (a.rfind("-streams=", 0) == 0) streams = std::max(1, std::atoi(a.c_str() + 9));
    if (a.rfind("-only=", 0) == 0) only = a.substr(6);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (only.empty() || only == "streams") StreamsLine();
  if (only.empty() || only == "log") LogLine();
  return 0;
}
