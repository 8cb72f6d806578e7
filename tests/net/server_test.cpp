#include "net/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "net/http_client.h"
#include "net/raw_conn.h"
#include "support/proc_status.h"
#include "support/wait.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using ludra::testing::ThreadCount;
using ludra::testing::WaitUntil;

size_t Occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler handler, ServerOptions options = {}) {
    global_init();
    server_ = std::make_unique<Server>(std::move(handler), options);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
  }
  int port() const { return server_->port(); }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
  }
  ClientRequest request(std::string method, std::string_view target, std::string body = "") {
    ClientRequest req;
    req.method = std::move(method);
    req.url = url(target);
    req.body = std::move(body);
    return req;
  }
  // Sends a whole request on a fresh connection and reads the answer up to the close.
  std::string exchange(std::string_view raw) {
    RawConn c(port());
    c.send(raw);
    return c.read_all();
  }

  std::unique_ptr<Server> server_;
  HttpClient client_{30s};
};

TEST_F(ServerTest, RequestShowsWhatWasSent) {
  struct Seen {
    std::string method, target, path, raw_query, b, bad, sid, ip, body;
    std::vector<std::string> multi;
  } seen;
  start([&](Request& r, ResponseWriter& w) {
    seen = {r.method(),
            r.target(),
            r.path(),
            r.raw_query(),
            r.query("b"),
            r.query("bad"),
            r.cookie("sid").value_or("<none>"),
            r.remote_ip(),
            std::string(r.body().value_or("<error>")),
            r.headers().values("x-multi")};
    (void)w.write("ok");
  });
  ClientRequest req = request("POST", "/a%2Fb/c?b=x+y&bad=%zz&b=2", "payload");
  req.headers.add("X-Multi", "1");
  req.headers.add("X-Multi", "2");
  req.headers.add("Cookie", "other=1; sid=\"abc\"");
  Result<ClientResponse> resp = client_.send(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%2Fb/c?b=x+y&bad=%zz&b=2");
  EXPECT_EQ(seen.path, "/a%2Fb/c");
  EXPECT_EQ(seen.raw_query, "b=x+y&bad=%zz&b=2");
  EXPECT_EQ(seen.b, "x y");
  EXPECT_EQ(seen.bad, "");
  EXPECT_EQ(seen.sid, "abc");
  EXPECT_EQ(seen.ip, "127.0.0.1");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.multi, (std::vector<std::string>{"1", "2"}));
}

TEST_F(ServerTest, KeepsConnectionsAlive) {
  start([](Request& r, ResponseWriter& w) { (void)w.write(std::to_string(r.remote_port())); });
  Result<ClientResponse> first = client_.send(request("GET", "/"));
  Result<ClientResponse> second = client_.send(request("GET", "/"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body);
}

TEST_F(ServerTest, ReadsChunkedBodies) {
  start([](Request& r, ResponseWriter& w) {
    Result<std::string_view> body = r.body();
    (void)w.write(body ? std::string(*body) : "error: " + body.error().message);
  });
  const std::string text(300000, 'c');
  size_t sent = 0;
  ClientRequest req = request("PUT", "/");
  req.body_source = [&](char* buf, size_t max) -> Result<size_t> {
    size_t n = std::min<size_t>({max, 7000, text.size() - sent});
    std::copy_n(text.data() + sent, n, buf);
    sent += n;
    return n;
  };
  Result<ClientResponse> resp = client_.send(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, text);
}

TEST_F(ServerTest, AnswersExpectContinueWhenTheBodyIsRead) {
  ServerOptions options;
  options.streams_body = [](std::string_view, std::string_view path) { return path == "/skip"; };
  start(
      [](Request& r, ResponseWriter& w) {
        if (r.path() == "/read") (void)w.write(std::string(r.body().value_or("<error>")));
      },
      options);
  RawConn c(port());
  c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  std::string answer = c.read_until("hello");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;

  // A handler of a streamed body that never reads it gets no 100 Continue, and the connection
  // closes after it.
  std::string refused = exchange(
      "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 200 OK\r\n")) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
}

// A route that streams its body and leaves it unread.
TEST_F(ServerTest, UnreadBodyClosesTheConnection) {
  ServerOptions options;
  options.streams_body = [](std::string_view, std::string_view) { return true; };
  start([](Request&, ResponseWriter& w) { (void)w.write("ignored"); }, options);
  Result<ClientResponse> resp = client_.send(request("POST", "/", std::string(100000, 'x')));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->headers.get("Connection"), "close");
  EXPECT_EQ(resp->body, "ignored");
}

TEST_F(ServerTest, CapsHeaderBlock) {
  start([](Request&, ResponseWriter& w) { (void)w.write("fine"); });
  std::string fields;
  for (int i = 0; i < 8; ++i)
    fields += "X-" + std::to_string(i) + ": " + std::string(7000, 'a') + "\r\n";
  std::string fits =
      exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n");
  EXPECT_TRUE(fits.starts_with("HTTP/1.1 200 ")) << fits.substr(0, 40);
  for (size_t size : {size_t{70000}, size_t{100000}, size_t{2 << 20}}) {
    std::string huge =
        exchange("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n");
    EXPECT_TRUE(huge.starts_with("HTTP/1.1 431 ")) << size << ": " << huge.substr(0, 40);
  }
}

TEST_F(ServerTest, CapsBufferedBodiesButNotStreamedOnes) {
  ServerOptions options;
  options.max_body_bytes = 1 << 20;
  options.streams_body = [](std::string_view, std::string_view path) { return path != "/whole"; };
  std::atomic<int> status_after_refusal{0};
  std::atomic<int> served{0};
  start(
      [&](Request& r, ResponseWriter& w) {
        ++served;
        if (r.path() == "/buffered") {
          Result<std::string_view> body = r.body();
          w.set_status(body ? 200 : 400);
          (void)w.write(body ? "whole" : body.error().message);
          // Layers that look at the answer afterwards (the audit) learn what the client gets.
          status_after_refusal = w.status();
          return;
        }
        size_t total = 0;
        Status st = r.read_body([&](std::string_view piece) {
          total += piece.size();
          return ok();
        });
        (void)w.write(st ? std::to_string(total) : st.error().message);
      },
      options);
  const std::string big((2 << 20) + 1, 'b');
  Result<ClientResponse> buffered = client_.send(request("POST", "/buffered", big));
  ASSERT_TRUE(buffered) << buffered.error();
  EXPECT_EQ(buffered->status, 413);
  EXPECT_EQ(buffered->body, "request body too large\n");
  EXPECT_EQ(status_after_refusal.load(), 413);

  Result<ClientResponse> streamed = client_.send(request("POST", "/streamed", big));
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->body, std::to_string(big.size()));

  // A route that takes its body whole has it refused before any handler runs.
  served = 0;
  Result<ClientResponse> whole = client_.send(request("POST", "/whole", big));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 413);
  EXPECT_EQ(whole->body, "request body too large\n");
  EXPECT_EQ(served.load(), 0);
}

TEST_F(ServerTest, StreamingSendsEachWriteAtOnce) {
  std::promise<void> received;
  std::shared_future<void> released = received.get_future().share();
  start([&](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    ASSERT_TRUE(w.stream());
    ASSERT_TRUE(w.write("first;"));
    // Only a client that already holds the first piece releases the second.
    bool in_time = released.wait_for(60s) == std::future_status::ready;
    (void)w.write(in_time ? "second" : "never released");
  });
  ClientRequest req = request("GET", "/events");
  std::string seen;
  req.body_sink = [&](const ClientResponse& head, std::string_view chunk) -> Status {
    EXPECT_EQ(head.headers.get("Content-Type"), "text/event-stream");
    if (seen.empty()) received.set_value();
    seen += chunk;
    return ok();
  };
  Result<ClientResponse> resp = client_.send(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(seen, "first;second");
}

TEST_F(ServerTest, NoticesAClientThatLeft) {
  std::promise<bool> noticed;
  start([&](Request&, ResponseWriter& w) {
    (void)w.stream();
    (void)w.write("x");
    noticed.set_value(WaitUntil([&] { return w.client_gone(); }, 60s, 10ms));
  });
  RawConn c(port());
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  c.read_until("1\r\nx\r\n");
  c.close();
  EXPECT_TRUE(noticed.get_future().get());
}

// A handler that calls out takes the request's cancellation: it stops when the client leaves
// mid-request, and never for a client that waits for its answer, pipelined requests included.
TEST_F(ServerTest, RequestCancellationStopsWhenTheClientLeaves) {
  std::promise<bool> stopped;
  std::atomic<int> calls{0};
  start([&](Request& r, ResponseWriter& w) {
    std::stop_token stop = r.stop_token();
    if (r.path() == "/stay") {
      std::this_thread::sleep_for(200ms);  // long enough for a wrongly fired watch to show
      (void)w.write(stop.stop_requested() ? "stopped" : "running");
      return;
    }
    ++calls;
    stopped.set_value(WaitUntil([&] { return stop.stop_requested(); }, 60s, 10ms));
  });
  {
    RawConn c(port());
    c.send(
        "GET /stay HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /stay HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = c.read_all();
    EXPECT_EQ(Occurrences(got, "running"), 2u) << got;
    EXPECT_EQ(Occurrences(got, "stopped"), 0u) << got;
  }
  RawConn c(port());
  c.send("POST /merge HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(WaitUntil([&] { return calls.load() > 0; }, 60s));
  c.close();
  EXPECT_TRUE(stopped.get_future().get());
}

// A connection stays watched from one request to the next: a later request learns of its
// client leaving as the first would, and an earlier request's end never stops the next one.
TEST_F(ServerTest, RequestCancellationFollowsEachRequestOfAConnection) {
  std::promise<bool> stopped;
  std::atomic<int> calls{0};
  int quick = 0;
  start([&](Request& r, ResponseWriter& w) {
    std::stop_token stop = r.stop_token();
    if (r.path() == "/quick") {
      (void)w.write((stop.stop_requested() ? "stopped-" : "running-") + std::to_string(quick++));
      return;
    }
    ++calls;
    stopped.set_value(WaitUntil([&] { return stop.stop_requested(); }, 60s, 10ms));
  });
  RawConn c(port());
  for (int i = 0; i < 3; ++i) {
    c.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.read_until("-" + std::to_string(i));
    ASSERT_NE(got.find("running-" + std::to_string(i)), std::string::npos) << got;
  }
  c.send("POST /merge HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(WaitUntil([&] { return calls.load() > 0; }, 60s));
  c.close();
  EXPECT_TRUE(stopped.get_future().get());
}

// A handler that ends its stream has the whole answer at the client while it still works on.
TEST_F(ServerTest, AnEndedStreamReachesTheClientWholeBeforeTheHandlerReturns) {
  // Shared with the handlers, which may outlive this body until the server stops.
  struct Shared {
    std::promise<void> read;
    std::shared_future<void> was_read = read.get_future().share();
    std::promise<bool> write_after_end_failed;
    std::atomic<int> served{0};
  };
  auto shared = std::make_shared<Shared>();
  auto& read = shared->read;
  std::future<bool> write_after_end_failed = shared->write_after_end_failed.get_future();
  start([shared](Request&, ResponseWriter& w) {
    ASSERT_TRUE(w.stream());
    ASSERT_TRUE(w.write("hello-" + std::to_string(shared->served++)));
    w.end();
    if (shared->served == 1) shared->write_after_end_failed.set_value(!w.write("more"));
    // Bookkeeping after the answer: the client must not need it to finish.
    (void)shared->was_read.wait_for(60s);
  });
  RawConn c(port());
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.read_until("0\r\n\r\n");
  read.set_value();
  EXPECT_NE(got.find("\r\n\r\n7\r\nhello-0\r\n0\r\n\r\n"), std::string::npos) << got;
  EXPECT_TRUE(write_after_end_failed.get());
  // The connection goes on with the next request; the first answer ended once.
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  got = c.read_until("hello-1\r\n0\r\n\r\n");
  EXPECT_EQ(Occurrences(got, "0\r\n\r\n"), 2u) << got;
}

TEST_F(ServerTest, FramesAnswers) {
  struct Case {
    std::string name;
    std::string method;
    Handler handler;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string ending;
  };
  auto hello = [](Request&, ResponseWriter& w) { (void)w.write("hello"); };
  auto pieces = [](Request&, ResponseWriter& w) {
    (void)w.stream();
    (void)w.write("hel");
    (void)w.write("lo");
  };
  const Case cases[] = {
      {"buffered",
       "GET",
       hello,
       {"Content-Length: 5\r\n", "Content-Type: text/plain; charset=utf-8\r\n", "Date: "},
       {"Transfer-Encoding"},
       "\r\n\r\nhello"},
      {"buffered HEAD",
       "HEAD",
       hello,
       {"Content-Length: 5\r\n", "Content-Type: text/plain"},
       {"hello"},
       "\r\n\r\n"},
      {"streamed",
       "GET",
       pieces,
       {"Transfer-Encoding: chunked\r\n", "Content-Type: text/plain"},
       {"Content-Length"},
       "\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
      {"streamed HEAD",
       "HEAD",
       pieces,
       {"Content-Type: text/plain"},
       {"Transfer-Encoding", "hel"},
       "\r\n\r\n"},
      {"streamed with length",
       "GET",
       [](Request&, ResponseWriter& w) {
         w.headers().set("Content-Length", "5");
         (void)w.stream();
         (void)w.write("hel");
         (void)w.write("lo");
       },
       {"Content-Length: 5\r\n"},
       {"Transfer-Encoding"},
       "\r\n\r\nhello"},
      {"empty",
       "GET",
       [](Request&, ResponseWriter&) {},
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 0"},
       {"Content-Type"},
       "\r\n\r\n"},
      {"no content",
       "GET",
       [](Request&, ResponseWriter& w) {
         w.set_status(204);
         (void)w.write("dropped");
       },
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "Content-Type", "dropped"},
       "\r\n\r\n"},
      {"header injection",
       "GET",
       [](Request&, ResponseWriter& w) {
         w.headers().set("X-File-Name", "a\r\nSet-Cookie: evil=1");
         w.headers().set("Content-Type", "application/json");
         (void)w.write("{}");
       },
       {"X-File-Name: a  Set-Cookie: evil=1\r\n", "Content-Type: application/json\r\n"},
       {"\nSet-Cookie"},
       "\r\n\r\n{}"},
  };
  size_t current = 0;
  start([&](Request& r, ResponseWriter& w) { cases[current].handler(r, w); });
  for (; current < std::size(cases); ++current) {
    const Case& c = cases[current];
    SCOPED_TRACE(c.name);
    std::string answer = exchange(c.method + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    for (const std::string& s : c.present) EXPECT_NE(answer.find(s), std::string::npos) << s;
    for (const std::string& s : c.absent) EXPECT_EQ(answer.find(s), std::string::npos) << s;
    EXPECT_TRUE(answer.ends_with(c.ending)) << answer;
  }
}

TEST_F(ServerTest, RefusesMalformedRequests) {
  start([](Request& r, ResponseWriter& w) {
    (void)r.body();
    (void)w.write("served");
  });
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/7.0\r\nHost: x\r\n\r\n",
      "GET /\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
  };
  for (const std::string& raw : cases) {
    std::string answer = exchange(raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw << "\n->\n" << answer;
    EXPECT_EQ(answer.find("served"), std::string::npos) << raw;
  }
  // The server still serves after all that.
  Result<ClientResponse> resp = client_.send(request("GET", "/"));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "served");
}

TEST_F(ServerTest, HandlerExceptionAnswers500) {
  std::vector<std::string> lines;
  log::set_output_for_test([&](std::string_view line) { lines.emplace_back(line); });
  start([](Request& r, ResponseWriter& w) {
    if (r.path() == "/boom") {
      (void)w.write("partial");
      throw std::runtime_error("boom");
    }
    (void)w.write("fine");
  });
  Result<ClientResponse> resp = client_.send(request("GET", "/boom"));
  Result<ClientResponse> after = client_.send(request("GET", "/"));
  log::set_output_for_test(nullptr);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "internal error\n");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, "fine");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("boom"), std::string::npos) << lines[0];
}

TEST_F(ServerTest, AFailureAfterTheHeadCutsTheAnswerShort) {
  std::vector<std::string> lines;
  log::set_output_for_test([&](std::string_view line) { lines.emplace_back(line); });
  start([](Request& r, ResponseWriter& w) {
    if (r.path() == "/fine") return (void)w.write("fine");
    if (r.path() == "/sized") w.headers().set("Content-Length", "100");
    (void)w.stream();
    (void)w.write("[1,2,");
    if (r.path() == "/throw") throw std::runtime_error("boom");
    w.abort();
    (void)w.write("3]");
  });
  // Whatever frames the body, the client must not take the part for the whole answer.
  for (std::string_view path : {"/chunked", "/sized", "/throw"}) {
    Result<ClientResponse> resp = client_.send(request("GET", path));
    EXPECT_FALSE(resp) << path << " answered " << (resp ? resp->body : "");
    Result<ClientResponse> after = client_.send(request("GET", "/fine"));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->body, "fine");
  }
  // An HTTP/1.0 body ends with the connection: only a reset tells the cut.
  RawConn c(port());
  c.send("GET /chunked HTTP/1.0\r\n\r\n");
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(got.find("3]"), std::string::npos) << got;
  log::set_output_for_test(nullptr);
}

TEST_F(ServerTest, ServesManyConnectionsAtOnce) {
  start([](Request& r, ResponseWriter& w) { (void)w.write(r.query("n")); });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(t * 100 + i);
        Result<ClientResponse> resp = client_.send(request("GET", "/?n=" + n));
        if (!resp || resp->body != n) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerTest, LongStreamDoesNotHoldUpOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](Request& r, ResponseWriter& w) {
    if (r.path() != "/stream") {
      (void)w.write("quick");
      return;
    }
    (void)w.stream();
    (void)w.write("tick");
    released.wait();
  });
  std::promise<void> streaming;
  ClientRequest req = request("GET", "/stream");
  req.body_sink = [&, first = true](const ClientResponse&, std::string_view) mutable -> Status {
    if (std::exchange(first, false)) streaming.set_value();
    return ok();
  };
  auto stream = std::async(std::launch::async, [&] { return client_.send(req); });
  streaming.get_future().wait();
  for (int i = 0; i < 10; ++i) {
    Result<ClientResponse> resp = client_.send(request("GET", "/other"));
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->body, "quick");
  }
  release.set_value();
  EXPECT_TRUE(stream.get());
}

TEST_F(ServerTest, ListensAndStops) {
  start([](Request&, ResponseWriter& w) { (void)w.write("up"); });
  Server other([](Request&, ResponseWriter&) {});
  Status taken = other.listen("127.0.0.1:" + std::to_string(port()));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message.find("address already in use"), std::string::npos)
      << taken.error();

  // Every address: both IPv4 and, where the host has it, IPv6 reach it.
  Server any([](Request&, ResponseWriter& w) { (void)w.write("any"); });
  ASSERT_TRUE(any.listen(":0"));
  RawConn v4(any.port(), AF_INET);
  ASSERT_TRUE(v4.connected());
  v4.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(v4.read_all().ends_with("any"));
  RawConn v6(any.port(), AF_INET6);
  if (v6.connected()) {
    v6.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(v6.read_all().ends_with("any"));
  }

  // An idle keep-alive connection does not keep stop() waiting.
  RawConn idle(port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.read_until("up");
  server_->stop();
  EXPECT_TRUE(server_->wait());
  EXPECT_FALSE(client_.send(request("GET", "/")));
}

TEST_F(ServerTest, RefusesPortsOutOfRange) {
  for (std::string port : {"65536", "70000", "99999999999999999999"}) {
    for (std::string host : {"", "127.0.0.1", "[::1]"}) {
      std::string address = host + ":" + port;
      Server s([](Request&, ResponseWriter&) {});
      Status st = s.listen(address);
      ASSERT_FALSE(st) << address << " listens on " << s.port();
      EXPECT_EQ(st.error().message,
                "listen tcp " + address + ": port " + port + " is out of range (0 to 65535)");
    }
  }
  // The top of the range is a port like any other (unless something else holds it).
  Server top([](Request&, ResponseWriter&) {});
  if (Status st = top.listen("127.0.0.1:65535"); st) {
    EXPECT_EQ(top.port(), 65535);
  } else {
    EXPECT_EQ(st.error().message.find("range"), std::string::npos) << st.error();
  }
}

TEST_F(ServerTest, RefusesTransferCodingsAndHostsItCannotServe) {
  std::atomic<int> served{0};
  start([&](Request& r, ResponseWriter& w) {
    ++served;
    (void)w.write(r.body().value_or("<error>"));
  });
  struct Case {
    std::string raw;
    std::string status_line;
  };
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hello,
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunked_hello,
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunked_hello,
       "HTTP/1.1 501 Not Implemented\r\n"},
      // HTTP/1.0 has no transfer codings: the framing is faulty.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hello,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
       "keep-alive\r\n\r\n" +
           chunked_hello,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    RawConn conn(port());
    conn.send(c.raw);
    std::string answer = conn.read_all();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.raw << "\n->\n" << answer;
    EXPECT_TRUE(conn.ended()) << c.raw;
  }
  EXPECT_EQ(served.load(), 0);

  // What the frame does serve: chunked in any letter case, and HTTP/1.0 without a Host.
  std::string chunked = exchange(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" +
      chunked_hello);
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 OK\r\n")) << chunked;
  EXPECT_TRUE(chunked.ends_with("\r\n\r\nhello")) << chunked;
  std::string old = exchange("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.1 200 OK\r\n")) << old;
}

TEST_F(ServerTest, StreamsKeepTheirConnectionKeepAlive) {
  start([](Request& r, ResponseWriter& w) {
    w.headers().set("Connection", "keep-alive");
    if (r.path() == "/stream") (void)w.stream();
    (void)w.write("x");
  });
  struct Case {
    std::string raw;
    std::string end;         // the answer is whole once this arrived
    std::string connection;  // the Connection field's line, "" for none
  };
  const Case cases[] = {
      {"GET /stream HTTP/1.1\r\nHost: h\r\n\r\n", "0\r\n\r\n", "Connection: keep-alive\r\n"},
      {"GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "0\r\n\r\n",
       "Connection: close\r\n"},
      {"GET /stream HTTP/1.0\r\n\r\n", "\r\n\r\nx", "Connection: close\r\n"},
      // Answers sent whole keep the frame's own framing: no field at all while the connection
      // stays.
      {"GET /held HTTP/1.1\r\nHost: h\r\n\r\n", "\r\n\r\nx", ""},
  };
  for (const Case& c : cases) {
    RawConn conn(port());
    conn.send(c.raw);
    std::string answer = conn.read_until(c.end);
    std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    size_t at = head.find("\r\nConnection: ");
    std::string field =
        at == std::string::npos ? "" : head.substr(at + 2, head.find("\r\n", at + 2) - at);
    EXPECT_EQ(field, c.connection) << c.raw << "\n->\n" << answer;
    EXPECT_EQ(Occurrences(head, "Connection:"), c.connection.empty() ? 0u : 1u) << answer;
  }
}

// A connection that sends no request, or dribbles its head, or idles after an answer is closed
// without an answer of its own.
TEST_F(ServerTest, ClosesSilentTricklingAndIdleConnections) {
  std::atomic<int> served{0};
  ServerOptions options;
  options.head_timeout = 200ms;
  options.idle_timeout = 200ms;
  start(
      [&](Request&, ResponseWriter& w) {
        ++served;
        (void)w.write("served");
      },
      options);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string sent;  // at once, after connecting
    bool trickle;      // then a header line every 50 ms
    int answers;
  };
  const Case cases[] = {
      {"nothing sent", "", false, 0},
      {"head trickled", "GET / HTTP/1.1\r\nHost: x\r\n", true, 0},
      {"idle after an answer", request, false, 1},
      {"next head trickled", request + "GET / HTTP/1.1\r\n", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served = 0;
    RawConn conn(port());
    conn.send(c.sent);
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      while (c.trickle && !done) {
        conn.send("X-Slow: 1\r\n");
        std::this_thread::sleep_for(50ms);
      }
    });
    std::string answer = conn.read_all();
    done = true;
    trickler.join();
    EXPECT_TRUE(conn.ended()) << answer;
    EXPECT_EQ(served.load(), c.answers);
    EXPECT_EQ(Occurrences(answer, "HTTP/1.1 "), static_cast<size_t>(c.answers)) << answer;
  }
}

// The two time-outs cover only waiting for a request head: a handler that takes long, a stream
// and a slow body run as long as they need.
TEST_F(ServerTest, TimeOutsNeverCutHandlersStreamsOrBodies) {
  ServerOptions options;
  options.head_timeout = 300ms;
  options.idle_timeout = 300ms;
  start(
      [](Request& r, ResponseWriter& w) {
        if (r.path() == "/slow") {
          std::this_thread::sleep_for(1s);
          (void)w.write("slow done");
        } else if (r.path() == "/stream") {
          (void)w.stream();
          for (std::string piece : {"a", "b", "c"}) {
            (void)w.write(piece);
            std::this_thread::sleep_for(500ms);
          }
        } else {
          (void)w.write(r.body().value_or("<error>"));
        }
      },
      options);
  std::string slow = exchange("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(slow.ends_with("\r\n\r\nslow done")) << slow;
  std::string stream = exchange("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(stream.ends_with("1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n")) << stream;

  RawConn upload(port());
  upload.send(
      "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabc");
  std::this_thread::sleep_for(1s);
  upload.send("def");
  std::string uploaded = upload.read_all();
  EXPECT_TRUE(uploaded.ends_with("\r\n\r\nabcdef")) << uploaded;
}

// A body that stops arriving, or trickles in below the floor, is cut with 408 and its connection
// closed, whether the frame reads it or the handler streams it; a slow body above the floor goes
// on past the time-out; the server goes on serving either way.
TEST_F(ServerTest, CutsABodyThatStopsOrTricklesButNotASlowOne) {
  ServerOptions options;
  // Each window of 2 s must bring 8 bytes: the trickle brings about 4, the slow body about 40.
  options.body_timeout = 2s;
  options.body_floor_bytes = 8;
  options.body_min_rate = 0;  // the floor alone, here
  options.body_whole_rate = 0;
  options.streams_body = [](std::string_view, std::string_view path) { return path == "/stream"; };
  std::atomic<int> served{0};
  std::atomic<int> read_failures{0};
  start(
      [&](Request& r, ResponseWriter& w) {
        ++served;
        Result<std::string_view> body = r.body();
        if (!body) ++read_failures;
        (void)w.write(body ? std::string(*body) : "<error>");
      },
      options);

  struct Case {
    std::string name;
    std::string first;  // sent with the head
    std::string rest;   // then `each` bytes at a time, a pause between pieces
    size_t each;
    std::chrono::milliseconds pause;  // 0: the rest is never sent
    bool cut;
  };
  const std::string slow_body(48, 's');
  const Case cases[] = {
      {"stalled", "{\"user\":\"ab\"", "", 0, 0ms, true},
      {"trickled", "{", std::string(987, 't'), 1, 500ms, true},
      {"slow", "", slow_body, 4, 200ms, false},
  };
  for (const std::string route : {"/whole", "/stream"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route + " " + c.name);
      served = 0;
      read_failures = 0;
      size_t length = c.first.size() + (c.name == "stalled" ? 988 : c.rest.size());
      RawConn conn(port());
      conn.send("POST " + route + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(length) + "\r\nConnection: close\r\n\r\n" + c.first);
      std::atomic<bool> done{false};
      std::thread sender([&] {
        for (size_t at = 0; c.pause.count() > 0 && at < c.rest.size() && !done; at += c.each) {
          std::this_thread::sleep_for(c.pause);
          conn.send(c.rest.substr(at, c.each));
        }
      });
      std::string answer = conn.read_all();
      done = true;
      sender.join();
      EXPECT_TRUE(conn.ended()) << answer;
      if (c.cut) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nrequest timeout\n")) << answer;
        // A body read whole never reaches a handler; a streamed one fails its reader.
        EXPECT_EQ(served.load(), route == "/stream" ? 1 : 0);
        EXPECT_EQ(read_failures.load(), route == "/stream" ? 1 : 0);
      } else {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + slow_body)) << answer;
      }
    }
  }

  Result<ClientResponse> after = client_.send(request("POST", "/", "still serving"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, "still serving");
}

// Connections that wait (for a first request, or for the next one after an answer) hold no
// thread: hundreds of them add only the few the frame starts once.
TEST_F(ServerTest, WaitingConnectionsHoldNoThread) {
  start([](Request&, ResponseWriter& w) { (void)w.write("served"); });
  const int before = ThreadCount();
  constexpr int kEach = 150;
  std::vector<std::unique_ptr<RawConn>> silent, answered;
  for (int i = 0; i < kEach; ++i) {
    silent.push_back(std::make_unique<RawConn>(port()));
    answered.push_back(std::make_unique<RawConn>(port()));
    answered.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answered.back()->read_until("served").ends_with("served"));
  }
  const int during = ThreadCount();
  EXPECT_LT(during - before, kEach / 4) << before << " threads before, " << during << " during";
  // They are still served.
  answered.front()->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Occurrences(answered.front()->read_all(), "served"), 2u);
  silent.back()->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(silent.back()->read_all().ends_with("served"));
}

// A stream handed over goes on after its handler has returned, written from any thread; its
// end lets the connection serve the next request, and a client that leaves shows as gone.
TEST_F(ServerTest, HandedOverStreamGoesOnWithoutItsHandler) {
  std::mutex mu;
  std::vector<std::shared_ptr<StreamHandle>> handles;
  start([&](Request& r, ResponseWriter& w) {
    if (r.path() != "/stream") {
      (void)w.write("next");
      return;
    }
    w.headers().set("Content-Type", "text/event-stream");
    (void)w.write("first;");
    ASSERT_TRUE(w.flush());
    std::shared_ptr<StreamHandle> handle = w.hand_over();
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(w.write("through the writer"));
    std::lock_guard lock(mu);
    handles.push_back(std::move(handle));
  });
  auto handle = [&](size_t i) {
    std::lock_guard lock(mu);
    return handles.size() > i ? handles[i] : nullptr;
  };

  RawConn c(port());
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  c.read_until("first;\r\n");
  ASSERT_TRUE(WaitUntil([&] { return handle(0) != nullptr; }, 60s));
  std::thread writer([h = handle(0)] {
    ASSERT_TRUE(h->write("second;"));
    ASSERT_TRUE(h->write("third"));
    h->end();
    EXPECT_FALSE(h->write("after the end"));
  });
  writer.join();
  std::string got = c.read_until("0\r\n\r\n");
  EXPECT_NE(got.find("\r\n6\r\nfirst;\r\n7\r\nsecond;\r\n5\r\nthird\r\n0\r\n\r\n"),
            std::string::npos)
      << got;
  c.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.read_until("next").ends_with("\r\n\r\nnext")) << got;

  RawConn leaving(port());
  leaving.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  leaving.read_until("first;\r\n");
  ASSERT_TRUE(WaitUntil([&] { return handle(1) != nullptr; }, 60s));
  EXPECT_FALSE(handle(1)->gone());
  leaving.close();
  EXPECT_TRUE(WaitUntil([&] { return handle(1)->gone(); }, 60s, 10ms));
  EXPECT_FALSE(handle(1)->write("to nobody"));
}

// An answer deferred before its head went out is given later, from another thread, streamed or
// whole: the handler has returned meanwhile, a request sent behind it waits its turn, an answer
// given up midway ends without its last chunk, one never given closes the connection, and a
// client that leaves first shows as gone.
TEST_F(ServerTest, DeferredAnswerIsGivenLaterFromAnotherThread) {
  std::mutex mu;
  std::vector<std::shared_ptr<DeferredAnswer>> deferred;
  start([&](Request& r, ResponseWriter& w) {
    if (r.path() == "/next") {
      (void)w.write("next");
      return;
    }
    ASSERT_TRUE(r.body());
    std::shared_ptr<DeferredAnswer> d = w.defer();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(w.defer(), nullptr);
    EXPECT_FALSE(w.write("through the writer"));
    std::lock_guard lock(mu);
    deferred.push_back(std::move(d));
  });
  auto taken = [&](size_t i) {
    std::shared_ptr<DeferredAnswer> d;
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          if (deferred.size() <= i) return false;
          d = std::move(deferred[i]);
          return true;
        },
        60s));
    return d;
  };
  struct Case {
    std::string name;
    std::function<void(std::shared_ptr<DeferredAnswer>)> give;
    std::vector<std::string> want;  // in the answer, in this order
    bool next_served;
    std::string absent = "";  // never in the answer
  };
  const std::vector<Case> cases = {
      {"streamed",
       [](std::shared_ptr<DeferredAnswer> d) {
         Headers h;
         h.set("X-Relayed", "yes");
         std::shared_ptr<StreamHandle> s = d->stream(201, h);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(d->stream(200, h), nullptr);
         ASSERT_TRUE(s->write("one"));
         ASSERT_TRUE(s->write("two"));
         s->end();
       },
       {"HTTP/1.1 201 Created\r\n", "X-Relayed: yes\r\n", "Transfer-Encoding: chunked\r\n",
        "\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n", "next"},
       true},
      {"whole",
       [](std::shared_ptr<DeferredAnswer> d) {
         Headers h;
         h.set("Content-Type", "text/plain; charset=utf-8");
         d->answer(502, h, "upstream: refused\n");
       },
       {"HTTP/1.1 502 Bad Gateway\r\n", "Content-Length: 18\r\n", "\r\n\r\nupstream: refused\n",
        "next"},
       true},
      {"given up midway",
       [](std::shared_ptr<DeferredAnswer> d) {
         std::shared_ptr<StreamHandle> s = d->stream(200, {});
         ASSERT_NE(s, nullptr);
         ASSERT_TRUE(s->write("part"));
         s->abort();
         EXPECT_FALSE(s->write("more"));
       },
       {"HTTP/1.1 200 OK\r\n"},
       false,
       "0\r\n\r\n"},
      {"never given", [](std::shared_ptr<DeferredAnswer>) {}, {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    conn.send(
        "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
        "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::thread giver([&, d = taken(i)]() mutable { c.give(std::move(d)); });
    giver.join();
    std::string got = conn.read_all();
    size_t at = 0;
    for (const std::string& part : c.want) {
      at = got.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in " << got;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
    }
    EXPECT_EQ(got.ends_with("next"), c.next_served) << got;
  }

  RawConn leaving(port());
  leaving.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::shared_ptr<DeferredAnswer> d = taken(cases.size());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->gone());
  leaving.close();
  EXPECT_TRUE(WaitUntil([&] { return d->gone(); }, 60s, 10ms));
  EXPECT_EQ(d->stream(200, {}), nullptr);
}

// A client that asks again the moment a deferred answer is whole has its next request served,
// however the answer's end and that request meet on the loop: none is ever dropped.
TEST_F(ServerTest, ARequestRightAfterADeferredAnswerIsServed) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<DeferredAnswer>> deferred;
  bool stop = false;
  std::thread giver([&] {
    for (;;) {
      std::shared_ptr<DeferredAnswer> d;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !deferred.empty(); });
        if (deferred.empty()) return;
        d = std::move(deferred.front());
        deferred.pop_front();
      }
      Headers h;
      h.set("Content-Type", "application/json");
      d->answer(200, h, "{}");
    }
  });
  start([&](Request& r, ResponseWriter& w) {
    if (r.path() == "/plain") {
      (void)w.write("{}");
      return;
    }
    std::shared_ptr<DeferredAnswer> d = w.defer(/*whole=*/true);
    ASSERT_NE(d, nullptr);
    std::lock_guard lock(mu);
    deferred.push_back(std::move(d));
    cv.notify_one();
  });
  constexpr int kCalls = 600;
  RawConn conn(port());
  std::string got;
  size_t answers = 0;
  for (int i = 0; i < kCalls && !conn.ended(); ++i) {
    // Deferred and plain answers take turns, each asked for the moment the last is in.
    conn.send(std::string("POST ") + (i % 2 == 0 ? "/deferred" : "/plain") +
              " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    got = conn.read_until_count("\r\n\r\n{}", static_cast<size_t>(i + 1));
    answers = Occurrences(got, "\r\n\r\n{}");
    if (answers != static_cast<size_t>(i + 1)) break;
  }
  EXPECT_EQ(answers, static_cast<size_t>(kCalls));
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_one();
  giver.join();
}

// An HTTP/1.0 request's answer is deferred whole or as a stream; the stream has no chunks, so
// the connection's end ends it, and a stream given up midway ends with a reset instead.
TEST_F(ServerTest, AnHttp10AnswerIsDeferredWholeOrAsAStreamTheCloseEnds) {
  std::mutex mu;
  std::shared_ptr<DeferredAnswer> deferred;
  start([&](Request&, ResponseWriter& w) {
    std::shared_ptr<DeferredAnswer> d = w.defer();
    ASSERT_NE(d, nullptr);
    std::lock_guard lock(mu);
    deferred = std::move(d);
  });
  struct Case {
    std::string name;
    std::function<void(std::shared_ptr<DeferredAnswer>)> give;
    std::string want_end;  // what the answer ends with, "" for a reset
  };
  const Case cases[] = {
      {"whole", [](std::shared_ptr<DeferredAnswer> d) { d->answer(200, {}, "given"); },
       "Content-Length: 5\r\n"},
      {"streamed",
       [](std::shared_ptr<DeferredAnswer> d) {
         std::shared_ptr<StreamHandle> s = d->stream(200, {});
         ASSERT_NE(s, nullptr);
         ASSERT_TRUE(s->write("data: one\n\n"));
         ASSERT_TRUE(s->write("data: [DONE]\n\n"));
         s->end();
       },
       "Connection: close\r\n"},
      {"given up",
       [](std::shared_ptr<DeferredAnswer> d) {
         std::shared_ptr<StreamHandle> s = d->stream(200, {});
         ASSERT_NE(s, nullptr);
         ASSERT_TRUE(s->write("data: one\n\n"));
         s->abort();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      deferred = nullptr;
    }
    RawConn conn(port());
    conn.send("POST /later HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    std::shared_ptr<DeferredAnswer> d;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          d = deferred;
          return d != nullptr;
        },
        60s));
    std::thread giver([&c, d] { c.give(d); });
    giver.join();
    d.reset();
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(conn.fd(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    bool reset = n < 0 && errno == ECONNRESET;
    EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
    if (c.want_end.empty()) {
      // A stream given up before the loop sent any of it ends the connection with nothing;
      // once its head went out, with a reset, so no client takes it for a whole answer.
      if (!got.empty()) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
        EXPECT_TRUE(reset) << got;
      }
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_FALSE(reset) << got;
      EXPECT_NE(got.find(c.want_end), std::string::npos) << got;
    }
    if (c.name == "streamed") {
      EXPECT_TRUE(got.ends_with("\r\n\r\ndata: one\n\ndata: [DONE]\n\n")) << got;
    }
    if (c.name == "whole") {
      EXPECT_TRUE(got.ends_with("\r\n\r\ngiven")) << got;
    }
  }
}

// Between requests the frame waits for the idle time-out, not the head's.
TEST_F(ServerTest, KeepAliveWaitsLongerThanAHead) {
  ServerOptions options;
  options.head_timeout = 300ms;
  options.idle_timeout = 60s;
  start([](Request&, ResponseWriter& w) { (void)w.write("again"); }, options);
  RawConn conn(port());
  conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  conn.read_until("again");
  std::this_thread::sleep_for(1s);
  conn.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string both = conn.read_all();
  EXPECT_EQ(Occurrences(both, "HTTP/1.1 200 OK\r\n"), 2u) << both;
  EXPECT_TRUE(both.ends_with("again")) << both;
}

// However the next request of a keep-alive connection comes after an answer (at once, in
// pieces, later, or as a head the frame refuses), it is served or refused as it would be on a
// fresh connection, and a request sent with another is served after it.
TEST_F(ServerTest, TheNextRequestIsServedHoweverItComes) {
  start([](Request& r, ResponseWriter& w) { (void)w.write("target " + r.target()); });
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, a pause between them
    std::chrono::milliseconds pause;
    const char* want;  // in the answer to what the pieces make
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"at once", {next}, 0ms, "target /next"},
      {"later", {"", next}, 200ms, "target /next"},
      {"half a head, then the rest", {next.substr(0, 20), next.substr(20)}, 200ms, "target /next"},
      {"a byte at a time",
       {next.substr(0, 1), next.substr(1, 1), next.substr(2)},
       50ms,
       "target /next"},
      {"two at once", {"GET /two HTTP/1.1\r\nHost: x\r\n\r\n" + next}, 0ms, "target /next"},
      {"after a stray empty line", {"\r\n" + next}, 0ms, "target /next"},
      {"after stray empty lines in pieces", {"\r\n", "\r\n" + next}, 50ms, "target /next"},
      {"malformed", {"GARBAGE\r\n\r\n"}, 0ms, "HTTP/1.1 400 Bad Request\r\n"},
      {"no Host", {"GET /next HTTP/1.1\r\n\r\n"}, 0ms, "missing required Host header"},
      {"another version",
       {"GET /next HTTP/3.0\r\nHost: x\r\n\r\n"},
       0ms,
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    RawConn conn(port());
    conn.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(conn.read_until("target /first").ends_with("target /first")) << c.name;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(c.pause);
      conn.send(c.pieces[i]);
    }
    std::string all = conn.read_all();
    EXPECT_NE(all.find(c.want), std::string::npos) << c.name << "\n" << all;
    EXPECT_TRUE(conn.ended()) << c.name;
    if (std::string_view(c.name) == "two at once") {
      EXPECT_NE(all.find("target /two"), std::string::npos) << all;
      EXPECT_LT(all.find("target /two"), all.find("target /next")) << all;
    }
  }
  // Still serving.
  Result<ClientResponse> resp = client_.send(request("GET", "/after"));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "target /after");
}

// Out of descriptors, the frame says so once per outage and serves again once some are free.
TEST_F(ServerTest, SaysOnceThatItCannotAccept) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own (a pipe to probe memory) and reports
  // false faults when the test has taken them all.
  GTEST_SKIP() << "takes every descriptor, which the sanitizers' runtime needs";
#endif
  std::mutex mu;
  std::vector<std::string> lines;
  log::set_output_for_test([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  struct Restore {
    ~Restore() { log::set_output_for_test(nullptr); }
  } restore;
  auto accept_lines = [&] {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
      return l.find("accept") != std::string::npos;
    }));
  };
  start([](Request&, ResponseWriter& w) { (void)w.write("up"); });
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (size_t outage = 1; outage <= 2; ++outage) {
    RawConn client{RawConn::Unconnected{}};
    // Take every descriptor below a lowered limit, so the server's accept finds none free.
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    client.connect(port());
    EXPECT_TRUE(WaitUntil([&] { return accept_lines() >= outage; }, 30s, 10ms));
    // Several more attempts fail meanwhile; they add no line.
    std::this_thread::sleep_for(300ms);
    size_t said = accept_lines();
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(said, outage);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.read_all().ends_with("\r\n\r\nup"));
  }
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().ends_with(" http: accept: too many open files; retrying\n"))
      << lines.front();
}

}  // namespace
}  // namespace ludra::net
