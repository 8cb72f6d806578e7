// The event stream, driven in-process: the handler runs on its own thread like a connection's,
// and the test watches what it flushes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "net/server.h"
#include "support/proc_status.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;

// A writer that a stream can be watched through from another thread: it records the bytes sent
// by each flush separately, and can run a hook on each write (on the handler's thread).
class StreamWriter : public net::ResponseWriter {
 public:
  net::Headers& headers() override { return headers_; }
  void set_status(int code) override {
    std::lock_guard lock(mu_);
    if (!committed_) status_ = code;
  }
  int status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  Status write(std::string_view data) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      if (gone_) return fail(Errc::unavailable, "client gone");
      pending_.append(data);
      hook = on_write_;
    }
    if (hook) hook(data);
    return ok();
  }
  Status stream() override { return flush(); }
  Status flush() override {
    std::lock_guard lock(mu_);
    committed_ = true;
    flushes_.push_back(std::move(pending_));
    pending_.clear();
    cv_.notify_all();
    return ok();
  }
  bool committed() const override {
    std::lock_guard lock(mu_);
    return committed_;
  }
  bool client_gone() override {
    std::lock_guard lock(mu_);
    return gone_;
  }

  void SetClientGone() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  void OnWrite(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mu_);
    on_write_ = std::move(hook);
  }
  // Waits until n flushes happened; false when they did not come within a generous bound.
  bool WaitForFlushes(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return flushes_.size() >= n; });
  }
  std::vector<std::string> Flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  std::string Unflushed() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  net::Headers headers_;
  int status_ = 200;
  bool committed_ = false;
  bool gone_ = false;
  std::string pending_;
  std::vector<std::string> flushes_;
  std::function<void(std::string_view)> on_write_;
};

// The events carried by one flush: each "data: <json>\n\n" block parsed.
std::vector<nlohmann::json> DataLines(const std::string& chunk) {
  std::vector<nlohmann::json> out;
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t end = chunk.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated block in " << chunk;
    if (end == std::string::npos) break;
    std::string block = chunk.substr(pos, end - pos);
    EXPECT_EQ(block.rfind("data: ", 0), 0u) << block;
    EXPECT_EQ(block.find('\n'), std::string::npos) << "one line per event: " << block;
    out.push_back(nlohmann::json::parse(block.substr(6), nullptr, false));
    pos = end + 2;
  }
  return out;
}

class EventStreamTest : public ApiTest {
 protected:
  // Starts GET /events on a thread of its own, as a connection would run it; left stands for the
  // frame's cancellation of the request when its client leaves.
  void Connect(std::stop_token left = {}) {
    handler_thread_ = std::thread([this, left] {
      net::Request r = MakeRequest("GET", "/events");
      KeepStore(r, store_);
      if (left.stop_possible()) r.set_stop_token_for_test(left);
      routes()(r, writer_);
      ended_.set_value();
    });
  }
  // Whether the handler returned within a generous bound.
  bool Ended() {
    return ended_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  // Waits for the stream to end by itself or after the client left.
  void Join() {
    if (handler_thread_.joinable()) handler_thread_.join();
  }
  void TearDown() override {
    writer_.SetClientGone();
    Join();
    ApiTest::TearDown();
  }
  void Record(std::string_view kind, std::string_view task) {
    ASSERT_TRUE(st().AppendEvent(kind, task, "w1", "d")) << kind;
  }

  StreamWriter writer_;
  std::thread handler_thread_;
  std::promise<void> ended_;
};

// An empty table starts the cursor at 0; a full one at its newest event, none of which is sent.
class EventStreamCursorTest : public EventStreamTest, public ::testing::WithParamInterface<int> {};

TEST_P(EventStreamCursorTest, SendsOnlyEventsRecordedAfterConnecting) {
  const int earlier = GetParam();
  for (int i = 0; i < earlier; ++i) Record("task.created", "old");
  (void)routes();
  Connect();
  ASSERT_TRUE(writer_.WaitForFlushes(1));
  EXPECT_EQ(writer_.Flushes()[0], ": connected\n\n");
  EXPECT_EQ(writer_.status(), 200);
  EXPECT_EQ(writer_.headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(writer_.headers().get("Cache-Control"), "no-cache");
  EXPECT_EQ(writer_.headers().get("Connection"), "keep-alive");

  Record("task.claimed", "t<1>");
  ASSERT_TRUE(writer_.WaitForFlushes(2));
  std::string chunk = writer_.Flushes()[1];
  auto events = DataLines(chunk);
  ASSERT_EQ(events.size(), 1u);
  // Compact, keys in record order, the writer's escapes.
  std::string ts = std::to_string(events[0]["ts"].get<int64_t>());
  EXPECT_EQ(chunk, "data: {\"id\":" + std::to_string(earlier + 1) +
                       R"(,"kind":"task.claimed","taskId":"t\u003c1\u003e","workerId":"w1",)"
                       R"("data":"d","ts":)" +
                       ts + "}\n\n");
  EXPECT_EQ(writer_.Unflushed(), "");
}

INSTANTIATE_TEST_SUITE_P(EarlierEvents, EventStreamCursorTest, ::testing::Values(0, 1000));

TEST_F(EventStreamTest, EventsOfOneTickTravelInOneFlushInOrder) {
  (void)routes();
  Connect();
  ASSERT_TRUE(writer_.WaitForFlushes(1));
  // While the first event is being written, three more are recorded: the next tick must send
  // them together.
  bool recorded = false;
  writer_.OnWrite([&](std::string_view) {
    if (recorded) return;
    recorded = true;
    for (const char* task : {"b", "c", "d"}) Record("task.created", task);
  });
  Record("task.created", "a");
  ASSERT_TRUE(writer_.WaitForFlushes(3));
  auto flushes = writer_.Flushes();
  ASSERT_EQ(DataLines(flushes[1]).size(), 1u);
  auto together = DataLines(flushes[2]);
  ASSERT_EQ(together.size(), 3u);
  std::vector<std::string> tasks;
  for (size_t i = 0; i < together.size(); ++i) {
    tasks.push_back(together[i]["taskId"]);
    EXPECT_EQ(together[i]["id"], 2 + static_cast<int>(i));
  }
  EXPECT_EQ(tasks, (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(EventStreamTest, DepartedClientEndsTheStream) {
  (void)routes();
  Connect();
  ASSERT_TRUE(writer_.WaitForFlushes(1));
  writer_.SetClientGone();
  Join();  // returns only when the handler's loop has ended
  Record("task.created", "late");
  EXPECT_EQ(writer_.Flushes().size(), 1u);
}

// The frame cancels the request when the client leaves: the stream ends without waiting for a
// write or a tick to notice.
TEST_F(EventStreamTest, CancelledRequestEndsTheStream) {
  (void)routes();
  std::stop_source left;
  Connect(left.get_token());
  ASSERT_TRUE(writer_.WaitForFlushes(1));
  left.request_stop();
  // The writer still reports the client as present: only the cancellation can end the stream.
  ASSERT_TRUE(Ended());
  Record("task.created", "late");
  EXPECT_EQ(writer_.Flushes().size(), 1u);
}

TEST_F(EventStreamTest, FailedFirstReadAnswers500AndStreamsNothing) {
  ASSERT_TRUE(st().Close());
  testing::RecordingWriter w;
  net::Request r = MakeRequest("GET", "/events");
  KeepStore(r, store_);
  routes()(r, w);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body().rfind("events since: ", 0), 0u) << w.body();
  EXPECT_EQ(w.body().back(), '\n');
  EXPECT_EQ(w.body().find(": connected"), std::string::npos);
}

TEST_F(EventStreamTest, LaterReadFailureEndsTheStreamSilently) {
  (void)routes();
  Connect();
  ASSERT_TRUE(writer_.WaitForFlushes(1));
  ASSERT_TRUE(st().Close());
  Join();  // the handler leaves on its own at the next tick
  EXPECT_EQ(writer_.Flushes().size(), 1u);
  EXPECT_EQ(writer_.Unflushed(), "");
}

// A subscriber on a real connection: reads what the server sends, up to a marker.
class Subscriber {
 public:
  // head_fields: more header lines of the request, each ending in CRLF.
  explicit Subscriber(int port, std::string_view head_fields = "")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that never sends fails the test instead of hanging it.
    timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n" + std::string(head_fields) + "\r\n";
    (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~Subscriber() { ::close(fd_); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Everything read once marker has come (or the connection ended or stayed silent).
  std::string ReadUntil(std::string_view marker) {
    char buf[4096];
    while (got_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_;
  std::string got_;
};

// Over a real connection the stream holds no thread while it waits for events, and each event
// reaches every subscriber in the same wire form as the stream's own loop sends.
TEST_F(EventStreamTest, SubscribersHoldNoThreadBetweenEvents) {
  net::Server frame(routes());
  ASSERT_TRUE(frame.listen("127.0.0.1:0"));
  const int before = ludra::testing::ThreadCount();
  constexpr int kSubscribers = 40;
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(std::make_unique<Subscriber>(frame.port()));
    std::string head = subs.back()->ReadUntil(": connected\n\n");
    ASSERT_NE(head.find("\r\n\r\nd\r\n: connected\n\n\r\n"), std::string::npos) << head;
  }
  const int during = ludra::testing::ThreadCount();
  EXPECT_LT(during - before, kSubscribers / 2) << before << " threads before, " << during;

  Record("task.created", "t1");
  for (auto& sub : subs) {
    std::string got = sub->ReadUntil("}\n\n\r\n");
    size_t at = got.find("data: {\"id\":1,\"kind\":\"task.created\",\"taskId\":\"t1\"");
    EXPECT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.find("data: ", at + 1), std::string::npos) << got;
  }
  subs.clear();
  frame.stop();
}

// A stream lasts as long as the token it was opened with. Each way a token falls (logout, a
// disabled, deleted or re-roled account, a revoked token, SCIM deactivation and deletion) ends
// that token's open streams over a real connection, with the chunked answer's proper end, while
// the stream of a token that still stands goes on.
TEST_F(EventStreamTest, AStreamEndsWhenItsTokenFalls) {
  server().SetAuth(true);
  auto admin = st().CreateToken("root", "admin", "");
  ASSERT_TRUE(admin) << admin.error();
  auto call = [&](std::string method, std::string target, std::string body = "",
                  std::string cookie = "") {
    net::Request r = MakeRequest(std::move(method), std::move(target), std::move(body));
    if (cookie.empty()) {
      testing::WithBearer(r, admin->secret);
    } else {
      r.headers().add("Cookie", "ludra_session=" + cookie);
    }
    return testing::Serve(handler(), r);
  };
  struct Way {
    std::string label;
    // Makes the token fall: the account, the session's secret and the token's id.
    std::function<testing::RecordingWriter(const records::Account&, const std::string&,
                                           const std::string&)>
        fall;
  };
  const Way ways[] = {
      {"logout", [&](auto&, auto& secret, auto&) { return call("POST", "/logout", "", secret); }},
      {"disable",
       [&](auto& a, auto&, auto&) {
         return call("POST", "/accounts/" + a.id + "/disable", R"({"disabled":true})");
       }},
      {"delete", [&](auto& a, auto&, auto&) { return call("DELETE", "/accounts/" + a.id); }},
      {"role",
       [&](auto& a, auto&, auto&) {
         return call("POST", "/accounts/" + a.id + "/role", R"({"role":"runner"})");
       }},
      {"revoke", [&](auto&, auto&, auto& id) { return call("DELETE", "/tokens/" + id); }},
      {"scim patch",
       [&](auto& a, auto&, auto&) {
         return call("PATCH", "/scim/v2/Users/" + a.id,
                     R"({"Operations":[{"op":"replace","path":"active","value":false}]})");
       }},
      {"scim delete",
       [&](auto& a, auto&, auto&) { return call("DELETE", "/scim/v2/Users/" + a.id); }},
  };
  auto session_of = [&](const std::string& name) {
    auto a = st().CreateAccount(name, "correct horse", "", "user", "");
    EXPECT_TRUE(a) << a.error();
    auto s = st().CreateSessionToken(*a, 3600);
    EXPECT_TRUE(s) << s.error();
    return std::pair{*a, s->secret};
  };

  net::Server frame(handler());
  ASSERT_TRUE(frame.listen("127.0.0.1:0"));
  struct Open {
    records::Account account;
    std::string secret;
    std::unique_ptr<Subscriber> sub;
  };
  auto open = [&](const std::string& name) {
    auto [account, secret] = session_of(name);
    auto sub =
        std::make_unique<Subscriber>(frame.port(), "Cookie: ludra_session=" + secret + "\r\n");
    std::string head = sub->ReadUntil(": connected\n\n");
    EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
    return Open{account, secret, std::move(sub)};
  };
  Open stays = open("stays");
  std::vector<Open> streams;
  for (size_t i = 0; i < std::size(ways); ++i) streams.push_back(open("p" + std::to_string(i)));
  for (size_t i = 0; i < std::size(ways); ++i) {
    auto p = st().Authenticate(streams[i].secret);
    ASSERT_TRUE(p) << p.error();
    testing::RecordingWriter w = ways[i].fall(streams[i].account, streams[i].secret, p->id);
    EXPECT_LT(w.status(), 300) << ways[i].label << ": " << w.body();
  }
  for (size_t i = 0; i < std::size(ways); ++i) {
    SCOPED_TRACE(ways[i].label);
    // The last chunk: the stream ended, not merely fell silent (a silent one meets the read's
    // 60 s limit instead).
    std::string got = streams[i].sub->ReadUntil("\r\n0\r\n\r\n");
    EXPECT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
  }
  Record("task.created", "t9");
  std::string got = stays.sub->ReadUntil("}\n\n");
  EXPECT_NE(got.find("\"taskId\":\"t9\""), std::string::npos) << got;
  stays.sub.reset();
  streams.clear();
  frame.stop();
}

// The stream's own loop (a writer that cannot hand the stream over) ends the same way.
TEST_F(EventStreamTest, TheStreamsOwnLoopEndsWhenItsAccountIsDisabled) {
  server().SetAuth(true);
  auto a = st().CreateAccount("pat", "correct horse", "", "user", "");
  ASSERT_TRUE(a) << a.error();
  auto session = st().CreateSessionToken(*a, 3600);
  ASSERT_TRUE(session) << session.error();
  const HandlerFn& h = handler();
  handler_thread_ = std::thread([&] {
    net::Request r = MakeRequest("GET", "/events");
    r.headers().add("Cookie", "ludra_session=" + session->secret);
    h(r, writer_);
    ended_.set_value();
  });
  ASSERT_TRUE(writer_.WaitForFlushes(1));
  EXPECT_EQ(writer_.Flushes()[0], ": connected\n\n");
  // Disabling revokes the account's sessions in the same transaction.
  ASSERT_TRUE(st().SetAccountDisabled(a->id, true));
  EXPECT_FALSE(st().Authenticate(session->secret));
  EXPECT_TRUE(Ended());
}

}  // namespace
}  // namespace ludra::api
