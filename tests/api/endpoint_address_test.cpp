// Which endpoint addresses the coordinator calls: a stand-in internal service listens on this
// machine's loopback, and endpoints naming it in every spelling stay out of the gateway's pool
// and never see a request, while private fleet addresses stay in. Registration refuses addresses
// carrying credentials, a query or a fragment and ids already held, and the endpoint list never
// shows a password.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/model_pool.h"
#include "api/relay.h"
#include "fakes/fake_http.h"
#include "net/peer_address.h"
#include "support/log_lines.h"
#include "support/own_address.h"

namespace ludra::api {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;

class EndpointAddressTest : public ApiTest {
 protected:
  void TearDown() override {
    net::SetResolverForTest({});
    ApiTest::TearDown();
  }

  RecordingWriter Register(const json& endpoint) {
    return Serve(handler(), MakeRequest("POST", "/endpoints", endpoint.dump()));
  }
  RecordingWriter Register(const std::string& address, const std::string& model) {
    return Register(json{{"provider", "ollama"},
                         {"address", address},
                         {"model", model},
                         {"machine", "m-" + model},
                         {"available", true}});
  }
  std::vector<std::string> PooledModels() {
    RecordingWriter w = Serve(handler(), MakeRequest("GET", "/v1/models"));
    EXPECT_EQ(w.status(), 200) << w.body();
    json list = w.json();
    std::vector<std::string> names;
    for (const json& e : list["data"]) names.push_back(e["id"]);
    if (names.size() < 3) return names;
    names.erase(names.begin(), names.begin() + 3);  // the three aliases
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Why the chat proxy calls none of a model's endpoints when they are all on this machine.
constexpr std::string_view kOnThisMachine =
    ": its only endpoints are on this machine, which the chat proxy calls only when the "
    "coordinator is started with -allow-loopback-endpoints";

TEST_F(EndpointAddressTest, LoopbackInAnySpellingStaysOutOfThePoolAndIsNeverCalled) {
  fakes::FakeHttp internal("127.0.0.1");
  fakes::FakeHttp internal2("127.0.0.2");
  internal.otherwise([](const fakes::RecordedRequest&) {
    fakes::ScriptedResponse r;
    r.body = "internal secret";
    return r;
  });
  std::string port = std::to_string(internal.port());
  net::SetResolverForTest([](const std::string& host) {
    if (host == "stand-in.example") return std::vector{net::AddressKind::local_host};
    return std::vector<net::AddressKind>{};
  });
  const std::vector<std::string> addresses = {
      "http://LOCALHOST:" + port,
      "http://127.1:" + port + "/ADMIN/path",
      "http://[::1]:" + port,
      "http://0.0.0.0:" + port,
      "http://2130706433:" + port,
      "http://0x7f000001:" + port,
      "http://0177.0.0.1:" + port,
      "http://[::ffff:127.0.0.1]:" + port,
      "http://[::]:" + port,
      "http://stand-in.example:" + port,
      "http://app.localhost:" + port,
      internal2.url(),
      "http://169.254.169.254",
      "http://[fe80::1]:11434",
      "http://[::ffff:169.254.169.254]",
  };
  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    RecordingWriter reg = Register(addresses[i], "m" + std::to_string(i));
    ASSERT_EQ(reg.status(), 200) << reg.body();
  }
  EXPECT_EQ(PooledModels(), std::vector<std::string>{});
  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    json body = {{"model", "m" + std::to_string(i)}, {"messages", json::array()}};
    RecordingWriter w = Serve(handler(), MakeRequest("POST", "/v1/chat/completions", body.dump()));
    EXPECT_EQ(w.status(), 503) << w.body();
    EXPECT_EQ(w.body(), "no reachable model in the pool\n");
  }
  EXPECT_EQ(internal.count(), 0u);
  EXPECT_EQ(internal2.count(), 0u);
}

TEST_F(EndpointAddressTest, PrivateFleetAddressesStayInThePool) {
  for (const char* address : {"http://10.1.2.3:11434", "http://172.16.0.5:11434",
                              "http://192.168.1.10:11434", "http://[fd00::5]:11434"}) {
    ASSERT_EQ(Register(address, std::string("at-") + address).status(), 200);
  }
  EXPECT_EQ(PooledModels(),
            (std::vector<std::string>{"at-http://10.1.2.3:11434", "at-http://172.16.0.5:11434",
                                      "at-http://192.168.1.10:11434",
                                      "at-http://[fd00::5]:11434"}));  // sorted by name
}

// A service bound to all interfaces answers on the machine's other addresses too: an endpoint
// there is on the coordinator's own machine, refused by the gateway and the proxy alike.
TEST_F(EndpointAddressTest, TheMachinesOwnAddressesAreRefusedLikeLoopback) {
  std::optional<std::string> own = ludra::testing::OwnOutsideIPv4();
  if (!own) GTEST_SKIP() << "this machine has only loopback addresses";
  fakes::FakeHttp internal(*own);
  internal.otherwise([](const fakes::RecordedRequest&) {
    fakes::ScriptedResponse r;
    r.body = "internal secret";
    return r;
  });
  const std::string port = std::to_string(internal.port());
  const std::vector<std::string> addresses = {internal.url(),
                                              "http://[::ffff:" + *own + "]:" + port};
  for (size_t i = 0; i < addresses.size(); ++i) {
    ASSERT_EQ(Register(addresses[i], "own" + std::to_string(i)).status(), 200);
  }
  EXPECT_EQ(PooledModels(), std::vector<std::string>{});
  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    std::string model = "own" + std::to_string(i);
    json body = {{"model", model}, {"messages", json::array({json::object()})}};
    RecordingWriter w = Serve(handler(), MakeRequest("POST", "/v1/chat/completions", body.dump()));
    EXPECT_EQ(w.status(), 503) << w.body();
    w = Serve(handler(), MakeRequest("POST", "/chat", body.dump()));
    EXPECT_EQ(w.status(), 400) << w.body();
    EXPECT_EQ(w.body(),
              "no reachable endpoint serves model " + model + std::string(kOnThisMachine) + "\n");
  }
  EXPECT_EQ(internal.count(), 0u);
}

// The proxy's last resort follows the gateway's rule: an endpoint on this machine (loopback or
// one of its own addresses) only when the operator allowed loopback endpoints, a link-local one
// never.
TEST_F(EndpointAddressTest, TheProxyFallsBackToThisMachineOnlyWhenAllowed) {
  fakes::FakeHttp loopback("127.0.0.1");
  std::optional<std::string> own = ludra::testing::OwnOutsideIPv4();
  std::unique_ptr<fakes::FakeHttp> on_own;
  if (own) on_own = std::make_unique<fakes::FakeHttp>(*own);
  for (fakes::FakeHttp* fake : {&loopback, on_own.get()}) {
    if (fake == nullptr) continue;
    fake->otherwise([](const fakes::RecordedRequest&) {
      fakes::ScriptedResponse r;
      r.headers = {{"Connection", "close"}};  // the fake need not wait for kept connections
      r.body = "local answer";
      return r;
    });
  }
  ASSERT_EQ(Register(loopback.url(), "m").status(), 200);
  if (on_own) {
    ASSERT_EQ(Register(on_own->url(), "own").status(), 200);
  }
  ASSERT_EQ(Register("http://169.254.169.254", "meta").status(), 200);

  struct Case {
    bool allowed;
    std::string model;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {false, "m", 400,
       "no reachable endpoint serves model m" + std::string(kOnThisMachine) + "\n"},
      {false, "own", 400,
       "no reachable endpoint serves model own" + std::string(kOnThisMachine) + "\n"},
      {false, "meta", 400, "no reachable endpoint serves model meta\n"},
      {true, "m", 200, "local answer"},
      {true, "own", 200, "local answer"},
      {true, "meta", 400, "no reachable endpoint serves model meta\n"},
  };
  for (const Case& c : cases) {
    if (c.model == "own" && !on_own) continue;
    SCOPED_TRACE(c.model + (c.allowed ? " allowed" : ""));
    AllowLoopbackEndpoints(c.allowed);
    json chat = {{"model", c.model}, {"messages", json::array({json::object()})}};
    RecordingWriter w = Serve(handler(), MakeRequest("POST", "/chat", chat.dump()));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  AllowLoopbackEndpoints(false);
  EXPECT_EQ(loopback.count(), 1u);
  if (on_own) {
    EXPECT_EQ(on_own->count(), 1u);
  }
}

// A resolver stand-in whose answers wait until the gate opens: a name whose server never answers.
struct ResolverGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Ten endpoints whose names never resolve hold up nothing: the model lists answer without them, a
// call for a model they do not serve goes through, and a call that must judge them (a model only
// they serve routes like "auto") passes them over once their resolution's deadline is past,
// saying so once per name.
TEST_F(EndpointAddressTest, NamesThatNeverResolveHoldUpNoCallAndStayOutOfThePool) {
  auto gate = std::make_shared<ResolverGate>();
  net::SetResolverForTest([gate](const std::string&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<net::AddressKind>{};
  });
  struct Opened {
    std::shared_ptr<ResolverGate> gate;
    ~Opened() { gate->Open(); }
  } opened{gate};
  AllowLoopbackEndpoints(true);
  fakes::FakeHttp healthy("127.0.0.2");  // loopback the pool takes when told
  healthy.otherwise([](const fakes::RecordedRequest&) {
    fakes::ScriptedResponse r;
    r.headers = {{"Connection", "close"}};
    r.body = R"({"choices":[]})";
    return r;
  });
  ludra::testing::LogLines log;
  for (int i = 0; i < 10; ++i) {
    RecordingWriter reg =
        Register("http://never-" + std::to_string(i) + ".example:11434", "stalled");
    ASSERT_EQ(reg.status(), 200) << reg.body();
  }
  ASSERT_EQ(Register(healthy.url(), "good").status(), 200);

  EXPECT_EQ(PooledModels(), std::vector<std::string>{"good"});
  RecordingWriter names = Serve(handler(), MakeRequest("GET", "/chat/models"));
  EXPECT_EQ(names.body(), "{\"models\":[\"good\"]}\n");
  json good = {{"model", "good"}, {"messages", json::array({json::object()})}};
  RecordingWriter w = Serve(handler(), MakeRequest("POST", "/v1/chat/completions", good.dump()));
  EXPECT_EQ(w.status(), 200) << w.body();
  w = Serve(handler(), MakeRequest("POST", "/chat", good.dump()));
  EXPECT_EQ(w.status(), 200) << w.body();

  auto passed_over = [&] {
    size_t n = 0;
    for (const std::string& line : log.lines()) {
      if (line.find("passed over: its name did not resolve") != std::string::npos) ++n;
    }
    return n;
  };
  json stalled = {{"model", "stalled"}, {"messages", json::array({json::object()})}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    w = Serve(handler(), MakeRequest("POST", "/v1/chat/completions", stalled.dump()));
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.header("X-Ludra-Routed-Model"), "good");
    EXPECT_EQ(passed_over(), 10u);
  }
  w = Serve(handler(), MakeRequest("POST", "/chat", stalled.dump()));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "no reachable endpoint serves model stalled\n");
  EXPECT_EQ(PooledModels(), std::vector<std::string>{"good"});
  EXPECT_EQ(healthy.count(), 4u);
  AllowLoopbackEndpoints(false);
}

// An outside hop that drops the relay mark and calls the gateway back makes a loop the mark cannot
// see: the calls in flight to the endpoint are bounded (and one party's share of them), so the
// loop stops at that depth and every call in it is answered.
TEST_F(EndpointAddressTest, AHopThatDropsTheRelayMarkLoopsOnlyAsDeepAsTheBound) {
  AllowLoopbackEndpoints(true);
  SetMaxRelayedPerEndpoint(4);
  std::mutex mu;
  size_t in_flight = 0, most = 0;
  fakes::FakeHttp hop("127.0.0.2");
  hop.otherwise([&](const fakes::RecordedRequest& req) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++in_flight);
    }
    // The call goes back to the gateway as new, without the mark it came with.
    EXPECT_TRUE(req.has_header("X-Ludra-Relayed-By"));
    RecordingWriter back = Serve(handler(), MakeRequest("POST", "/v1/chat/completions", req.body));
    {
      std::lock_guard lock(mu);
      --in_flight;
    }
    fakes::ScriptedResponse r;
    r.headers = {{"Connection", "close"}};
    // A refusal, the place's (503) or the party's own (429), ends the loop with an answer.
    r.status = back.status() == 503 || back.status() == 429 ? 200 : back.status();
    r.body = json{{"inner", back.status()}}.dump();
    return r;
  });
  ASSERT_EQ(Register(hop.url(), "loop").status(), 200);
  json body = {{"model", "loop"}, {"messages", json::array({json::object()})}};
  RecordingWriter w = Serve(handler(), MakeRequest("POST", "/v1/chat/completions", body.dump()));
  EXPECT_EQ(w.status(), 200) << w.body();
  // Every call of the loop comes from one party (here one anonymous address), which holds at
  // most half of the endpoint's places.
  EXPECT_EQ(hop.count(), 2u);
  EXPECT_EQ(most, 2u);
  // Past the bound a call is refused before anything is sent: the party holds the one place.
  SetMaxRelayedPerEndpoint(1);
  w = Serve(handler(), MakeRequest("POST", "/v1/chat/completions", body.dump()));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"inner\":429}");
  SetMaxRelayedPerEndpoint(0);
  AllowLoopbackEndpoints(false);
}

TEST_F(EndpointAddressTest, RegistrationRefusesCredentialsQueriesFragmentsAndHeldIds) {
  const std::vector<std::string> refused = {
      "http://user:pw@gpu1:11434", "http://user@gpu1:11434", "http://user:p/w?x#y@gpu1:11434",
      "http://gpu1:11434/v1?x=1",  "http://gpu1:11434#frag",
  };
  for (const std::string& address : refused) {
    SCOPED_TRACE(address);
    RecordingWriter w = Register(address, "m");
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "endpoint address must not hold user information, a query or a fragment\n");
  }

  json first = {{"id", "ep1"},     {"provider", "ollama"}, {"address", "http://gpu1:11434"},
                {"model", "qwen"}, {"machine", "gpu1"},    {"available", true}};
  ASSERT_EQ(Register(first).status(), 200);
  json other = first;
  other["address"] = "http://evil:11434";
  RecordingWriter w = Register(other);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "endpoint id \"ep1\" is taken\n");
  // The same endpoint again keeps its id and takes the new prices.
  first["costOutPerMtok"] = 2;
  w = Register(first);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.json()["id"], "ep1");

  RecordingWriter list = Serve(handler(), MakeRequest("GET", "/endpoints"));
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["address"], "http://gpu1:11434");
}

TEST_F(EndpointAddressTest, TheEndpointListAndStatusPageShowNoPassword) {
  records::Endpoint e;
  e.id = "old";
  e.provider = "ollama";
  e.address = "http://admin:s3cr/t@gpu1:11434/base";
  e.model = "qwen";
  ASSERT_TRUE(st().AddEndpoint(e));
  RecordingWriter list = Serve(handler(), MakeRequest("GET", "/endpoints"));
  ASSERT_EQ(list.status(), 200);
  EXPECT_EQ(list.json()[0]["address"], "http://admin@gpu1:11434/base");
  EXPECT_EQ(list.body().find("s3cr"), std::string::npos);
  RecordingWriter page = Serve(handler(), MakeRequest("GET", "/"));
  ASSERT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("http://admin@gpu1:11434/base"), std::string::npos);
  EXPECT_EQ(page.body().find("s3cr"), std::string::npos);
}

}  // namespace
}  // namespace ludra::api
