// A right is held for as long as it is used: every route whose answer goes on after its start, or
// whose body is read as it comes, is watched, and over a real connection each such answer ends
// soon after its right falls (a revoked token, a disabled or deleted account, a logout), a relayed
// call giving its place at the endpoint back, and an upload keeping no record.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/model_pool.h"
#include "api/relay.h"
#include "api/right_watch.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "net/raw_conn.h"
#include "net/server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

// A concrete path for a route's pattern: each wildcard one segment.
std::string PathOf(std::string_view pattern) {
  std::string path(pattern.substr(pattern.find(' ') + 1));
  if (path.ends_with("{$}")) path.resize(path.size() - 3);
  for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{')) {
    path.replace(at, path.find('}', at) - at + 1, "x");
  }
  return path;
}

// Reads what comes on fd into got, 16 KiB at a time with a pause between, until the connection
// ends (true) or the read's limit passes without a byte (false).
bool ReadSlowly(int fd, std::string& got) {
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    got.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Every route the table marks is watched for as long as its handler runs, whatever the handler
// then does; and the frame reads as it comes the bodies of the routes marked so, and only those.
TEST(RightWatchRoutes, EveryMarkedRouteIsWatchedAndOnlyMarkedBodiesStream) {
  ludra::testing::TempDir dir;
  auto opened = store::Store::Open(dir.path() + "/ludra.db");
  ASSERT_TRUE(opened);
  StoreRef st(std::move(*opened));
  Server server(st);
  server.SetAuth(true);
  auto admin = st->CreateToken("ops", "admin", "");
  ASSERT_TRUE(admin);
  net::ServerOptions options;
  server.FrameOptions(options);
  const HandlerFn handler = server.Handler();
  size_t marked = 0;
  for (const Route& route : RouteTable()) {
    SCOPED_TRACE(std::string(route.pattern));
    const std::string method(route.pattern.substr(0, route.pattern.find(' ')));
    const std::string path = PathOf(route.pattern);
    EXPECT_EQ(options.streams_body(method, path), (route.traits & kStreamsBody) != 0);
    if (!HeldWhileItsRightStands(route)) continue;
    ++marked;
    net::Request r = MakeRequest(method, path);
    WithBearer(r, admin->secret);
    // A client that has left: whatever the handler would go on with ends at its first write.
    RecordingWriter w;
    w.SetClientGone();
    handler(r, w);
    EXPECT_TRUE(WatchedForTest(r));
  }
  EXPECT_GT(marked, 0u);
  (void)st->Close();
}

// A model endpoint of its own for one case: a call whose messages say "ping" is answered at once,
// any other hangs, streamed or not as it asked, until the endpoint goes.
class HangingModel {
 public:
  HangingModel() : up_("127.0.0.2") {
    up_.otherwise([this](const fakes::RecordedRequest& req) {
      fakes::ScriptedResponse r;
      r.headers = {{"Connection", "close"}};
      r.content_type = "application/json";
      if (req.body.find("ping") != std::string::npos) {
        r.body = R"({"choices":[{"message":{"content":"pong"}}]})";
        return r;
      }
      hanging_ = true;
      if (req.body.find("\"stream\":true") == std::string::npos) {
        r.delay = std::chrono::minutes(5);
        return r;
      }
      r.content_type = "text/event-stream";
      r.stream = [this](const fakes::StreamWrite& write) {
        if (!write("data: {\"choices\":[]}\n\n")) return;
        (void)up_.sleep(std::chrono::minutes(5));
      };
      return r;
    });
  }
  std::string url() const { return up_.url(); }
  bool hanging() const { return hanging_; }

 private:
  std::atomic<bool> hanging_{false};  // outlives the fake's threads
  fakes::FakeHttp up_;
};

class HeldRightsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    AllowLoopbackEndpoints(true);
    // One call at a time per endpoint: a call whose place is not given back holds it.
    SetMaxRelayedPerEndpoint(1);
    server().SetAuth(true);
    auto admin = st().CreateToken("ops", "admin", "");
    ASSERT_TRUE(admin);
    admin_ = admin->secret;
    ASSERT_TRUE(st().SetBlobDir(dir() + "/blobs"));
    net::global_init();
    net::ServerOptions options;
    server().FrameOptions(options);
    frame_ = std::make_unique<net::Server>(handler(), options);
    ASSERT_TRUE(frame_->listen("127.0.0.1:0"));
  }
  void TearDown() override {
    frame_.reset();
    SetMaxRelayedPerEndpoint(0);
    AllowLoopbackEndpoints(false);
    ApiTest::TearDown();
  }

  RecordingWriter AsAdmin(std::string method, std::string target, std::string body = "") {
    auto r = MakeRequest(std::move(method), std::move(target), std::move(body));
    return Serve(handler(), WithBearer(r, admin_));
  }

  // A credential whose right a case takes away: a user's API token, or a person's session.
  struct Credential {
    std::string secret, token_id, account_id;
  };
  Credential UserToken(const std::string& name) {
    auto t = st().CreateToken(name, "user", "");
    EXPECT_TRUE(t) << t.error();
    return t ? Credential{t->secret, t->id, ""} : Credential{};
  }
  Credential Session(const std::string& name) {
    auto a = st().CreateAccount(name, "correct horse", "", "user", "");
    EXPECT_TRUE(a) << a.error();
    if (!a) return {};
    auto s = st().CreateSessionToken(*a, 3600);
    EXPECT_TRUE(s) << s.error();
    return s ? Credential{s->secret, "", a->id} : Credential{};
  }

  // A pooled endpoint at the model's address, under a model name of its own.
  std::string Pooled(const HangingModel& model) {
    records::Endpoint e;
    e.provider = "ollama";
    e.address = model.url();
    e.model = "m" + std::to_string(++models_);
    e.machine = e.model;
    e.available = true;
    EXPECT_TRUE(st().AddEndpoint(e));
    return e.model;
  }

  // Whether a call to the model's endpoint finds its one place free.
  bool PlaceFree(const std::string& model) {
    auto w = AsAdmin("POST", "/v1/chat/completions",
                     R"({"model":")" + model + R"(","messages":[{"content":"ping"}]})");
    return w.status() == 200;
  }

  std::unique_ptr<net::Server> frame_;
  std::string admin_;
  int models_ = 0;
};

// Each long answer ends once its right falls, whichever way it falls.
TEST_F(HeldRightsTest, LongAnswersEndWhenTheirRightFalls) {
  struct Way {
    std::string label;
    bool session;
    std::function<RecordingWriter(const Credential&)> fall;
  };
  const Way ways[] = {
      {"token revoked", false,
       [this](const Credential& c) { return AsAdmin("DELETE", "/tokens/" + c.token_id); }},
      {"account disabled", true,
       [this](const Credential& c) {
         return AsAdmin("POST", "/accounts/" + c.account_id + "/disable", R"({"disabled":true})");
       }},
      {"account deleted", true,
       [this](const Credential& c) { return AsAdmin("DELETE", "/accounts/" + c.account_id); }},
      {"logout", true,
       [this](const Credential& c) {
         auto r = MakeRequest("POST", "/logout");
         return Serve(handler(), WithBearer(r, c.secret));
       }},
  };

  // A 16 MiB file: far more than the sockets between a client that reads nothing and the
  // coordinator hold.
  constexpr size_t kFileBytes = 16 << 20;
  records::File stored;
  {
    records::File f;
    f.name = "big.bin";
    size_t left = kFileBytes;
    auto put = st().PutInlineFile(f, [&](char* buf, size_t cap) -> Result<size_t> {
      size_t n = std::min(cap, left);
      std::fill_n(buf, n, 'x');
      left -= n;
      return n;
    });
    ASSERT_TRUE(put) << put.error();
    stored = *put;
  }

  // One kind of long answer: starts it on conn as cred until it is surely under way, and checks
  // all that came on the connection once it ended.
  struct Kind {
    std::string label;
    std::function<void(net::RawConn&, const Credential&, const std::string&)> start;
    std::function<void(const std::string& got)> check;
    bool relayed = false;
  };
  auto head = [](std::string_view method, const std::string& target, const Credential& c,
                 const std::string& body, std::string_view more = "") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
           c.secret + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(more) + "\r\n" + body;
  };
  const Kind kinds[] = {
      {"streamed gateway call",
       [&](net::RawConn& conn, const Credential& c, const std::string& model) {
         conn.send(head("POST", "/v1/chat/completions", c,
                        R"({"model":")" + model + R"(","stream":true,"messages":[{}]})"));
         EXPECT_NE(conn.read_until("data: ").find("data: "), std::string::npos);
       },
       [](const std::string& got) {
         EXPECT_NE(got.find("data: "), std::string::npos) << got;
         EXPECT_EQ(got.find("[DONE]"), std::string::npos) << got;
       },
       true},
      {"chat proxy",
       [&](net::RawConn& conn, const Credential& c, const std::string& model) {
         conn.send(head("POST", "/chat", c, R"({"model":")" + model + R"(","messages":[{}]})"));
         EXPECT_NE(conn.read_until("data: ").find("data: "), std::string::npos);
       },
       [](const std::string& got) {
         EXPECT_NE(got.find("data: "), std::string::npos) << got;
         EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
       },
       true},
      {"whole relay",
       [&](net::RawConn& conn, const Credential& c, const std::string& model) {
         conn.send(head("POST", "/v1/chat/completions", c,
                        R"({"model":")" + model + R"(","messages":[{}]})"));
       },
       [](const std::string& got) { EXPECT_EQ(got, ""); }, true},
      {"download",
       [&](net::RawConn& conn, const Credential& c, const std::string&) {
         conn.send(head("GET", "/files/" + stored.id, c, ""));
         EXPECT_NE(conn.read_until("\r\n\r\n").find(" 200 "), std::string::npos);
       },
       [&](const std::string& got) {
         size_t body = got.find("\r\n\r\n");
         ASSERT_NE(body, std::string::npos);
         EXPECT_LT(got.size() - body - 4, kFileBytes);
       }},
      {"slow upload",
       [&](net::RawConn& conn, const Credential& c, const std::string&) {
         // The client sends its body once the handler asks for it.
         conn.send("POST /files?name=slow.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                   c.secret + "\r\nContent-Length: " + std::to_string(kFileBytes) +
                   "\r\nExpect: 100-continue\r\n\r\n");
         EXPECT_NE(conn.read_until("\r\n\r\n").find(" 100 "), std::string::npos);
       },
       [](const std::string& got) {
         EXPECT_NE(got.find(" 100 "), std::string::npos) << got;
         EXPECT_EQ(got.find(" 200 "), std::string::npos) << got;
       }},
  };

  int n = 0;
  for (const Kind& kind : kinds) {
    for (const Way& way : ways) {
      SCOPED_TRACE(kind.label + ", " + way.label);
      const std::string name = "p" + std::to_string(++n);
      const Credential cred = way.session ? Session(name) : UserToken(name);
      HangingModel model;
      const std::string model_name = Pooled(model);
      std::unique_ptr<net::RawConn> conn;
      if (kind.label == "download") {
        // The client reads nothing until the right has fallen, and holds little meanwhile.
        conn = std::make_unique<net::RawConn>(net::RawConn::Unconnected{});
        int small = 64 << 10;
        setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        conn->connect(frame_->port());
      } else {
        conn = std::make_unique<net::RawConn>(frame_->port());
      }
      kind.start(*conn, cred, model_name);
      if (kind.relayed) {
        ASSERT_TRUE(
            ludra::testing::WaitUntil([&] { return model.hanging(); }, std::chrono::minutes(1)));
      }
      // An upload keeps sending as a slow client would, well above the frame's least rate.
      std::atomic<bool> stop_sending{false};
      std::jthread sender;
      if (kind.label == "slow upload") {
        sender = std::jthread([&] {
          const std::string piece(4096, 'u');
          for (size_t sent = 0; sent + piece.size() < kFileBytes && !stop_sending;) {
            if (::send(conn->fd(), piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
            sent += piece.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
      }
      RecordingWriter fell = way.fall(cred);
      EXPECT_LT(fell.status(), 300) << fell.body();
      // Ended by the coordinator within the read's generous limit, not merely fallen silent. A
      // download is read slowly, as the client that holds it open would.
      std::string got = conn->read_until("");
      bool ended = false;
      if (kind.label == "download") {
        ended = ReadSlowly(conn->fd(), got);
      } else {
        got = conn->read_all();
        ended = conn->ended();
      }
      stop_sending = true;
      EXPECT_TRUE(ended);
      kind.check(got);
      if (kind.relayed) {
        EXPECT_TRUE(ludra::testing::WaitUntil([&] { return PlaceFree(model_name); },
                                              std::chrono::minutes(1)));
      }
    }
  }
  // No upload kept a record: the one file is the download's.
  auto files = st().ListTaskFiles("", "");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].id, stored.id);
}

// A watch may last hours: it reads its credential again by the digest the store keeps, and holds
// no copy of the secret, whichever way the secret came.
TEST_F(HeldRightsTest, AWatchKeepsTheCredentialsDigestNotItsSecret) {
  struct Case {
    std::string label;
    Credential cred;
    bool by_cookie;
  };
  const Case cases[] = {
      {"a user's token in the header", UserToken("watched"), false},
      {"a person's session in the cookie", Session("watched-person"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    net::Request r = MakeRequest("GET", "/events");
    if (c.by_cookie) {
      r.headers().set("Cookie", std::string(kSessionCookie) + "=" + c.cred.secret);
    } else {
      WithBearer(r, c.cred.secret);
    }
    RecordingWriter w;
    w.SetClientGone();
    handler()(r, w);
    ASSERT_TRUE(WatchedForTest(r));
    EXPECT_EQ(WatchKeyForTest(r), store::hashSecret(c.cred.secret));
  }
}

}  // namespace
}  // namespace ludra::api
