#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "fakes/fake_http.h"
#include "net/peer_address.h"
#include "support/raw_server.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttp;
using fakes::ScriptedResponse;

constexpr size_t kBig = 20 << 20;

char pattern_at(size_t i) { return static_cast<char>(i % 251); }

// A loopback port nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// kBig bytes of the pattern, streamed in pieces of 100,000.
ScriptedResponse BigDownload() {
  ScriptedResponse big;
  big.stream = [](const fakes::StreamWrite& write) {
    std::string piece;
    for (size_t off = 0; off < kBig; off += piece.size()) {
      piece.resize(std::min<size_t>(100000, kBig - off));
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = pattern_at(off + i);
      if (!write(piece)) return;
    }
  };
  return big;
}

ClientRequest get(std::string url) {
  ClientRequest req;
  req.url = std::move(url);
  return req;
}

ScriptedResponse reply(std::string body, int status = 200) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { global_init(); }

  FakeHttp fake;
  HttpClient client{10s};
};

TEST_F(HttpClientTest, SendsAndReceivesHeaders) {
  ScriptedResponse answer = reply("hello", 201);
  answer.headers = {{"X-Multi", "a"}, {"X-Multi", "b"}};
  fake.on("GET", "/h", answer);
  ClientRequest req;
  req.url = fake.url("/h?q=1&token=x");
  req.headers.add("X-Custom", "v");
  req.bearer("tok");
  Result<ClientResponse> resp = client.send(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->headers.values("x-multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->headers.get("content-type"), "text/plain");

  fakes::RecordedRequest got = fake.last();
  EXPECT_EQ(got.target, "/h?q=1&token=x");
  EXPECT_EQ(got.header("X-Custom"), "v");
  EXPECT_EQ(got.header("Authorization"), "Bearer tok");
  EXPECT_EQ(got.header("User-Agent"), default_user_agent());
  EXPECT_TRUE(got.header("User-Agent").starts_with("ludra/"));
  EXPECT_FALSE(got.has_header("Accept"));
  EXPECT_FALSE(got.has_header("Content-Length"));
}

TEST_F(HttpClientTest, SendsThePathAsGiven) {
  ASSERT_TRUE(client.send(get(fake.url("/tasks/../workers/a%2Fb"))));
  EXPECT_EQ(fake.last().target, "/tasks/../workers/a%2Fb");
}

TEST_F(HttpClientTest, EmptyTokenSendsNoAuthorization) {
  ClientRequest req = get(fake.url("/x"));
  req.bearer("");
  ASSERT_TRUE(client.send(req));
  EXPECT_FALSE(fake.last().has_header("Authorization"));
}

TEST_F(HttpClientTest, UserAgentCanBeSet) {
  HttpClient custom(1s, "agent/7");
  ASSERT_TRUE(custom.send(get(fake.url("/"))));
  EXPECT_EQ(fake.last().header("User-Agent"), "agent/7");
}

TEST_F(HttpClientTest, BodyFraming) {
  struct Case {
    std::string method;
    std::string body;
    std::string content_length;  // "" = none sent
  };
  const std::string big(2 << 20, 'b');  // curl would ask for 100-continue at this size
  const Case cases[] = {
      {"POST", "", "0"},    {"PUT", "", "0"},
      {"PATCH", "", "0"},   {"GET", "", ""},
      {"DELETE", "", ""},   {"POST", "abc", "3"},
      {"DELETE", "x", "1"}, {"PUT", big, std::to_string(big.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    ClientRequest req = get(fake.url("/b"));
    req.method = c.method;
    req.body = c.body;
    Result<ClientResponse> resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error();
    fakes::RecordedRequest got = fake.last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.header("Content-Length"), c.content_length);
    EXPECT_EQ(got.body, c.body);
    EXPECT_FALSE(got.has_header("Expect"));
    EXPECT_FALSE(got.has_header("Content-Type"));
  }
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  ScriptedResponse moved = reply("", 302);
  moved.headers = {{"Location", "/new"}};
  fake.on("GET", "/old", moved);
  Result<ClientResponse> resp = client.send(get(fake.url("/old")));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.get("Location"), "/new");
  EXPECT_EQ(fake.count(), 1u);
}

// No call asks to switch protocols: a 101 ends the call at its head as a failure, while an
// informational 100 before the real answer is passed over as ever.
TEST_F(HttpClientTest, AnUnaskedSwitchOfProtocolsIsAFailure) {
  ludra::testing::RawServer server(2, [](int i) -> std::string {
    if (i == 0) return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw bytes";
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  Result<ClientResponse> switched = client.send(get(server.url() + "/s"));
  ASSERT_FALSE(switched) << switched->status;
  EXPECT_EQ(switched.error().message,
            "Get \"" + server.url() + "/s\": switched protocols unasked (status 101)");
  Result<ClientResponse> plain = client.send(get(server.url() + "/p"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "ok");
}

TEST_F(HttpClientTest, RefusesUrlsThatAreNotHttp) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(fake.port()) + "/x",
       "Get \"127.0.0.1:" + std::to_string(fake.port()) + "/x\": unsupported protocol scheme \"\""},
      {"localhost/x", "Get \"localhost/x\": unsupported protocol scheme \"\""},
      {"ftp://h/x?secret=1", "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"http:/x", "Get \"http:/x\": no host in request URL"},
      {"https://?q=1", "Get \"https://\": no host in request URL"},
  };
  for (const Case& c : cases) {
    Result<ClientResponse> resp = client.send(get(c.url));
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().code, Errc::bad_input);
    EXPECT_EQ(resp.error().message, c.message);
  }
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(HttpClientTest, TransportErrorNamesUrlWithoutQuery) {
  std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/p";
  ClientRequest req = get(base + "?token=secret");
  req.method = "POST";
  req.bearer("secret");
  Result<ClientResponse> resp = client.send(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code, Errc::upstream);
  EXPECT_EQ(resp.error().message, "Post \"" + base + "\": connection refused");
}

// A value curl refuses to take fails the call before anything is sent, instead of going out
// without it; the handle stays fit for the next call.
TEST_F(HttpClientTest, RefusedOptionFailsTheCall) {
  // Beyond the 8 MB curl accepts for any one text option.
  const std::string huge(9'000'000, 'a');
  HttpClient long_agent(10s, huge);
  struct Case {
    const char* name;
    const HttpClient& client;
    std::string url;
    std::string option;
  };
  const Case cases[] = {
      {"address", client, fake.url("/" + huge), "CURLOPT_URL"},
      {"user agent", long_agent, fake.url("/x"), "CURLOPT_USERAGENT"},
  };
  fake.on("GET", "/after", reply("fine"));
  for (const Case& c : cases) {
    const size_t sent = fake.count();
    Result<ClientResponse> resp = c.client.send(get(c.url));
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().code, Errc::bad_input) << c.name;
    // The address itself is megabytes long: compare what follows it.
    const std::string& message = resp.error().message;
    const std::string want =
        "\": cannot set " + c.option + ": A libcurl function was given a bad argument";
    EXPECT_TRUE(message.starts_with("Get \"http://") && message.ends_with(want))
        << c.name << ": " << message.substr(0, 80) << " ... "
        << message.substr(message.size() - std::min<size_t>(message.size(), 120));
    EXPECT_EQ(fake.count(), sent) << c.name;
    Result<ClientResponse> after = client.send(get(fake.url("/after")));
    ASSERT_TRUE(after) << c.name << ": " << after.error().message;
    EXPECT_EQ(after->body, "fine") << c.name;
  }
}

// The peer check judges the address connected to, not the name in the URL: "localhost" resolves
// to a loopback address here, whatever judged the name before.
TEST_F(HttpClientTest, ThePeerCheckRefusesAnAddressBeforeConnecting) {
  fake.on("GET", "/p", reply("reached"));
  std::string url = "http://localhost:" + std::to_string(fake.port()) + "/p";
  ClientRequest req = get(url);
  req.allow_peer = [](const sockaddr* peer) { return KindOf(peer) == AddressKind::outside; };
  Result<ClientResponse> refused = client.send(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Get \"" + url + "\": refused to connect to this machine or a link-local address");
  EXPECT_EQ(fake.count(), 0u);

  req.allow_peer = [](const sockaddr* peer) { return KindOf(peer) == AddressKind::local_host; };
  Result<ClientResponse> allowed = client.send(req);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->body, "reached");
}

TEST_F(HttpClientTest, RedactUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@h:8/a/b?t=1#f", "https://h:8/a/b"},
      {"http://user:pa/ss@host/x", "http://host/x"},
      {"http://user:pa#ss@host/x", "http://host/x"},
      {"http://user:pa?ss@host/x?t=1", "http://host/x"},
      {"http://u:p@ss@host", "http://host"},
      {"http://h/a@b", "http://h/a@b"},
      {"http://h", "http://h"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(redact_url(raw), want) << raw;
}

// A failure names the address without any part of a password that holds "/", "#" or "?".
TEST_F(HttpClientTest, FailuresNeverShowAPassword) {
  for (std::string at : {"user:s3/cret@", "user:s3#cret@", "user:s3?cret@"}) {
    Result<ClientResponse> resp = client.send(get("http://" + at + "127.0.0.1:1/x"));
    ASSERT_FALSE(resp) << at;
    EXPECT_EQ(resp.error().message.find("cret"), std::string::npos) << resp.error().message;
    EXPECT_EQ(resp.error().message.find("s3"), std::string::npos) << resp.error().message;
  }
}

TEST_F(HttpClientTest, TimesOut) {
  ScriptedResponse late = reply("late");
  late.delay = 60s;
  fake.on("GET", "/slow", late);
  HttpClient quick(150ms);
  HttpClient patient;
  struct Case {
    const HttpClient& client;
    std::optional<std::chrono::milliseconds> override_timeout;
    std::string text;
  };
  const Case cases[] = {{quick, std::nullopt, "timeout after 150ms"},
                        {patient, 200ms, "timeout after 200ms"}};
  for (const Case& c : cases) {
    ClientRequest req = get(fake.url("/slow?k=v"));
    req.timeout = c.override_timeout;
    Result<ClientResponse> resp = c.client.send(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code, Errc::upstream);
    EXPECT_EQ(resp.error().message, "Get \"" + fake.url("/slow") + "\": " + c.text);
  }
}

TEST_F(HttpClientTest, StopEndsALongAnswer) {
  const FakeHttp& f = fake;
  ScriptedResponse events;
  events.stream = [&f](const fakes::StreamWrite& write) {
    write("first\n");
    f.sleep(120s);  // idles until the fake stops
  };
  fake.on("GET", "/events", events);
  std::stop_source stop;
  std::promise<void> first;
  std::string seen;
  ClientRequest req = get(fake.url("/events"));
  req.timeout = 0ms;
  req.stop = stop.get_token();
  req.body_sink = [&](const ClientResponse& head, std::string_view chunk) -> Status {
    EXPECT_EQ(head.status, 200);
    if (seen.empty()) first.set_value();
    seen += chunk;
    return ok();
  };
  auto call = std::async(std::launch::async, [&] { return client.send(req); });
  first.get_future().wait();
  stop.request_stop();
  Result<ClientResponse> resp = call.get();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, "Get \"" + fake.url("/events") + "\": canceled");
  EXPECT_EQ(seen, "first\n");

  // A stop requested before the call sends nothing.
  size_t before = fake.count();
  EXPECT_FALSE(client.send(req));
  EXPECT_EQ(fake.count(), before);
}

TEST_F(HttpClientTest, StreamsALargeDownload) {
  fake.on("GET", "/big", BigDownload());
  size_t received = 0;
  bool in_order = true;
  ClientRequest req = get(fake.url("/big"));
  req.body_sink = [&](const ClientResponse&, std::string_view chunk) -> Status {
    for (char c : chunk) in_order = in_order && c == pattern_at(received++);
    return ok();
  };
  Result<ClientResponse> resp = client.send(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(received, kBig);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(resp->body.empty());
}

// An answer past the caller's cap fails the call and is not read further, into memory or a sink;
// one at the cap is whole.
TEST_F(HttpClientTest, AnAnswerPastItsCapFailsTheCall) {
  fake.on("GET", "/big", BigDownload());
  fake.on("GET", "/small", reply(std::string(1000, 'x')));
  struct Case {
    std::string path;
    size_t cap;
    bool sink;
    bool whole;
  };
  for (const Case& c : {Case{"/big", 1 << 20, false, false}, Case{"/big", 1 << 20, true, false},
                        Case{"/small", 1000, false, true}, Case{"/small", 999, false, false}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.cap) + (c.sink ? " sink" : ""));
    ClientRequest req = get(fake.url(c.path));
    req.max_answer_bytes = c.cap;
    size_t sunk = 0;
    if (c.sink) {
      req.body_sink = [&](const ClientResponse&, std::string_view chunk) -> Status {
        sunk += chunk.size();
        return ok();
      };
    }
    Result<ClientResponse> resp = client.send(req);
    if (c.whole) {
      ASSERT_TRUE(resp) << resp.error();
      EXPECT_EQ(resp->body.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code, Errc::upstream);
    EXPECT_EQ(resp.error().message, "Get \"" + fake.url(c.path) + "\": answer larger than " +
                                        std::to_string(c.cap) + " bytes");
    EXPECT_LE(sunk, c.cap);
  }
}

// A caller that reads only the start of an answer gets its status and that start, whatever the
// rest of the body does (never comes, or is endless); a 2xx can be taken at the head alone.
TEST_F(HttpClientTest, ACallMayEndAtTheHeadOrAtTheStartOfTheBody) {
  struct Case {
    std::string answer;
    bool at_head;
    size_t at_most;
    int status;
    std::string body;
  };
  const std::string pending = "Content-Length: 100000000\r\n\r\n" + std::string(50000, 'b');
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n" + pending, true, 0, 200, ""},
      {"HTTP/1.1 201 Created\r\n" + pending, true, 10, 201, ""},
      {"HTTP/1.1 503 Busy\r\n" + pending, true, 10, 503, "bbbbbbbbbb"},
      {"HTTP/1.1 200 OK\r\n" + pending, false, 4096, 200, std::string(4096, 'b')},
      {"HTTP/1.1 404 No\r\nContent-Length: 3\r\n\r\nabc", true, 10, 404, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 20));
    ludra::testing::RawServer server(1, [&](int) { return c.answer; });
    ClientRequest req = get(server.url() + "/x");
    req.success_at_head = c.at_head;
    req.read_at_most = c.at_most;
    Result<ClientResponse> resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
}

// A larger receive buffer bounds the pieces by its size, and the pooled handle's next call reads
// in libcurl's own pieces again.
TEST_F(HttpClientTest, AReceiveBufferBoundsThePiecesForThatCallOnly) {
  fake.on("GET", "/big", BigDownload());
  for (size_t buffer : {size_t{256 * 1024}, size_t{0}}) {
    size_t received = 0, largest = 0;
    bool in_order = true;
    ClientRequest req = get(fake.url("/big"));
    req.receive_buffer = buffer;
    req.body_sink = [&](const ClientResponse&, std::string_view chunk) -> Status {
      largest = std::max(largest, chunk.size());
      for (char c : chunk) in_order = in_order && c == pattern_at(received++);
      return ok();
    };
    Result<ClientResponse> resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(received, kBig) << buffer;
    EXPECT_TRUE(in_order) << buffer;
    EXPECT_LE(largest, buffer > 0 ? buffer : size_t{16 * 1024}) << buffer;
  }
}

TEST_F(HttpClientTest, StreamsALargeUpload) {
  for (int64_t declared : {static_cast<int64_t>(kBig), int64_t{-1}}) {
    SCOPED_TRACE(declared);
    size_t sent = 0;
    ClientRequest req = get(fake.url("/up"));
    req.method = "POST";
    req.body_size = declared;
    req.body_source = [&](char* buf, size_t max) -> Result<size_t> {
      size_t n = std::min(max, kBig - sent);
      for (size_t i = 0; i < n; ++i) buf[i] = pattern_at(sent + i);
      sent += n;
      return n;
    };
    Result<ClientResponse> resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error();
    fakes::RecordedRequest got = fake.last();
    ASSERT_EQ(got.body.size(), kBig);
    bool in_order = true;
    for (size_t i = 0; i < kBig; ++i) in_order = in_order && got.body[i] == pattern_at(i);
    EXPECT_TRUE(in_order);
    EXPECT_FALSE(got.has_header("Expect"));
    if (declared < 0) {
      EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
    } else {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(kBig));
    }
  }
}

TEST_F(HttpClientTest, CallbackErrorsEndTheCall) {
  fake.on("GET", "/data", reply("some body"));
  ClientRequest down = get(fake.url("/data"));
  down.body_sink = [](const ClientResponse&, std::string_view) -> Status {
    return fail(Errc::unavailable, "client gone");
  };
  Result<ClientResponse> resp = client.send(down);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), Error::unavailable("client gone"));

  ClientRequest up = get(fake.url("/up"));
  up.method = "POST";
  up.body_source = [](char*, size_t) -> Result<size_t> {
    return fail(Errc::other, "read /f: input/output error");
  };
  resp = client.send(up);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), Error::other("read /f: input/output error"));
}

TEST_F(HttpClientTest, ReusesConnections) {
  ASSERT_TRUE(client.send(get(fake.url("/1"))));
  ASSERT_TRUE(client.send(get(fake.url("/2"))));
  std::vector<fakes::RecordedRequest> got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
}

// A server that answers each connection's one request and closes it, silently: the client finds
// the kept connection dead at its next call and opens another, by address or by name.
TEST_F(HttpClientTest, CallsAfterTheServerClosedTheKeptConnection) {
  constexpr int kCalls = 4;
  // Keep-alive as far as the client can tell; the close comes unannounced.
  ludra::testing::RawServer server(kCalls, [](int i) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + std::to_string(i) + "!";
  });
  const std::string port = std::to_string(server.port());
  for (int i = 0; i < kCalls; ++i) {
    std::string host = i % 2 == 0 ? "127.0.0.1" : "localhost";
    auto r = client.send(get("http://" + host + ":" + port + "/x"));
    ASSERT_TRUE(r) << host << ": " << r.error().message;
    EXPECT_EQ(r->body, std::to_string(i) + "!") << host;
  }
}

// A burst of calls at once makes a handle each; once they are over only a bounded number stay
// open for the next calls, the rest closed with their connections.
TEST_F(HttpClientTest, KeepsOnlyABoundedNumberOfIdleHandles) {
  constexpr int kCalls = static_cast<int>(HttpClient::kMaxIdleHandles) + 24;
  // Each connection is answered and closed in turn, whatever its client does meanwhile.
  ludra::testing::RawServer server(kCalls + 1, [](int) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/burst";
  // Each call holds its handle until every call has its answer's first byte, so that none can
  // take a handle another has given back.
  std::latch all_answered(kCalls);
  std::vector<std::jthread> calls;
  std::atomic<int> failed{0};
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&] {
      ClientRequest req = get(url);
      bool first = true;
      req.body_sink = [&](const ClientResponse&, std::string_view) -> Status {
        if (first) {
          first = false;
          all_answered.arrive_and_wait();
        }
        return {};
      };
      if (!client.send(req)) failed.fetch_add(1);
    });
  }
  calls.clear();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(client.idle_handles(), HttpClient::kMaxIdleHandles);
  // The handles kept still serve.
  auto again = client.send(get(url));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok");
}

}  // namespace
}  // namespace ludra::net
