// The chat gateway over real sockets. A fake OpenAI-compatible model server (our own server frame,
// a thread per connection, answering at once) listens on 127.0.0.2; a real ludra-coordinator with
// authentication on pools it as its one endpoint. In one run:
//   - the coordinator's own floor: GET /healthz, and GET /v1/models (authentication and the
//     endpoint list, as every gateway call has them), from 1 and from 50 clients;
//   - the same requests sent to the fake directly (the baseline) and through the gateway, plain
//     and streamed (8 content lines, a usage line and [DONE]), from 1 and from 50 concurrent
//     keep-alive clients: requests per second, p50 and p99 of each, and the latency the gateway
//     adds;
//   - the same requests through nginx (Debian's /usr/sbin/nginx, started here as a reverse proxy
//     in front of the same fake, with kept upstream connections and no buffering) as the peer: its
//     lines beside the gateway's, then the gateway's throughput from 50 clients over nginx's and
//     the gateway's added p50 from 1 client over nginx's, plain and streamed (the aims are at
//     least 0.8x and at most 1.5x); without nginx one line says these are skipped;
//   - how long a streamed token takes from leaving the fake to reaching the client, directly and
//     through the gateway (the fake paces its tokens 2 ms apart and stamps each with the
//     monotonic clock, which both ends share);
//   - the coordinator's resident set before and after 10,000 streamed requests;
//   - plain from 50 clients again with the coordinator on half of the processors and the clients
//     and the fake on the other half, as a gateway on a machine of its own would be (on shared
//     processors a call through the gateway costs two exchanges where the direct call costs one,
//     so there it cannot reach half the direct rate whatever the gateway does).
//   - ten endpoints whose names never resolve beside the healthy one: the same server and handler
//     the coordinator runs, in this process (a resolver stand-in holds those names unanswered),
//     plain calls from 1 client for the healthy model and for "auto" (which must judge every
//     endpoint) and GET /v1/models, against the same server before the names were registered (the
//     aim is at most 1.5x).
// Prints the figures; asserts nothing. Usage: bench_gateway [-seconds=N] [-only=TEXT] (default 3 s
// per phase; -only runs just the phases whose printed name holds TEXT, "nginx" naming the peer's,
// "token", "memory", "split" and "unresolved" the last four, so that a profiler can watch one
// phase alone).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/model_pool.h"
#include "api/server.h"
#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "net/peer_address.h"
#include "net/server.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using ludra::e2e::CoordinatorProcess;

constexpr int kManyClients = 50;
constexpr int kStreamTokens = 8;
constexpr int kPacedTokens = 50;
constexpr int kMemoryRequests = 10000;
int phase_seconds = 3;
std::string only;

bool Wanted(const std::string& phase) { return phase.find(only) != std::string::npos; }

const std::string kPlainBody =
    R"({"model":"bench-model","messages":[{"role":"user","content":"say hello"}]})";
const std::string kStreamBody =
    R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"say hello"}]})";
const std::string kPacedBody =
    R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"paced"}]})";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string TokenLine(std::string_view content, int64_t stamp) {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"bench-model",)"
         R"("choices":[{"index":0,"delta":{"content":")" +
         std::string(content) + R"("},"finish_reason":null}],"t":)" + std::to_string(stamp) +
         "}\n\n";
}

// The fake model server's answers: a whole completion, an unpaced stream, or a paced one.
void FakeModel(ludra::net::Request& r, ludra::net::ResponseWriter& w) {
  auto body = r.body();
  std::string text = body ? std::string(*body) : "";
  bool stream = text.find(R"("stream":true)") != std::string::npos;
  if (!stream) {
    w.headers().set("Content-Type", "application/json");
    (void)w.write(
        R"({"id":"c1","object":"chat.completion","created":1,"model":"bench-model","choices":)"
        R"([{"index":0,"message":{"role":"assistant","content":"Hello there, how can I help?"},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":8}})");
    return;
  }
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  bool paced = text.find("paced") != std::string::npos;
  int tokens = paced ? kPacedTokens : kStreamTokens;
  if (!w.stream()) return;
  for (int i = 0; i < tokens; ++i) {
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!w.write(TokenLine("tok", NowNs())) || !w.flush()) return;
  }
  (void)w.write(
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"bench-model",)"
      R"("choices":[],"usage":{"prompt_tokens":12,"completion_tokens":8}})"
      "\n\ndata: [DONE]\n\n");
}

// One keep-alive client connection; for streams it notes, per token line, how long ago the fake
// stamped it.
class Conn {
 public:
  Conn(std::string url, const std::string& token) : url_(std::move(url)), h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Conn::Sink);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!token.empty())
      headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Conn() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // True for a 200 answer that ended well. An empty body sends a GET instead.
  bool Post(const std::string& body) {
    body_.clear();
    pending_.clear();
    if (body.empty()) {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (curl_easy_perform(h_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }
  std::vector<double>& token_delays_us() { return delays_; }
  const std::string& body() const { return body_; }

 private:
  static size_t Sink(char* p, size_t size, size_t n, void* self) {
    auto* c = static_cast<Conn*>(self);
    int64_t now = NowNs();
    std::string_view piece(p, size * n);
    c->body_.append(piece);
    c->pending_.append(piece);
    size_t nl;
    while ((nl = c->pending_.find('\n')) != std::string::npos) {
      std::string_view line(c->pending_.data(), nl);
      if (size_t t = line.find(R"("t":)"); t != std::string_view::npos) {
        int64_t stamp = std::strtoll(line.data() + t + 4, nullptr, 10);
        c->delays_.push_back(static_cast<double>(now - stamp) / 1000.0);
      }
      c->pending_.erase(0, nl + 1);
    }
    return size * n;
  }

  std::string url_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string pending_;
  std::vector<double> delays_;
};

struct Figures {
  Stats stats;
  long failures = 0;
  long done = 0;
};

// clients threads, each on its own connection, post body for phase_seconds (or, with a count,
// until that many requests are done in all). Latency of each whole exchange, stream included.
Figures Load(const std::string& url, const std::string& token, const std::string& body, int clients,
             long count = 0) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<long> failures{0};
  std::atomic<long> left{count};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(url, token);
      while (!stop.load(std::memory_order_relaxed)) {
        if (count > 0 && left.fetch_sub(1) <= 0) break;
        auto t0 = Clock::now();
        if (!conn.Post(body)) {
          failures.fetch_add(1);
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  if (count == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(phase_seconds));
    stop = true;
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figures f;
  f.failures = failures.load();
  f.done = static_cast<long>(all.size());
  f.stats = summarize(all);
  f.stats.per_sec = all.size() / elapsed;  // wall-clock throughput of all clients together
  return f;
}

void Print(const std::string& name, const Figures& f) {
  std::printf("%-40s %9.0f req/s   p50 %8.3f ms   p99 %8.3f ms", name.c_str(), f.stats.per_sec,
              f.stats.p50_us / 1000, f.stats.p99_us / 1000);
  if (f.failures > 0) std::printf("   (%ld failed)", f.failures);
  std::printf("\n");
  std::fflush(stdout);
}

// Binds every thread of process pid to cpus; threads started later inherit their creator's.
void PinProcess(int pid, const cpu_set_t& cpus) {
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)sched_setaffinity(std::atoi(t.path().filename().c_str()), sizeof cpus, &cpus);
  }
}

cpu_set_t Cpus(int from, int to) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = from; c < to; ++c) CPU_SET(c, &set);
  return set;
}

long RssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

Stats TokenDelays(const std::string& url, const std::string& token) {
  Conn conn(url, token);
  for (int i = 0; i < 20; ++i) check(conn.Post(kPacedBody), "paced stream: " + conn.body());
  return summarize(conn.token_delays_us());
}

constexpr const char* kNginx = "/usr/sbin/nginx";

// True when something accepts connections on 127.0.0.1:port.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The last non-empty line of a log.
std::string LastLine(std::string log) {
  while (!log.empty() && log.back() == '\n') log.pop_back();
  size_t nl = log.rfind('\n');
  return nl == std::string::npos ? log : log.substr(nl + 1);
}

// nginx as a reverse proxy in front of the fake, set up as one would for this traffic: kept
// connections on both sides, nothing buffered, no access log. It runs in the foreground as our
// child, with its configuration, logs, pid file and temporary files in dir.
class NginxPeer {
 public:
  // The running peer, or why there is none.
  static std::expected<std::unique_ptr<NginxPeer>, std::string> Start(const std::string& dir,
                                                                      const std::string& upstream) {
    if (::access(kNginx, X_OK) != 0) {
      return std::unexpected(std::string(kNginx) +
                             " is missing (scripts/install-deps installs it)");
    }
    // nginx cannot listen on port 0: a port free a moment ago, and another one if someone took it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto p = std::unique_ptr<NginxPeer>(new NginxPeer(dir));
      p->port_ = ludra::e2e::FreePort();
      {
        std::ofstream conf(dir + "/nginx.conf");
        conf << p->Config(upstream);
        if (!conf.flush()) return std::unexpected("cannot write " + dir + "/nginx.conf");
      }
      if (!p->child_.Start({kNginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e",
                            dir + "/error.log", "-g", "daemon off;"},
                           {.log = dir + "/nginx.log"})) {
        return std::unexpected("cannot start " + std::string(kNginx));
      }
      bool exited = false;
      bool up = ludra::testing::WaitUntil(
          [&] {
            exited = p->child_.Wait(std::chrono::milliseconds(0)).has_value();
            return exited || Accepts(p->port_);
          },
          std::chrono::seconds(60), std::chrono::milliseconds(20));
      if (up && !exited) return p;
      std::string log = ludra::e2e::ReadWholeFile(dir + "/nginx.log") +
                        ludra::e2e::ReadWholeFile(dir + "/error.log");
      if (exited && log.find("Address already in use") != std::string::npos) continue;
      return std::unexpected(exited ? "nginx ended: " + LastLine(log)
                                    : std::string("nginx did not accept connections in 60 s"));
    }
    return std::unexpected(std::string("nginx lost its port to another program three times"));
  }

  ~NginxPeer() { Stop(); }
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A fast shutdown (the master stops its workers), and a kill if that takes long.
  void Stop() {
    if (child_.started()) (void)child_.Stop(std::chrono::seconds(30));
  }

 private:
  explicit NginxPeer(std::string dir) : dir_(std::move(dir)) {}

  std::string Config(const std::string& upstream) const {
    const std::string& d = dir_;
    std::string c;
    // Workers started by root would become nobody, who cannot enter our private folder.
    if (::geteuid() == 0) c += "user root;\n";
    c += "worker_processes auto;\n";
    c += "pid " + d + "/nginx.pid;\n";
    c += "error_log " + d + "/error.log warn;\n";
    c += "events { worker_connections 4096; }\n";
    c += "http {\n";
    c += "  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      c += "  " + std::string(t) + "_temp_path " + d + "/" + t + ";\n";
    }
    // Our frame keeps a connection for as many requests as come; nginx closes one after 1,000
    // by default, which would add reconnections the gateway does not pay.
    c += "  keepalive_requests 1000000;\n";
    c += "  upstream fake {\n";
    c += "    server " + upstream + ";\n";
    c += "    keepalive 64;\n";
    c += "    keepalive_requests 1000000;\n";
    c += "  }\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    c += "    location / {\n";
    c += "      proxy_pass http://fake;\n";
    c += "      proxy_http_version 1.1;\n";
    c += "      proxy_set_header Connection \"\";\n";
    c += "      proxy_buffering off;\n";
    c += "      proxy_request_buffering off;\n";
    c += "    }\n";
    c += "  }\n";
    c += "}\n";
    return c;
  }

  std::string dir_;
  ludra::testing::ChildProcess child_;
  int port_ = 0;
};

// The latency a proxy adds over calling the fake directly, and its rate against the direct one.
void PrintAdded(const std::string& who, const Figures& base, const Figures& through) {
  std::printf("  %s added p50 %.3f ms, p99 %.3f ms; %s throughput %.2fx direct\n", who.c_str(),
              (through.stats.p50_us - base.stats.p50_us) / 1000,
              (through.stats.p99_us - base.stats.p99_us) / 1000, who.c_str(),
              base.stats.per_sec > 0 ? through.stats.per_sec / base.stats.per_sec : 0.0);
}

// The gateway in this process beside ten endpoints whose names never resolve, against itself
// before they were registered.
void NeverResolving(const std::string& upstream_base) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  ludra::net::SetResolverForTest([gate](const std::string& host) {
    if (host.starts_with("never-")) {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
      return std::vector<ludra::net::AddressKind>{};
    }
    return std::vector{ludra::net::AddressKind::outside};
  });
  ludra::api::AllowLoopbackEndpoints(true);
  ludra::testing::TempDir dir("ludra-bench-unresolved");
  auto opened = ludra::store::Store::Open(dir.path() + "/ludra.db");
  check(opened.has_value(), "open store");
  ludra::api::StoreRef st(std::move(*opened));
  ludra::api::Server server(st);
  ludra::net::ServerOptions options;
  server.FrameOptions(options);
  ludra::net::Server http(server.Handler(), options);
  check(http.listen("127.0.0.1:0").has_value(), "in-process gateway: cannot listen");
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());
  auto add = [&](const std::string& address, const std::string& model) {
    Conn c(base + "/endpoints", "");
    check(c.Post(R"({"provider":"ollama","available":true,"machine":"m","address":")" + address +
                 R"(","model":")" + model + R"("})"),
          "register " + address + ": " + c.body());
  };
  add(upstream_base, "bench-model");
  const std::string calls = base + "/v1/chat/completions";
  const std::string auto_body =
      R"({"model":"auto","messages":[{"role":"user","content":"say hello"}]})";
  Figures alone = Load(calls, "", kPlainBody, 1);
  Figures alone_auto = Load(calls, "", auto_body, 1);
  Figures alone_models = Load(base + "/v1/models", "", "", 1);
  for (int i = 0; i < 10; ++i) add("http://never-" + std::to_string(i) + ".example:11434", "far");
  Figures beside = Load(calls, "", kPlainBody, 1);
  Figures beside_auto = Load(calls, "", auto_body, 1);
  Figures beside_models = Load(base + "/v1/models", "", "", 1);
  Print("unresolved: alone   plain, 1 client", alone);
  Print("unresolved: beside  plain, 1 client", beside);
  Print("unresolved: alone   auto, 1 client", alone_auto);
  Print("unresolved: beside  auto, 1 client", beside_auto);
  Print("unresolved: alone   GET /v1/models", alone_models);
  Print("unresolved: beside  GET /v1/models", beside_models);
  for (const auto& [what, a, b] :
       {std::tuple{"plain", &alone, &beside}, std::tuple{"auto", &alone_auto, &beside_auto},
        std::tuple{"GET /v1/models", &alone_models, &beside_models}}) {
    std::printf(
        "  beside 10 never-resolving names / alone, %-14s p50 %.2fx, throughput %.2fx "
        "(aim p50 <= 1.5x)\n",
        what, a->stats.p50_us > 0 ? b->stats.p50_us / a->stats.p50_us : 0.0,
        a->stats.per_sec > 0 ? b->stats.per_sec / a->stats.per_sec : 0.0);
  }
  http.stop();
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ludra::net::SetResolverForTest({});
  ludra::api::AllowLoopbackEndpoints(false);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) phase_seconds = std::max(1, std::atoi(a.c_str() + 9));
    if (a.rfind("-only=", 0) == 0) only = a.substr(6);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  ludra::net::Server upstream(FakeModel);
  check(upstream.listen("127.0.0.2:0").has_value(), "fake model server: cannot listen");
  const std::string upstream_base = "http://127.0.0.2:" + std::to_string(upstream.port());

  ludra::testing::TempDir dir("ludra-bench-gateway");
  std::string token;
  {
    auto s = ludra::store::Store::Open(dir.path() + "/ludra.db");
    check(s.has_value(), "open store");
    ludra::records::Endpoint e;
    e.provider = "ollama";
    e.address = upstream_base;
    e.model = "bench-model";
    e.cost_in_per_mtok = 0.5;
    e.cost_out_per_mtok = 1.5;
    e.capability_tier = 3;
    e.machine = "bench";
    e.available = true;
    check((*s)->AddEndpoint(e).has_value(), "add endpoint");
    auto t = (*s)->CreateToken("bench", "user", "");
    check(t.has_value(), "create token");
    token = t->secret;
    check((*s)->Close().has_value(), "close store");
  }
  auto coord = CoordinatorProcess::Start(
      LUDRA_COORDINATOR_BIN,
      {"-db", dir.path() + "/ludra.db", "-auth", "-rate-limit", "0", "-allow-loopback-endpoints"},
      dir.path() + "/coordinator.log");
  check(coord != nullptr, "start coordinator");

  const std::string direct = upstream_base + "/v1/chat/completions";
  const std::string gateway = coord->base_url() + "/v1/chat/completions";
  {
    Conn probe(gateway, token);
    check(probe.Post(kPlainBody), "gateway call: " + probe.body());
  }

  std::printf("phase length %d s; the fake model server answers at once\n", phase_seconds);
  // The coordinator's own floor: a route without store work, and one that authenticates and lists
  // the endpoints as every gateway call does, but writes nothing.
  for (int clients : {1, kManyClients}) {
    std::string n = clients == 1 ? "1 client" : "50 clients";
    if (Wanted("coordinator GET /healthz, " + n)) {
      Print("coordinator GET /healthz, " + n,
            Load(coord->base_url() + "/healthz", "", "", clients));
    }
    if (Wanted("coordinator GET /v1/models, " + n)) {
      Print("coordinator GET /v1/models, " + n,
            Load(coord->base_url() + "/v1/models", token, "", clients));
    }
  }
  // The rows in this order: the ratios below pick them by index.
  struct Row {
    std::string name;
    const std::string* body;
    int clients;
  };
  const Row rows[] = {{"plain, 1 client", &kPlainBody, 1},
                      {"plain, 50 clients", &kPlainBody, kManyClients},
                      {"streamed, 1 client", &kStreamBody, 1},
                      {"streamed, 50 clients", &kStreamBody, kManyClients}};
  // The peer, started only when one of its phases is wanted. Static, so that a failed check's
  // exit still stops it.
  static std::unique_ptr<NginxPeer> nginx;
  std::string nginx_url;
  if (std::ranges::any_of(rows, [](const Row& r) { return Wanted("nginx    " + r.name); })) {
    std::string nginx_dir = dir.file("nginx");
    std::filesystem::create_directory(nginx_dir);
    auto peer = NginxPeer::Start(nginx_dir, upstream_base.substr(7));
    if (peer) {
      nginx = std::move(*peer);
      nginx_url = nginx->base_url() + "/v1/chat/completions";
      Conn probe(nginx_url, token);
      if (!probe.Post(kPlainBody)) {
        nginx.reset();
        peer = std::unexpected("a call through nginx failed: " + probe.body());
      }
    }
    if (!nginx) std::printf("nginx lines skipped: %s\n", peer.error().c_str());
  }

  struct Measured {
    Figures direct, gateway, nginx;
  };
  Measured measured[std::size(rows)];
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const std::string names[] = {"direct   " + row.name, "gateway  " + row.name,
                                 "nginx    " + row.name};
    const bool want[] = {Wanted(names[0]), Wanted(names[1]), nginx && Wanted(names[2])};
    Measured& m = measured[i];
    if (want[0]) m.direct = Load(direct, "", *row.body, row.clients);
    if (want[1]) m.gateway = Load(gateway, token, *row.body, row.clients);
    if (want[2]) m.nginx = Load(nginx_url, token, *row.body, row.clients);
    if (want[0]) Print(names[0], m.direct);
    if (want[1]) Print(names[1], m.gateway);
    if (want[2]) Print(names[2], m.nginx);
    if (want[0] && want[1]) PrintAdded("gateway", m.direct, m.gateway);
    if (want[0] && want[2]) PrintAdded("nginx", m.direct, m.nginx);
  }
  if (nginx) {
    nginx.reset();
    // The gateway against its peer: at least 0.8x nginx's rate from 50 clients, and at most 1.5x
    // the latency nginx adds from 1 client.
    for (int one : {0, 2}) {
      const char* kind = one == 0 ? "plain" : "streamed";
      const Measured& a = measured[one];
      const Measured& many = measured[one + 1];
      if (many.gateway.done > 0 && many.nginx.done > 0) {
        std::printf("gateway / nginx throughput, %-8s 50 clients: %.2fx (aim >= 0.8x)\n", kind,
                    many.gateway.stats.per_sec / many.nginx.stats.per_sec);
      }
      if (a.direct.done > 0 && a.gateway.done > 0 && a.nginx.done > 0) {
        double g = (a.gateway.stats.p50_us - a.direct.stats.p50_us) / 1000;
        double n = (a.nginx.stats.p50_us - a.direct.stats.p50_us) / 1000;
        std::printf("gateway / nginx added p50, %-8s 1 client:   ", kind);
        if (n > 0) {
          std::printf("%.2fx (%.3f ms / %.3f ms; aim <= 1.5x)\n", g / n, g, n);
        } else {
          std::printf("none: nginx adds nothing over direct (%.3f ms)\n", n);
        }
      }
    }
  }

  if (Wanted("token")) {
    Stats direct_tokens = TokenDelays(direct, "");
    Stats gateway_tokens = TokenDelays(gateway, token);
    std::printf("token from upstream to client, direct:  p50 %.3f ms   p99 %.3f ms\n",
                direct_tokens.p50_us / 1000, direct_tokens.p99_us / 1000);
    std::printf("token from upstream to client, gateway: p50 %.3f ms   p99 %.3f ms\n",
                gateway_tokens.p50_us / 1000, gateway_tokens.p99_us / 1000);
  }

  if (Wanted("memory")) {
    (void)Load(gateway, token, kStreamBody, kManyClients, 1000);
    long before = RssKb(coord->pid());
    Figures mem = Load(gateway, token, kStreamBody, kManyClients, kMemoryRequests);
    long after = RssKb(coord->pid());
    std::printf("coordinator RSS: %ld kB after 1,000 streamed requests, %ld kB after %ld more",
                before, after, mem.done);
    if (mem.failures > 0) std::printf(" (%ld failed)", mem.failures);
    std::printf("\n");
  }
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (Wanted("split") && cpus >= 4) {
    const int half = cpus / 2;
    PinProcess(coord->pid(), Cpus(0, half));
    PinProcess(getpid(), Cpus(half, cpus));
    Figures base = Load(direct, "", kPlainBody, kManyClients);
    Figures through = Load(gateway, token, kPlainBody, kManyClients);
    std::string n = std::to_string(half) + "+" + std::to_string(cpus - half) + " cpus";
    Print("split " + n + ": direct   plain, 50", base);
    Print("split " + n + ": gateway  plain, 50", through);
    std::printf("  gateway throughput %.2fx direct with the coordinator on processors of its own\n",
                base.stats.per_sec > 0 ? through.stats.per_sec / base.stats.per_sec : 0.0);
    PinProcess(coord->pid(), Cpus(0, cpus));
    PinProcess(getpid(), Cpus(0, cpus));
  }
  if (Wanted("unresolved")) NeverResolving(upstream_base);
  coord->Kill();
  upstream.stop();
  return 0;
}
