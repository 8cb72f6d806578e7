// The call loop: the same answers and errors as the blocking client, body pieces and reads as it
// gives them, and calls that end when cancelled or no longer wanted.
#include "net/call_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "support/wait.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttp;
using fakes::ScriptedResponse;

// Runs req on the loop and waits for its outcome.
Result<ClientResponse> RunOnLoop(CallLoop& loop, ClientRequest req) {
  std::promise<Result<ClientResponse>> outcome;
  (void)loop.start(std::move(req), [&](Result<ClientResponse> r) { outcome.set_value(r); });
  return outcome.get_future().get();
}

class CallLoopTest : public ::testing::Test {
 protected:
  CallLoopTest() { global_init(); }

  FakeHttp fake;
  CallLoop loop{2};
  HttpClient client;
};

// Whatever comes back, the loop answers as HttpClient::send does: status, fields and body, or
// the same error text.
TEST_F(CallLoopTest, AnswersAsTheBlockingClientDoes) {
  ScriptedResponse made;
  made.status = 201;
  made.body = "made";
  made.headers = {{"X-Kind", "fresh"}};
  fake.on("POST", "/make", made);
  ScriptedResponse missing;
  missing.status = 404;
  missing.body = "no such thing";
  fake.on("GET", "/missing", missing);
  struct Case {
    std::string name;
    std::string method;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"created", "POST", fake.url("/make")},
      {"not found", "GET", fake.url("/missing")},
      {"refused", "GET", "http://127.0.0.1:1/x"},
      {"no scheme", "GET", "127.0.0.1:1/x"},
      {"no host", "GET", "http:///x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.method = c.method;
    req.url = c.url;
    req.body = c.method == "POST" ? "{}" : "";
    auto want = client.send(req);
    auto got = RunOnLoop(loop, req);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().message);
    if (!want) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    EXPECT_EQ(got->status, want->status);
    EXPECT_EQ(got->body, want->body);
    EXPECT_EQ(got->headers.get("X-Kind"), want->headers.get("X-Kind"));
  }
}

// Calls one after another keep their connections: each of the loop's threads keeps its own.
TEST_F(CallLoopTest, CallsOneAfterAnotherKeepTheirConnections) {
  fake.on("GET", "/again", ScriptedResponse{});
  for (int i = 0; i < 8; ++i) {
    ClientRequest req;
    req.url = fake.url("/again");
    auto got = RunOnLoop(loop, req);
    ASSERT_TRUE(got) << got.error().message;
  }
  std::set<int> ports;
  for (const fakes::RecordedRequest& r : fake.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(fake.count(), 8u);
  EXPECT_LE(ports.size(), 2u);
}

// A streamed answer reaches body_sink piece by piece, with a body_read after what each wait
// brought; an error of either ends the call with that error.
TEST_F(CallLoopTest, StreamsPiecesAndEndsOnACallbackError) {
  ScriptedResponse stream;
  stream.stream = [&](const fakes::StreamWrite& write) {
    for (int i = 0; i < 5; ++i) {
      if (!write("piece" + std::to_string(i) + ";")) return;
      if (!fake.sleep(10ms)) return;
    }
  };
  fake.on("GET", "/stream", stream);

  std::string got;
  int reads = 0;
  ClientRequest req;
  req.url = fake.url("/stream");
  req.body_sink = [&](const ClientResponse& head, std::string_view chunk) -> Status {
    EXPECT_EQ(head.status, 200);
    got.append(chunk);
    return {};
  };
  req.body_read = [&]() -> Status {
    ++reads;
    return {};
  };
  auto whole = RunOnLoop(loop, req);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(got, "piece0;piece1;piece2;piece3;piece4;");
  EXPECT_GE(reads, 1);

  for (bool in_read : {false, true}) {
    SCOPED_TRACE(in_read ? "body_read" : "body_sink");
    ClientRequest failing = req;
    if (in_read) {
      failing.body_sink = [](const ClientResponse&, std::string_view) { return Status{}; };
      failing.body_read = [] { return Status(fail(Errc::unavailable, "client gone")); };
    } else {
      failing.body_sink = [](const ClientResponse&, std::string_view) {
        return Status(fail(Errc::unavailable, "client gone"));
      };
    }
    auto r = RunOnLoop(loop, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::unavailable("client gone"));
  }
}

// A call that waits on a silent server ends at once when cancelled, and within the loop's look
// once no longer wanted; either way its done runs once with "canceled".
TEST_F(CallLoopTest, CancelledOrUnwantedCallsEnd) {
  ScriptedResponse silent;
  silent.stream = [&](const fakes::StreamWrite& write) {
    if (write("first")) (void)fake.sleep(std::chrono::minutes(5));
  };
  fake.on("GET", "/silent", silent);
  for (bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "unwanted");
    std::atomic<bool> first{false};
    std::atomic<bool> wanted{true};
    std::atomic<int> done{0};
    std::promise<Result<ClientResponse>> outcome;
    ClientRequest req;
    req.url = fake.url("/silent");
    req.body_sink = [&](const ClientResponse&, std::string_view) -> Status {
      first = true;
      return {};
    };
    auto call = loop.start(
        req,
        [&](Result<ClientResponse> r) {
          if (done.fetch_add(1) == 0) outcome.set_value(r);
        },
        [&] { return wanted.load(); });
    ASSERT_TRUE(ludra::testing::WaitUntil([&] { return first.load(); }, 60s));
    if (by_cancel) {
      call->cancel();
    } else {
      wanted = false;
    }
    auto r = outcome.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Get \"" + req.url + "\": canceled");
    call->cancel();
    EXPECT_EQ(done.load(), 1);
  }
}

}  // namespace
}  // namespace ludra::net
