// Which endpoint addresses the coordinator calls: a stand-in internal service listens on this
// machine's loopback, and endpoints naming it in every spelling stay out of the gateway's pool
// and never see a request, while private fleet addresses stay in. Registration refuses addresses
// carrying credentials, a query or a fragment and ids already held, and the endpoint list never
// shows a password.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/model_pool.h"
#include "fakes/fake_http.h"
#include "net/peer_address.h"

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

TEST_F(EndpointAddressTest, TheProxyFallsBackToThisMachineButNeverToALinkLocalAddress) {
  fakes::FakeHttp local("127.0.0.2");
  local.otherwise([](const fakes::RecordedRequest&) {
    fakes::ScriptedResponse r;
    r.body = "local answer";
    return r;
  });
  ASSERT_EQ(Register(local.url(), "m").status(), 200);
  ASSERT_EQ(Register("http://169.254.169.254", "meta").status(), 200);

  json chat = {{"model", "m"}, {"messages", json::array({json::object()})}};
  RecordingWriter w = Serve(handler(), MakeRequest("POST", "/chat", chat.dump()));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "local answer");

  chat["model"] = "meta";
  w = Serve(handler(), MakeRequest("POST", "/chat", chat.dump()));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "no reachable endpoint serves model meta\n");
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
