// What the coordinator tells its HTTP frame, over a real socket: the health route answered on the
// loops, and the frame's refusals counted against their client's rate limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api_test_util.h"
#include "net/http_client.h"
#include "net/raw_conn.h"
#include "net/server.h"

namespace ludra::api::testing {
namespace {

class FrameOptionsTest : public ApiTest {
 protected:
  // The frame goes before the server whose layers and options it uses.
  void TearDown() override {
    frame_.reset();
    ApiTest::TearDown();
  }
  void Serve() {
    net::global_init();
    net::ServerOptions options;
    server().FrameOptions(options);
    frame_ = std::make_unique<net::Server>(handler(), options);
    ASSERT_TRUE(frame_->listen("127.0.0.1:0"));
  }
  std::string Exchange(const std::string& raw) {
    net::RawConn c(frame_->port());
    c.send(raw);
    return c.read_all();
  }
  std::unique_ptr<net::Server> frame_;
};

// Malformed requests draw on their address's bucket: once it is empty, that address's next
// request is refused with 429, while the health route still answers.
TEST_F(FrameOptionsTest, RefusalsCountAgainstTheRateLimit) {
  server().SetAuth(true);
  server().SetRateLimit(60);  // a bucket of 20
  Serve();
  for (int i = 0; i < 20; ++i) {
    std::string answer = Exchange("GARBAGE\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << i << ": " << answer;
  }
  std::string over = Exchange("GARBAGE\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << over;
  EXPECT_NE(over.find("\r\nRetry-After: 1\r\n"), std::string::npos) << over;
  std::string next = Exchange("GET /workers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(next.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << next;
  EXPECT_TRUE(next.ends_with("\r\n\r\nrate limit exceeded\n")) << next;

  std::string health = Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_NE(health.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\n{\"ok\":true}")) << health;
}

}  // namespace
}  // namespace ludra::api::testing
