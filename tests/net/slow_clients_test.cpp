// Clients that are slow on purpose, and the smaller faults of the frame's reading and answering:
// no handler thread waits on a client, and what a client holds has a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/raw_conn.h"
#include "net/server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using ludra::testing::WaitUntil;

constexpr std::string_view kHealth = R"({"ok":true})";

// Whether the server has ended the connection, whatever the client left unread.
bool PeerEnded(const RawConn& c) {
  pollfd p{c.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A client that takes almost nothing in: its receive buffer is the smallest the kernel allows.
std::unique_ptr<RawConn> NonReader(int port) {
  auto c = std::make_unique<RawConn>(RawConn::Unconnected{});
  int small = 1;
  setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c->connect(port);
  return c;
}

// Lets handlers wait until the test releases them.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class SlowClientsTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.reset(); }
  void start(Handler handler, ServerOptions options) {
    server_ = std::make_unique<Server>(std::move(handler), std::move(options));
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
  }
  int port() const { return server_->port(); }
  static ServerOptions WithHealth(ServerOptions o) {
    o.answer_on_loop = [](const Request& r, LoopAnswer& a) {
      if (r.path() != "/healthz") return false;
      a.content_type = "application/json";
      a.body = std::string(kHealth);
      return true;
    };
    return o;
  }
  std::unique_ptr<Server> server_;
};

// Clients of every slow kind, each kind outnumbering the pool's threads, and another client's
// normal request is still served: none of them holds a thread. (The slow clients' own address
// waits, by design, while its unread answers hold its share.)
TEST_F(SlowClientsTest, ThePoolOutnumberedBySlowClientsStillServes) {
  testing::TempDir dir;
  const std::string big_file = dir.file("big");
  {
    int fd = ::open(big_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), 1 << 20);
    ::close(fd);
  }
  ServerOptions options;
  options.handler_threads = 4;
  // Nothing here is cut for being slow: only the frame's design keeps the pool free.
  options.body_timeout = 1h;
  options.send_timeout = 1h;
  options.streams_body = [](std::string_view, std::string_view path) { return path == "/upload"; };
  start(
      [&](Request& r, ResponseWriter& w) {
        if (r.path() == "/upload") {
          (void)w.write(r.read_body([](std::string_view) { return ok(); }) ? "kept" : "failed");
        } else if (r.path() == "/big") {
          (void)w.write(std::string(8 << 20, 'b'));
        } else if (r.path() == "/file") {
          w.headers().set("Content-Length", std::to_string(8 << 20));
          int fd = ::open(big_file.c_str(), O_RDONLY | O_CLOEXEC);
          if (w.stream()) (void)w.write_file(fd, 0, 8 << 20);
          ::close(fd);
        } else {
          (void)w.write("body " + std::string(r.body().value_or("<error>")));
        }
      },
      WithHealth(options));

  constexpr int kEach = 12;
  std::vector<std::unique_ptr<RawConn>> slow;
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kEach; ++i) {
    // A body that came in part and comes no further.
    slow.push_back(std::make_unique<RawConn>(port()));
    slow.back()->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"u\"");
    // Answers never read: one held whole, one sent from a file.
    for (const char* target : {"/big", "/file"}) {
      slow.push_back(NonReader(port()));
      slow.back()->send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Health probes pipelined and never read.
    slow.push_back(NonReader(port()));
    slow.back()->send(pipelined);
    // An upload, read as it comes by a handler thread, that came in part and comes no further.
    slow.push_back(std::make_unique<RawConn>(port()));
    slow.back()->send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
    // Malformed heads.
    slow.push_back(std::make_unique<RawConn>(port()));
    slow.back()->send("GARBAGE\r\n\r\nGARBAGE\r\n\r\n");
  }
  RawConn normal(port(), "127.0.0.2");
  ASSERT_TRUE(normal.connected());
  normal.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  std::string answer = normal.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nbody ok")) << answer;
}

// The health route and the frame's refusals are answered while every handler thread is busy.
TEST_F(SlowClientsTest, HealthAndRefusalsNeedNoHandlerThread) {
  Gate gate;
  ServerOptions options;
  options.handler_threads = 1;
  std::atomic<int> refusals{0};
  options.on_refusal = [&](std::string_view ip) {
    EXPECT_EQ(ip, "127.0.0.1");
    return ++refusals <= 2;
  };
  start(
      [&](Request&, ResponseWriter& w) {
        gate.wait();
        (void)w.write("late");
      },
      WithHealth(options));
  RawConn busy(port());
  busy.send("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 1; }, 60s));

  RawConn health(port());
  health.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string both = health.read_until("\r\n\r\n{\"ok\":true}HTTP/1.1 200 OK\r\n");
  both = health.read_until("Content-Length: 11\r\n\r\n");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << both;
  EXPECT_NE(both.find("\r\n\r\n{\"ok\":true}HTTP/1.1 200 OK\r\n"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("Content-Length: 11\r\n\r\n")) << both;

  // Two refusals the client's allowance takes; the third is over it.
  struct Case {
    std::string sent;
    std::string status_line;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 429 Too Many Requests\r\n"},
  };
  for (const Case& c : cases) {
    RawConn conn(port());
    conn.send(c.sent);
    std::string answer = conn.read_all();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_TRUE(conn.ended());
  }
  EXPECT_EQ(refusals.load(), 3);
  gate.open();
  EXPECT_TRUE(busy.read_all().ends_with("\r\n\r\nlate"));
}

// An answer of which the client takes nothing for the send time-out is given up and its
// connection closed, however the handler made it; the producer of a stream learns of it.
TEST_F(SlowClientsTest, AStalledAnswerIsCut) {
  testing::TempDir dir;
  const std::string big_file = dir.file("big");
  {
    int fd = ::open(big_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
  }
  ServerOptions options;
  options.send_timeout = 500ms;
  std::atomic<int> failed_writes{0};
  std::mutex mu;
  std::vector<std::shared_ptr<StreamHandle>> handles;
  start(
      [&](Request& r, ResponseWriter& w) {
        const std::string piece(64 * 1024, 's');
        if (r.path() == "/held") {
          (void)w.write(std::string(32 << 20, 'h'));
        } else if (r.path() == "/streamed") {
          if (!w.stream()) return;
          for (int i = 0; i < 1024; ++i) {
            if (!w.write(piece)) {
              ++failed_writes;
              return;
            }
          }
        } else if (r.path() == "/file") {
          w.headers().set("Content-Length", std::to_string(64 << 20));
          int fd = ::open(big_file.c_str(), O_RDONLY | O_CLOEXEC);
          if (w.stream()) (void)w.write_file(fd, 0, 64 << 20);
          ::close(fd);
        } else if (r.path() == "/handed") {
          if (!w.stream()) return;
          std::shared_ptr<StreamHandle> h = w.hand_over();
          if (h == nullptr) return;
          // Small pieces, as an event stream writes: the queue never fills before the cut.
          for (int i = 0; i < 64; ++i) (void)h->write(piece);
          std::lock_guard lock(mu);
          handles.push_back(std::move(h));
        }
      },
      options);
  for (const char* target : {"/held", "/streamed", "/file", "/handed"}) {
    SCOPED_TRACE(target);
    auto c = NonReader(port());
    c->send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(WaitUntil([&] { return PeerEnded(*c); }, 60s, 10ms));
  }
  EXPECT_TRUE(WaitUntil([&] { return failed_writes.load() == 1; }, 60s));
  std::lock_guard lock(mu);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_TRUE(handles.front()->gone());
}

// A HEAD request of a handed-over stream gets the head and nothing more: its answer ends there,
// and the request after it is answered.
TEST_F(SlowClientsTest, HeadOfAStreamEndsWithTheHead) {
  std::mutex mu;
  std::vector<std::shared_ptr<StreamHandle>> handles;
  start(
      [&](Request& r, ResponseWriter& w) {
        if (r.path() != "/events") {
          (void)w.write("after");
          return;
        }
        w.headers().set("Content-Type", "text/event-stream");
        if (!w.write(": connected\n\n") || !w.flush()) return;
        std::shared_ptr<StreamHandle> h = w.hand_over();
        if (h == nullptr) return;
        (void)h->write("data: 1\n\n");
        std::lock_guard lock(mu);
        handles.push_back(std::move(h));
      },
      {});
  RawConn c(port());
  c.send("HEAD /events HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.read_until("after");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_EQ(got.find("connected"), std::string::npos) << got;
  EXPECT_EQ(got.find("data:"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nafter")) << got;
}

// An idle keep-alive connection is closed at the idle time-out, also when its first request came
// with the connection (a readiness left from then must not start the next head's time instead).
TEST_F(SlowClientsTest, IdleTimeOutHoldsAfterARequestThatCameWithTheConnection) {
  ServerOptions options;
  options.idle_timeout = 200ms;
  options.head_timeout = 1h;
  start([](Request&, ResponseWriter& w) { (void)w.write("served"); }, options);
  constexpr int kConns = 100;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(port()));
    conns.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : conns) {
    std::string got = c->read_all();
    EXPECT_TRUE(got.ends_with("served")) << got;
    EXPECT_TRUE(c->ended());
  }
}

// An absolute-form target names the host, whatever the Host field says.
TEST_F(SlowClientsTest, AnAbsoluteTargetNamesTheHost) {
  start([](Request& r,
           ResponseWriter& w) { (void)w.write(r.headers().get("Host") + " " + r.path()); },
        {});
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"http://team.example.com:7000/tasks?x=1", "team.example.com:7000 /tasks"},
      {"http://user@other.example.com/x", "other.example.com /x"},
      {"/tasks", "sent.example.com /tasks"},
  };
  for (const Case& c : cases) {
    RawConn conn(port());
    conn.send("GET " + c.target +
              " HTTP/1.1\r\nHost: sent.example.com\r\nConnection: close\r\n\r\n");
    std::string got = conn.read_all();
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.want)) << got;
  }
}

// Past the loops' budget (here the client's share, spent on an answer it does not read) new
// bodies wait; once the budget is free again, reading goes on and the request is served.
TEST_F(SlowClientsTest, BodiesWaitForTheBudget) {
  ServerOptions options;
  options.loop_budget_bytes = 1 << 20;  // an eighth of it (128 KiB) for one address
  start(
      [&](Request& r, ResponseWriter& w) {
        if (r.path() == "/big") {
          (void)w.write(std::string(16 << 20, 'b'));
          return;
        }
        Result<std::string_view> body = r.body();
        (void)w.write(std::to_string(body ? body->size() : 0));
      },
      options);
  auto hog = NonReader(port());
  hog->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  RawConn post(port());
  const std::string body(100 * 1024, 'p');
  post.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n");
  std::thread sender([&] { post.send(body); });
  hog.reset();
  std::string got = post.read_all();
  sender.join();
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::to_string(body.size()))) << got.substr(0, 80);
}

}  // namespace
}  // namespace ludra::net
