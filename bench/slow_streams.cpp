// Long waits beside ordinary clients, against the real ludra-coordinator (authentication on, no
// rate limit: the frame is measured, not the limiter), a coordinator of its own for each phase.
// The gateway phases pool a fake model server on 127.0.0.2 as the one endpoint and run a crowd
// beside two paced ordinary clients, one asking GET /healthz and one claiming a task and
// completing it (GET /next, POST .../complete), each every 10 ms. They print /healthz p99 and a
// claim's p50 without the crowd (the baseline, measured first) and beside it, each as a ratio
// (aim: at most 1.5x), the coordinator's most threads while the crowd runs (aim: at most 300),
// and its resident set 15 s after the crowd left against the one it started with (aim: within
// 16 MB).
//   - streams: 1,000 user-role chat streams through the gateway ("stream": true) that the model
//     takes the stream's length to answer (a token line a second, then its usage and
//     "data: [DONE]"); printed: how many were relayed whole (every token line, the usage line and
//     "[DONE]"). The streams last 10 s by default; -long makes them 40 s, the length of the trial
//     that once filled the handler pool.
//   - http10: the same with 300 streams of one user asked over HTTP/1.0, whose answers end with
//     the connection: how many arrived whole, "[DONE]" before the close.
//   - keepalive: 2,000 plain (not streamed) gateway calls back to back on one kept connection,
//     each asked the moment the last answer is whole: how many were answered (aim: all, none
//     dropped) and how many reached the model.
//   - burst: streamed calls one after another whose model sends 2 MiB of token lines in one
//     write, more than a stream's room: how many arrived whole, byte for byte and with "[DONE]".
//     A control coordinator of its own, which the bursts never reach, is measured alone and
//     beside them: its ratio is what the bursts' load on the machine alone does.
//   - share: one user's 64 chat streams at once through the gateway, with the endpoint's default
//     bound of relayed calls (64, half of them a party's), beside another user's plain call (five
//     times, while the streams are held): how many streams were relayed and refused, and what the
//     other user got. (The other phases raise the bound to 4,000, so that one user's crowd is
//     relayed whole and the frame is what they measure.)
//   - log: a user-role GET /tasks over 60,000 tasks, read 4 KB (a 4 KB receive buffer) and then
//     not at all, while one writer creates tasks as fast as it can for 30 s (-long: 60 s): the
//     largest the database's write-ahead log grew meanwhile (aim: under 64 MB).
// Prints the figures; asserts nothing. Usage: bench_slow_streams [-long] [-streams=N]
// [-only=streams|http10|keepalive|burst|share|log].
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "net/server.h"
#include "raw_http.h"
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
const std::string kBurstBody =
    R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"burst"}]})";
const std::string kPlainBody =
    R"({"model":"bench-model","messages":[{"role":"user","content":"answer at once"}]})";
const std::string kPlainAnswer =
    R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"ok"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
const std::string kTokenLine =
    R"(data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok"}}]})"
    "\n\n";
const std::string kLastLines =
    R"(data: {"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":12,)"
    R"("completion_tokens":8}})"
    "\n\ndata: [DONE]\n\n";
// 2 MiB of token lines of 1,000 characters each, then the last lines.
const std::string kBurst = [] {
  const std::string line =
      R"(data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
      std::string(1000, 'b') + "\"}}]}\n\n";
  std::string s;
  while (s.size() < (2u << 20)) s += line;
  return s + kLastLines;
}();

// The fake model server. A plain call is answered at once. A streamed one is handed over to the
// frame: the burst is written whole at once, any other is fed a token line a second by one ticker
// thread, so the fake holds no thread per stream either.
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
  long plain_calls() const { return plain_calls_.load(); }

 private:
  struct Open {
    std::shared_ptr<ludra::net::StreamHandle> stream;
    int sent = 0;
  };

  void Serve(ludra::net::Request& r, ludra::net::ResponseWriter& w) {
    auto body = r.body();
    std::string_view asked = body ? *body : std::string_view();
    if (asked.find(R"("stream":true)") == std::string_view::npos) {
      plain_calls_.fetch_add(1);
      w.headers().set("Content-Type", "application/json");
      (void)w.write(kPlainAnswer);
      return;
    }
    const bool burst = asked.find(R"("content":"burst")") != std::string_view::npos;
    w.headers().set("Content-Type", "text/event-stream");
    w.headers().set("Cache-Control", "no-cache");
    if (!w.stream()) return;
    auto handle = w.hand_over();
    if (!handle) return;
    if (burst) {
      (void)handle->write(kBurst);
      handle->end();
      return;
    }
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
  std::atomic<long> plain_calls_{0};
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

struct Streamed {
  long whole = 0;
  long failed = 0;
  std::atomic<long> heads{0};
};

// Runs every stream to its end from one thread over libcurl's multi interface, in the given HTTP
// version (CURL_HTTP_VERSION_1_1 or _1_0).
void RunStreams(const std::string& url, const std::string& token, int count, long http_version,
                Streamed& out) {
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
    curl_easy_setopt(o.h, CURLOPT_HTTP_VERSION, http_version);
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

// A coordinator with the fake model pooled, a user's and a runner's token, a registered worker
// and enough queued work for a claim every 10 ms through a phase.
struct Rig {
  ludra::testing::TempDir dir{"ludra-bench-slow-streams"};
  std::string user_token, other_token, runner_token, worker;
  std::unique_ptr<CoordinatorProcess> coord;
};

std::unique_ptr<Rig> StartRig(const SlowModel& model, int max_relayed = 4000) {
  auto rig = std::make_unique<Rig>();
  {
    auto s = ludra::store::Store::Open(rig->dir.path() + "/ludra.db");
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
    auto o = (*s)->CreateToken("bench-other", "user", "");
    auto r = (*s)->CreateToken("bench-runner", "runner", "");
    check(u.has_value() && o.has_value() && r.has_value(), "create tokens");
    rig->user_token = u->secret;
    rig->other_token = o->secret;
    rig->runner_token = r->secret;
    auto w = (*s)->RegisterWorker("bench-worker", {});
    check(w.has_value(), "register worker");
    rig->worker = w->id;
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
  rig->coord = CoordinatorProcess::Start(
      LUDRA_COORDINATOR_BIN,
      {"-db", rig->dir.path() + "/ludra.db", "-auth", "-rate-limit", "0",
       "-allow-loopback-endpoints", "-max-relayed-per-endpoint", std::to_string(max_relayed)},
      rig->dir.path() + "/coordinator.log");
  check(rig->coord != nullptr, "start coordinator");
  return rig;
}

struct Ordinary {
  Stats healthz;
  Stats claim;
  long failures = 0;
};

// The two paced ordinary clients, until the given time or until stop (when given) is set.
Ordinary RunOrdinary(const Rig& rig, Clock::time_point until,
                     const std::atomic<bool>* stop = nullptr) {
  const std::string base = rig.coord->base_url();
  std::vector<double> healthz, claims;
  std::atomic<long> failures{0};
  auto going = [&] { return Clock::now() < until && (stop == nullptr || !stop->load()); };
  std::thread h([&] {
    Client c("");
    for (auto next = Clock::now(); going(); next += 10ms) {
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
    Client c(rig.runner_token);
    const std::string done = R"({"resultRef":"ok"})";
    for (auto next = Clock::now(); going(); next += 10ms) {
      std::this_thread::sleep_until(next);
      auto t0 = Clock::now();
      if (c.Call(base + "/next?worker=" + rig.worker) != 200) {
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

// The baseline of a crowd phase: the coordinator's threads and resident set as it starts, and the
// ordinary clients alone.
struct Baseline {
  long threads = 0;
  long rss_kb = 0;
  Ordinary ordinary;
};

Baseline MeasureBaseline(const Rig& rig) {
  Baseline b;
  b.threads = StatusKb(rig.coord->pid(), "Threads:");
  b.rss_kb = StatusKb(rig.coord->pid(), "VmRSS:");
  b.ordinary =
      RunOrdinary(rig, Clock::now() + std::chrono::seconds(std::max(5, stream_seconds - 5)));
  return b;
}

// Runs crowd on a thread of its own beside the ordinary clients until it returns: the ordinary
// clients' figures and the coordinator's most threads meanwhile.
std::pair<Ordinary, long> RunBeside(const Rig& rig, const std::function<void()>& crowd) {
  std::atomic<bool> done{false};
  PeakStatus threads(rig.coord->pid(), "Threads:");
  std::thread t([&] {
    crowd();
    done = true;
  });
  Ordinary beside = RunOrdinary(rig, Clock::now() + 10min, &done);
  t.join();
  return {beside, threads.stop()};
}

// Prints what every crowd phase compares with its baseline, once the crowd has left: the threads,
// the resident set 15 s later (past the handler pool's retirement of idle threads, 10 s, and a
// pass of the coordinator's return of free memory, every 5 s) and the ordinary clients.
void PrintBeside(const Rig& rig, const char* crowd, const Baseline& base, long peak_threads,
                 const Ordinary& beside) {
  std::this_thread::sleep_for(15s);
  long rss_after = StatusKb(rig.coord->pid(), "VmRSS:");
  auto ratio = [](double with, double without) { return without > 0 ? with / without : 0.0; };
  std::printf("  coordinator threads: %ld before, at most %ld with the %s (aim <= 300)\n",
              base.threads, peak_threads, crowd);
  std::printf("  resident set: %.1f MB at the start, %+.1f MB 15 s after the %s (aim <= 16 MB)\n",
              base.rss_kb / 1024.0, (rss_after - base.rss_kb) / 1024.0, crowd);
  std::printf("  GET /healthz p99: %.3f ms alone, %.3f ms beside the %s (%.2fx, aim <= 1.5x)\n",
              base.ordinary.healthz.p99_us / 1000, beside.healthz.p99_us / 1000, crowd,
              ratio(beside.healthz.p99_us, base.ordinary.healthz.p99_us));
  std::printf("  claim p50: %.3f ms alone, %.3f ms beside the %s (%.2fx, aim <= 1.5x)\n",
              base.ordinary.claim.p50_us / 1000, beside.claim.p50_us / 1000, crowd,
              ratio(beside.claim.p50_us, base.ordinary.claim.p50_us));
  if (base.ordinary.failures + beside.failures > 0) {
    std::printf("  (%ld ordinary requests failed)\n", base.ordinary.failures + beside.failures);
  }
  std::fflush(stdout);
}

// count streams of one user in the given HTTP version, while the model takes its time.
void StreamsLine(const char* name, int count, long http_version) {
  SlowModel model;
  auto rig = StartRig(model);
  Baseline base = MeasureBaseline(*rig);

  Streamed got;
  const auto streams_start = Clock::now();
  PeakStatus threads(rig->coord->pid(), "Threads:");
  std::thread relay([&] {
    RunStreams(rig->coord->base_url() + "/v1/chat/completions", rig->user_token, count,
               http_version, got);
  });
  // Measured once every stream has its head, while all of them wait on the model, until a
  // second before the first of them ends.
  const auto streams_end = streams_start + std::chrono::seconds(stream_seconds) - 1s;
  while (got.heads < count && Clock::now() < streams_end - 2s) std::this_thread::sleep_for(10ms);
  long heads = got.heads;
  Ordinary beside = RunOrdinary(*rig, std::max(streams_end, Clock::now() + 1s));
  relay.join();
  long peak_threads = threads.stop();

  std::printf(
      "%s: %d %s streams of %d s (%ld had their head before the measure): %ld relayed "
      "whole, %ld not\n",
      name, count, http_version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0" : "HTTP/1.1", stream_seconds,
      heads, got.whole, got.failed);
  PrintBeside(*rig, "streams", base, peak_threads, beside);
}

// Plain gateway calls back to back on one kept connection, each asked the moment the last answer
// is whole.
void KeepAliveLine() {
  constexpr int kCalls = 2000;
  SlowModel model;
  auto rig = StartRig(model);
  Baseline base = MeasureBaseline(*rig);

  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\n"
      "Authorization: Bearer " +
      rig->user_token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kPlainBody.size()) +
      "\r\n\r\n" + kPlainBody;
  long answered = 0, refused = 0, sent = 0;
  const auto start = Clock::now();
  auto [beside, peak_threads] = RunBeside(*rig, [&] {
    int fd = ludra::bench::Dial(rig->coord->port());
    check(fd >= 0, "keepalive: connect failed");
    for (; sent < kCalls; ++sent) {
      ludra::bench::Answer a = ludra::bench::Exchange(fd, request);
      if (a.status == 0) break;  // the connection ended without the answer
      (a.status == 200 ? answered : refused)++;
    }
    ::close(fd);
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf(
      "keepalive: %d plain calls back to back on one connection, in %.1f s: %ld answered 200, "
      "%ld answered otherwise, %ld dropped, %ld not asked (aim: all answered, 0 dropped); %ld "
      "reached the model\n",
      kCalls, seconds, answered, refused, sent < kCalls ? 1L : 0L,
      kCalls - std::min<long>(kCalls, sent + 1), model.plain_calls());
  PrintBeside(*rig, "calls", base, peak_threads, beside);
}

// Streamed calls one after another whose model sends 2 MiB at once, through the baseline's length.
void BurstLine() {
  SlowModel model;
  auto rig = StartRig(model);
  auto control = StartRig(model);
  Baseline control_base = MeasureBaseline(*control);
  Baseline base = MeasureBaseline(*rig);
  std::atomic<bool> bursts_done{false};
  Ordinary control_beside;
  std::thread control_clients(
      [&] { control_beside = RunOrdinary(*control, Clock::now() + 10min, &bursts_done); });

  long calls = 0, whole = 0;
  size_t first_bytes = 0;
  bool first_done = false;
  const auto start = Clock::now();
  auto [beside, peak_threads] = RunBeside(*rig, [&] {
    Client c(rig->user_token);
    const std::string url = rig->coord->base_url() + "/v1/chat/completions";
    const auto until = Clock::now() + std::chrono::seconds(std::max(5, stream_seconds - 5));
    do {
      long status = c.Call(url, &kBurstBody);
      if (calls++ == 0) {
        first_bytes = c.body().size();
        first_done = c.body().ends_with("data: [DONE]\n\n");
      }
      if (status == 200 && c.body() == kBurst) whole++;
    } while (Clock::now() < until);
  });
  bursts_done = true;
  control_clients.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "burst: streamed answers sent by the model as %zu bytes in one write, back to back for "
      "%.1f s (%.0f MB/s): %ld of %ld arrived whole; the first: %zu bytes, %s\n",
      kBurst.size(), seconds, calls * kBurst.size() / seconds / 1e6, whole, calls, first_bytes,
      first_done ? "\"[DONE]\" at its end" : "no \"[DONE]\" at its end");
  PrintBeside(*rig, "bursts", base, peak_threads, beside);
  std::printf(
      "  control coordinator: GET /healthz p99 %.3f ms alone, %.3f ms beside the bursts (%.2fx); "
      "claim p50 %.2fx\n",
      control_base.ordinary.healthz.p99_us / 1000, control_beside.healthz.p99_us / 1000,
      control_beside.healthz.p99_us / control_base.ordinary.healthz.p99_us,
      control_beside.claim.p50_us / control_base.ordinary.claim.p50_us);
}

// One user's 64 streams at once, with the default bound of calls in flight to the endpoint, and
// another user's plain call while they are held.
void ShareLine() {
  constexpr int kCrowd = 64;
  SlowModel model;
  auto rig = StartRig(model, 64);
  Baseline base = MeasureBaseline(*rig);
  Streamed got;
  std::thread crowd([&] {
    RunStreams(rig->coord->base_url() + "/v1/chat/completions", rig->user_token, kCrowd,
               CURL_HTTP_VERSION_1_1, got);
  });
  // Every stream has its head (relayed or refused) well before the first relayed one ends.
  const auto until = Clock::now() + std::chrono::seconds(stream_seconds) - 3s;
  while (got.heads < kCrowd && Clock::now() < until) std::this_thread::sleep_for(10ms);
  long heads = got.heads;
  std::string shown;
  Client other(rig->other_token);
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    long status = other.Call(rig->coord->base_url() + "/v1/chat/completions", &kPlainBody);
    char text[48];
    std::snprintf(text, sizeof text, "%s%ld in %.0f ms", shown.empty() ? "" : ", ", status,
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    shown += text;
  }
  Ordinary beside = RunOrdinary(*rig, std::max(until, Clock::now() + 1s));
  crowd.join();
  std::printf(
      "share: one user's %d streams at once (%ld had their head before the other's calls): %ld "
      "relayed whole, %ld not (aim: 32 relayed, the rest refused 503); another user's plain call "
      "beside them: %s (aim: 200)\n",
      kCrowd, heads, got.whole, got.failed, shown.c_str());
  std::printf("  claim p50: %.3f ms alone, %.3f ms beside the streams (%.2fx, aim <= 1.5x)\n",
              base.ordinary.claim.p50_us / 1000, beside.claim.p50_us / 1000,
              beside.claim.p50_us / base.ordinary.claim.p50_us);
  std::fflush(stdout);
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
  // A 4 KB receive buffer; the list's first 4 KB are read, then nothing.
  int stalled = ludra::bench::Dial(coord->port(), 1, 4096);
  check(stalled >= 0, "connect");
  std::string req = ludra::bench::Get("/tasks", token);
  check(::send(stalled, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()),
        "send");
  char buf[4096];
  for (size_t got = 0; got < sizeof buf;) {
    ssize_t n = ::recv(stalled, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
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
  if (only.empty() || only == "streams") StreamsLine("streams", streams, CURL_HTTP_VERSION_1_1);
  if (only.empty() || only == "http10") StreamsLine("http10", 300, CURL_HTTP_VERSION_1_0);
  if (only.empty() || only == "keepalive") KeepAliveLine();
  if (only.empty() || only == "burst") BurstLine();
  if (only.empty() || only == "share") ShareLine();
  if (only.empty() || only == "log") LogLine();
  return 0;
}
