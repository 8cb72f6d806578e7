// The chat gateway and proxy in the real coordinator, over real sockets, against model servers on
// 127.0.0.2: what happens to the upstream call when the client goes away mid-stream, and to a body
// too large to read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/coordinator_process.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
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
    coord_ = CoordinatorProcess::Start(kBin, {"-db", dir_.path() + "/ludra.db"},
                                       dir_.path() + "/coordinator.log");
    ASSERT_NE(coord_, nullptr) << ReadWholeFile(dir_.path() + "/coordinator.log");
    json endpoint = {{"provider", "ollama"},
                     {"address", upstream_.url()},
                     {"model", "qwen"},
                     {"machine", "gpu-box"},
                     {"available", true}};
    net::HttpClient client(std::chrono::seconds(10));
    ASSERT_EQ(coord_->Call(client, "POST", "/endpoints", "", endpoint.dump()).status, 200);
  }
  // The coordinator goes first: the fake waits for the connections it still holds open.
  void TearDown() override { coord_.reset(); }

  testing::TempDir dir_;
  fakes::FakeHttp upstream_{"127.0.0.2"};
  std::unique_ptr<CoordinatorProcess> coord_;
};

// A model server that sends the head of an event stream and one line, then says nothing more,
// as a model thinking for a long time would; it notes each connection its peer closes meanwhile.
class SilentModel {
 public:
  SilentModel() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentModel() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.2:" + std::to_string(port_); }
  int closed_by_peer() const { return closed_.load(); }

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

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> closed_{0};
};

// A client that leaves while the model is silent ends the upstream call at once: the model server
// sees its connection close instead of thinking on for nobody.
TEST_F(GatewayE2ETest, ClientLeavingASilentStreamEndsTheUpstreamCall) {
  SilentModel model;
  json endpoint = {{"provider", "ollama"},
                   {"address", model.url()},
                   {"model", "silent"},
                   {"machine", "gpu-box"},
                   {"available", true}};
  net::HttpClient client(std::chrono::seconds(30));
  ASSERT_EQ(coord_->Call(client, "POST", "/endpoints", "", endpoint.dump()).status, 200);

  const std::vector<std::string> paths = {"/v1/chat/completions", "/chat"};
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    net::ClientRequest req;
    req.method = "POST";
    req.url = coord_->base_url() + paths[i];
    req.headers.set("Content-Type", "application/json");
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
    net::ClientResponse resp = coord_->Call(client, "POST", path, "", body);
    EXPECT_EQ(resp.status, 413);
    EXPECT_EQ(resp.body, "request body too large\n");
  }
  EXPECT_EQ(upstream_.count(), 0u);
}

}  // namespace
}  // namespace ludra::e2e
