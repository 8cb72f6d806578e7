// The chat gateway and proxy in the real coordinator, over real sockets, against model servers on
// 127.0.0.2 (pooled by -allow-loopback-endpoints): what happens to the upstream call when the
// client goes away mid-stream, to a body too large to read, to calls back to back on a kept
// connection and to a burst larger than a stream's room.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "store/db.h"
#include "store/store.h"
#include "support/proc_status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

using nlohmann::json;

const std::string kBin = LUDRA_COORDINATOR_BIN;

class GatewayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    // Authentication is on, as deployed: the models are pooled with a runner's token, and every
    // call to the gateway carries a user's.
    std::vector<std::string> secrets;
    coord_ = StartWithTokens(
        kBin, dir_.path(), {{"gpu-box", "runner"}, {"chat-user", "user"}}, secrets, {},
        // The limiter is not what these tests look at: calls back to back would meet it.
        {"-allow-loopback-endpoints", "-rate-limit", "0"});
    ASSERT_NE(coord_, nullptr);
    runner_token_ = secrets[0];
    user_token_ = secrets[1];
    AddEndpoint(upstream_.url(), "qwen");
  }
  // Pools the model at url, as the runner on its machine does.
  void AddEndpoint(const std::string& url, const std::string& model) {
    json endpoint = {{"provider", "ollama"},
                     {"address", url},
                     {"model", model},
                     {"machine", "gpu-box"},
                     {"available", true}};
    net::HttpClient client(std::chrono::seconds(30));
    ASSERT_EQ(coord_->Call(client, "POST", "/endpoints", runner_token_, endpoint.dump()).status,
              200);
  }
  // The coordinator goes first: the fake waits for the connections it still holds open.
  void TearDown() override { coord_.reset(); }

  testing::TempDir dir_;
  fakes::FakeHttp upstream_{"127.0.0.2"};
  std::unique_ptr<CoordinatorProcess> coord_;
  std::string runner_token_, user_token_;
};

// A model server that sends the head of an event stream and one line, then says nothing more,
// as a model thinking for a long time would; it notes each connection its peer closes meanwhile.
// Made mute, it sends nothing at all and keeps every connection, taking the next one at once.
class SilentModel {
 public:
  explicit SilentModel(bool mute = false) : mute_(mute) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentModel() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : kept_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.2:" + std::to_string(port_); }
  int closed_by_peer() const { return closed_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
          size_t cl = got.find("Content-Length: ");
          size_t need = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head + 4 + need) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      requests_.fetch_add(1);
      if (mute_) {
        kept_.push_back(c);
        continue;
      }
      const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"hm\"}}]}\n\n";
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", line.size());
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
          "chunked\r\n\r\n" +
          std::string(size) + line + "\r\n";
      (void)!::write(c, out.data(), out.size());
      // Silence: only the peer closing (or a minute passing) ends the wait.
      pollfd p{c, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 60000) == 1 && ::read(c, buf, sizeof buf) == 0) closed_.fetch_add(1);
      ::close(c);
    }
  }

  const bool mute_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> closed_{0};
  std::atomic<int> requests_{0};
  std::vector<int> kept_;  // the server thread's, until it has ended
};

// A client that leaves while the model is silent ends the upstream call at once: the model server
// sees its connection close instead of thinking on for nobody.
TEST_F(GatewayE2ETest, ClientLeavingASilentStreamEndsTheUpstreamCall) {
  SilentModel model;
  AddEndpoint(model.url(), "silent");
  net::HttpClient client(std::chrono::seconds(30));

  const std::vector<std::string> paths = {"/v1/chat/completions", "/chat"};
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    net::ClientRequest req;
    req.method = "POST";
    req.url = coord_->base_url() + paths[i];
    req.headers.set("Content-Type", "application/json");
    req.bearer(user_token_);
    req.body = R"({"model":"silent","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    std::string got;
    // The client reads the first line and hangs up.
    req.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
      EXPECT_EQ(head.status, 200);
      got.append(chunk);
      return fail(Errc::other, "enough");
    };
    auto resp = client.send(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message, "enough");
    EXPECT_TRUE(got.starts_with("data: ")) << got;
    EXPECT_TRUE(
        testing::WaitUntil([&] { return model.closed_by_peer() == static_cast<int>(i + 1); },
                           std::chrono::seconds(30), std::chrono::milliseconds(10)))
        << "the upstream call outlived its client";
  }
}

// Calls waiting for a model that takes its time, plain and streamed, over HTTP/1.0 too, hold no
// handler thread each: while many wait, the coordinator's threads stay few and other requests are
// answered.
TEST_F(GatewayE2ETest, CallsWaitingForASlowModelHoldNoThread) {
  SilentModel model(/*mute=*/true);
  AddEndpoint(model.url(), "slow");
  net::HttpClient client(std::chrono::seconds(30));
  ASSERT_EQ(coord_->Call(client, "GET", "/healthz", "", "").status, 200);
  const int before = ludra::testing::ThreadCount(coord_->pid());

  constexpr int kCalls = 60;
  std::vector<int> waiting;
  // Two parties, each within its half of the endpoint's places.
  for (int i = 0; i < kCalls; ++i) {
    const std::string& token = i < kCalls / 2 ? user_token_ : runner_token_;
    // Plain and streamed, over HTTP/1.1 and HTTP/1.0 (whose streams end with the connection).
    std::string body = i % 2 == 1 ? R"({"model":"slow","stream":true,"messages":[]})"
                                  : R"({"model":"slow","messages":[]})";
    std::string version = i % 4 >= 2 ? "1.0" : "1.1";
    std::string req =
        "POST /v1/chat/completions HTTP/" + version + "\r\nHost: e2e\r\nAuthorization: Bearer " +
        token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    int fd = ConnectLoopback(coord_->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    waiting.push_back(fd);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return model.requests() == kCalls; },
                                 std::chrono::seconds(60), std::chrono::milliseconds(10)))
      << model.requests() << " calls reached the model";
  EXPECT_EQ(coord_->Call(client, "GET", "/tasks", user_token_, "").status, 200);
  // Handler threads started for the burst retire once idle; the calls go on waiting without them.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return ludra::testing::ThreadCount(coord_->pid()) < before + kCalls / 4; },
      std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << ludra::testing::ThreadCount(coord_->pid()) << " threads, " << before << " before";
  EXPECT_EQ(model.requests(), kCalls);
  for (int fd : waiting) ::close(fd);
}

// Reads one answer with a Content-Length from fd: its status, 0 when the connection ended first.
int ReadAnswer(int fd, std::string& buffer) {
  char piece[16384];
  for (;;) {
    size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t at = buffer.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) {
        size_t length = std::stoul(buffer.substr(at + 16));
        if (buffer.size() >= head_end + 4 + length) {
          int status = std::stoi(buffer.substr(9, 3));
          buffer.erase(0, head_end + 4 + length);
          return status;
        }
      }
    }
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return 0;
    buffer.append(piece, static_cast<size_t>(n));
  }
}

// Plain gateway calls back to back on one kept connection, each asked the moment the last
// answer is in: every one is answered, none dropped (a client may not retry a POST itself).
TEST_F(GatewayE2ETest, KeptConnectionsNeverDropAPlainCall) {
  upstream_.otherwise([](const fakes::RecordedRequest&) {
    fakes::ScriptedResponse r;
    r.content_type = "application/json";
    r.body = R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})";
    return r;
  });
  const std::string body = R"({"model":"qwen","messages":[]})";
  const std::string req =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer " + user_token_ +
      "\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = ConnectLoopback(coord_->port());
  ASSERT_GE(fd, 0);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  constexpr int kCalls = 500;
  std::string buffer;
  int answered = 0;
  for (; answered < kCalls; ++answered) {
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    int status = ReadAnswer(fd, buffer);
    if (status != 200) break;
  }
  ::close(fd);
  EXPECT_EQ(answered, kCalls);
}

// A streamed answer whose upstream sends 2 MiB in one piece (more than a stream's room) reaches
// its client whole: it is taken in parts, the upstream paused between them.
TEST_F(GatewayE2ETest, AStreamedBurstLargerThanTheRoomArrivesWhole) {
  // Two thousand events of a thousand characters, in one write.
  std::string events;
  for (int i = 0; events.size() < (size_t{2} << 20); ++i) {
    events += "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + ":" +
              std::string(1000, 'b') + "\"}}]}\n\n";
  }
  upstream_.otherwise([&](const fakes::RecordedRequest&) {
    fakes::ScriptedResponse r;
    r.content_type = "text/event-stream";
    r.stream = [&](const fakes::StreamWrite& write) { (void)write(events + "data: [DONE]\n\n"); };
    return r;
  });
  net::HttpClient client(std::chrono::seconds(60));
  net::ClientResponse resp = coord_->Call(client, "POST", "/v1/chat/completions", user_token_,
                                          R"({"model":"qwen","stream":true,"messages":[]})");
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find(events), std::string::npos) << resp.body.size() << " bytes";
  EXPECT_TRUE(resp.body.ends_with("data: [DONE]\n\n")) << resp.body.size() << " bytes";
}

TEST_F(GatewayE2ETest, BodyTooLargeToReadNeverReachesTheModel) {
  upstream_.on("POST", "/v1/chat/completions", fakes::ScriptedResponse{});
  json messages = json::array();
  const std::string word(1000, 'w');
  for (int i = 0; i < 12000; ++i) messages.push_back({{"role", "user"}, {"content", word}});
  std::string body = json{{"model", "qwen"}, {"messages", messages}}.dump();
  ASSERT_GT(body.size(), 10u << 20);

  net::HttpClient client(std::chrono::seconds(30));
  for (std::string path : {"/v1/chat/completions", "/chat"}) {
    SCOPED_TRACE(path);
    net::ClientResponse resp = coord_->Call(client, "POST", path, user_token_, body);
    EXPECT_EQ(resp.status, 413);
    EXPECT_EQ(resp.body, "request body too large\n");
  }
  EXPECT_EQ(upstream_.count(), 0u);
}

// An endpoint that names the coordinator itself (here in a spelling the pool takes with
// -allow-loopback-endpoints) leads a call back to its own door, where its mark is refused: the
// client is answered at once, and the coordinator goes on serving.
TEST_F(GatewayE2ETest, AnEndpointNamingTheCoordinatorAnswersAtOnce) {
  AddEndpoint("http://127.1:" + std::to_string(coord_->port()), "self");
  net::HttpClient client(std::chrono::seconds(60));
  for (std::string body : {R"({"model":"self"})", R"({"model":"self","stream":true})"}) {
    SCOPED_TRACE(body);
    net::ClientResponse resp =
        coord_->Call(client, "POST", "/v1/chat/completions", user_token_, body);
    EXPECT_EQ(resp.status, 508);
    EXPECT_EQ(resp.body, "endpoint leads back to this coordinator\n");
  }
  net::ClientResponse chat = coord_->Call(client, "POST", "/chat", user_token_,
                                          R"({"model":"self","messages":[{"role":"user"}]})");
  EXPECT_EQ(chat.status, 508);
  EXPECT_EQ(chat.body, "endpoint leads back to this coordinator\n");
  EXPECT_EQ(coord_->Call(client, "GET", "/tasks", user_token_, "").status, 200);
  EXPECT_EQ(upstream_.count(), 0u);
}

// Every call a client got whole is in the ledger and the audit log, however the coordinator
// ends: a row still waiting to be written when the answer left would be lost to a kill. A streamed
// call counts as whole once its client has read "data: [DONE]", where such clients stop.
TEST_F(GatewayE2ETest, KilledUnderLoadKeepsTheRowsOfEveryAnsweredCall) {
  // The model reports the call's number (the message's content) as its prompt tokens, so that
  // each answered call can be found in the ledger.
  upstream_.otherwise([](const fakes::RecordedRequest& req) {
    json body = json::parse(req.body, nullptr, false);
    int64_t n = std::stoll(body["messages"][0]["content"].get<std::string>());
    json usage = {{"prompt_tokens", n}, {"completion_tokens", 1}};
    fakes::ScriptedResponse r;
    r.headers = {{"Connection", "close"}};
    if (!body.value("stream", false)) {
      r.content_type = "application/json";
      r.body = json{{"choices", json::array()}, {"usage", usage}}.dump();
      return r;
    }
    r.content_type = "text/event-stream";
    r.stream = [usage](const fakes::StreamWrite& write) {
      (void)(write("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n") &&
             write("data: " + json{{"choices", json::array()}, {"usage", usage}}.dump() + "\n\n") &&
             write("data: [DONE]\n\n"));
    };
    return r;
  });

  const std::string db = dir_.path() + "/ludra.db";
  constexpr int kClients = 6;
  constexpr int kRounds = 3;
  std::set<int64_t> answered;  // the numbers of the calls answered 200, whole or to [DONE]
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      coord_ = CoordinatorProcess::Start(kBin, {"-db", db, "-auth", "-allow-loopback-endpoints"},
                                         dir_.path() + "/coordinator.log");
      ASSERT_NE(coord_, nullptr);
    }
    std::mutex mu;
    std::atomic<int> answered_now{0};
    std::atomic<bool> killed{false};
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        net::HttpClient client(std::chrono::seconds(60));
        for (int64_t k = 0; !killed; ++k) {
          const int64_t n = (round * kClients + c + 1) * int64_t{1'000'000} + k;
          const bool stream = k % 2 == 1;
          net::ClientRequest req;
          req.method = "POST";
          req.url = coord_->base_url() + "/v1/chat/completions";
          req.headers.set("Content-Type", "application/json");
          req.bearer(user_token_);
          req.body = json{{"model", "qwen"},
                          {"stream", stream},
                          {"messages", {{{"role", "user"}, {"content", std::to_string(n)}}}}}
                         .dump();
          bool whole = false;
          if (stream) {
            // As OpenAI-style clients do: the answer is whole at "data: [DONE]", and nothing
            // after it is read (the chunked body's end may never come).
            std::string got;
            req.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
              if (head.status != 200) return {};
              got.append(chunk);
              if (got.find("data: [DONE]\n") == std::string::npos) return {};
              whole = true;
              return fail(Errc::other, "read to [DONE]");
            };
            (void)client.send(req);
          } else {
            auto resp = client.send(req);
            whole =
                resp && resp->status == 200 && json::parse(resp->body, nullptr, false).is_object();
          }
          if (!whole) continue;
          std::lock_guard lock(mu);
          answered.insert(n);
          ++answered_now;
        }
      });
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return answered_now >= 300; }, std::chrono::minutes(2),
                                   std::chrono::milliseconds(1)))
        << coord_->Log();
    // Mid-load: calls are in flight on every client.
    coord_->Kill();
    killed = true;
    clients.clear();
  }

  auto st = store::Store::Open(db);
  ASSERT_TRUE(st) << st.error().message;
  std::set<int64_t> in_ledger;
  ASSERT_TRUE((*st)->DbForTest().Query("SELECT tokens_in FROM ledger WHERE stage = 'api-chat'", {},
                                       [&](store::Row& r) -> Status {
                                         in_ledger.insert(store::ColInt(r, 0));
                                         return {};
                                       }));
  int64_t audited = 0;
  ASSERT_TRUE((*st)->DbForTest().Query(
      "SELECT COUNT(*) FROM audit_log WHERE target = '/v1/chat/completions' AND status = 200", {},
      [&](store::Row& r) -> Status {
        audited = store::ColInt(r, 0);
        return {};
      }));
  std::vector<int64_t> missing;
  for (int64_t n : answered) {
    if (!in_ledger.contains(n)) missing.push_back(n);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << answered.size()
                               << " answered calls have no ledger row";
  // Audit rows carry no call number: each answered call has one, calls cut off by the kill may.
  EXPECT_GE(audited, static_cast<int64_t>(answered.size()));
  auto verified = (*st)->VerifyAudit();
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_TRUE(verified->ok);
}

}  // namespace
}  // namespace ludra::e2e
