// The chat proxy and the OpenAI-compatible gateway against fake model endpoints on 127.0.0.2 (let
// into the pool for these tests; addresses naming "localhost" or "127.0.0.1" stay out): the pool,
// routing, relaying plain and streamed answers, usage in the ledger, capability scores, and what
// bad bodies and misbehaving upstreams get.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/model_pool.h"
#include "api/relay.h"
#include "base/json.h"
#include "fakes/fake_http.h"
#include "net/peer_address.h"
#include "store/db.h"
#include "support/log_lines.h"
#include "support/raw_server.h"
#include "support/wait.h"

namespace ludra::api {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;

constexpr std::string_view kHost = "127.0.0.2";

// A plain chat completion with the given usage.
std::string Completion(std::string_view text, int64_t in, int64_t out) {
  return json{{"id", "c1"},
              {"object", "chat.completion"},
              {"choices", json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}}
      .dump();
}

// The fakes close each connection after answering: the gateway keeps its connections open, and a
// fake waits for its open connections when it stops.
const std::vector<std::pair<std::string, std::string>> kClose = {{"Connection", "close"}};

fakes::ScriptedResponse Json(int status, std::string body) {
  fakes::ScriptedResponse r;
  r.headers = kClose;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// An event stream sent in the given pieces, one write each.
fakes::ScriptedResponse Stream(std::vector<std::string> pieces) {
  fakes::ScriptedResponse r;
  r.headers = kClose;
  r.content_type = "text/event-stream";
  r.stream = [pieces](const fakes::StreamWrite& write) {
    for (const std::string& p : pieces) {
      if (!write(p)) return;
    }
  };
  return r;
}

struct LedgerRow {
  std::string task_id;
  std::string endpoint_id;
  std::string stage;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  double cost = 0;
  double frontier = 0;
};

class GatewayTest : public ApiTest {
 protected:
  // The fake model servers listen on 127.0.0.2, a loopback address the pool takes only when told.
  void SetUp() override {
    ApiTest::SetUp();
    AllowLoopbackEndpoints(true);
  }
  void TearDown() override {
    AllowLoopbackEndpoints(false);
    ApiTest::TearDown();
  }

  std::string AddEndpoint(std::string provider, std::string address, std::string model,
                          double cost_in = 0, double cost_out = 0, bool available = true) {
    records::Endpoint e;
    e.provider = std::move(provider);
    e.address = std::move(address);
    e.model = std::move(model);
    e.cost_in_per_mtok = cost_in;
    e.cost_out_per_mtok = cost_out;
    e.capability_tier = 3;
    // Identifiers in the order of adding: the store lists endpoints by identifier.
    char name[16];
    std::snprintf(name, sizeof name, "ep%04d", ++machines_);
    e.id = name;
    e.machine = name;
    e.available = available;
    auto id = st().AddEndpoint(e);
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : "";
  }

  // The ledger once the records of the calls made so far are written.
  std::vector<LedgerRow> Ledger() {
    EXPECT_TRUE(st().Settle());
    std::vector<LedgerRow> rows;
    auto q = st().DbForTest().Query(
        "SELECT task_id, endpoint_id, stage, tokens_in, tokens_out, cost, frontier_equiv_cost "
        "FROM ledger ORDER BY id",
        {}, [&](store::Row& r) -> Status {
          rows.push_back({store::ColText(r, 0), store::ColText(r, 1), store::ColText(r, 2),
                          store::ColInt(r, 3), store::ColInt(r, 4), store::ColReal(r, 5),
                          store::ColReal(r, 6)});
          return {};
        });
    EXPECT_TRUE(q) << q.error().message;
    return rows;
  }

  RecordingWriter Post(std::string path, std::string body) {
    return Serve(handler(), MakeRequest("POST", std::move(path), std::move(body)));
  }
  RecordingWriter Get(std::string path) { return Serve(handler(), MakeRequest("GET", path)); }

  int machines_ = 0;
};

// ---- the pool and the model lists ----

TEST_F(GatewayTest, PoolHoldsOnlyAvailableOllamaEndpointsTheCoordinatorCanReach) {
  AddEndpoint("ollama", "http://localhost:11434", "local-only");
  AddEndpoint("ollama", "http://127.0.0.1:11434", "loopback-only");
  AddEndpoint("Ollama", "http://gpu1:11434", "qwen");
  AddEndpoint("openai", "http://gpu1:8000", "gpt-ish");
  AddEndpoint("ollama", "http://gpu2:11434", "off", 0, 0, /*available=*/false);
  AddEndpoint("ollama", "http://gpu2:11434", "qwen");
  AddEndpoint("OLLAMA", "http://gpu3:11434", "llama");
  // The lists wait on no resolver: the fleet's names are known (outside) before they are asked.
  net::SetResolverForTest(
      [](const std::string&) { return std::vector{net::AddressKind::outside}; });
  struct Restored {
    ~Restored() { net::SetResolverForTest({}); }
  } restored;
  for (const char* host : {"gpu1", "gpu2", "gpu3"}) {
    ASSERT_EQ(net::HostKind(host), net::AddressKind::outside) << host;
  }

  RecordingWriter models = Get("/v1/models");
  ASSERT_EQ(models.status(), 200) << models.body();
  EXPECT_EQ(models.header("Content-Type"), "application/json");
  EXPECT_EQ(models.body(), R"({"object":"list","data":[)"
                           R"({"id":"auto","object":"model","owned_by":"ludravarn"},)"
                           R"({"id":"ludra-smart","object":"model","owned_by":"ludravarn"},)"
                           R"({"id":"ludra-fast","object":"model","owned_by":"ludravarn"},)"
                           R"({"id":"qwen","object":"model","owned_by":"ludravarn"},)"
                           R"({"id":"llama","object":"model","owned_by":"ludravarn"}]})"
                           "\n");

  RecordingWriter names = Get("/chat/models");
  ASSERT_EQ(names.status(), 200);
  EXPECT_EQ(names.json(), json::parse(R"({"models":["qwen","llama"]})"));
}

constexpr std::string_view kEmptyPool = "no reachable model in the pool";
constexpr std::string_view kOnThisMachine =
    ": its only endpoints are on this machine, which the gateway calls only when the coordinator "
    "is started with -allow-loopback-endpoints";
constexpr std::string_view kNamesLocalHost =
    ": its only endpoints name \"localhost\" or \"127.0.0.1\", which the gateway never calls; on a "
    "single machine, register the model server at another address of this machine and start the "
    "coordinator with -allow-loopback-endpoints";

TEST_F(GatewayTest, OnlyLocalEndpointsLeaveTheGatewayEmptyButTheProxyFallsBack) {
  fakes::FakeHttp local("127.0.0.1");
  local.on("POST", "/v1/chat/completions", Stream({"data: local\n\n"}));
  AddEndpoint("ollama", "http://localhost:1", "m-localhost");
  AddEndpoint("ollama", local.url(), "m-local");

  EXPECT_EQ(Get("/v1/models").json()["data"].size(), 3u);
  EXPECT_EQ(Get("/chat/models").body(), "{\"models\":[]}\n");
  RecordingWriter completion = Post("/v1/chat/completions", R"({"model":"m-local"})");
  EXPECT_EQ(completion.status(), 503);
  EXPECT_EQ(completion.body(), std::string(kEmptyPool) + std::string(kNamesLocalHost) + "\n");

  RecordingWriter chat = Post("/chat", R"({"model":"m-local","messages":[{"role":"user"}]})");
  EXPECT_EQ(chat.status(), 200);
  EXPECT_EQ(chat.body(), "data: local\n\n");
}

constexpr std::string_view kNoProxyEndpoint = "no reachable endpoint serves model m0";

// What the two doors' refusals say in the log: each door's lines from its prefix on.
std::vector<std::string> RefusalLines(const std::vector<std::string>& lines) {
  std::vector<std::string> said;
  for (const std::string& line : lines) {
    for (std::string_view prefix : {"gateway: no reachable", "chat proxy: no reachable"}) {
      if (size_t at = line.find(prefix); at != std::string::npos) said.push_back(line.substr(at));
    }
  }
  return said;
}

// An empty pool says why and what lets endpoints in, at both doors: in the answer every time and
// in the log once; one with an endpoint elsewhere says nothing more.
TEST_F(GatewayTest, AnEmptyPoolSaysWhyAtBothDoors) {
  struct Endpoint {
    std::string provider;
    std::string address;
    bool available = true;
  };
  struct Case {
    std::string name;
    bool allowed;  // -allow-loopback-endpoints
    std::vector<Endpoint> endpoints;
    std::string_view why;
    // The chat proxy's reason for the first endpoint's model; none where it serves that model.
    std::optional<std::string_view> proxy_why;
  };
  constexpr std::string_view kNone =
      ": no model endpoint is registered (runners register theirs when they start; ludra "
      "endpoints lists them)";
  constexpr std::string_view kProxyNone =
      ": no endpoint of this model is registered (ludra endpoints lists those that are)";
  constexpr std::string_view kNotOllama =
      ": its only endpoints have a provider other than \"ollama\", and the gateway pools Ollama "
      "endpoints only";
  constexpr std::string_view kProxyNotOllama =
      ": its only endpoints have a provider other than \"ollama\", and the chat proxy calls "
      "Ollama endpoints only";
  constexpr std::string_view kUnavailable =
      ": its only Ollama endpoints are marked unavailable (their runner found its model server "
      "down)";
  constexpr std::string_view kProxyOnThisMachine =
      ": its only endpoints are on this machine, which the chat proxy calls only when the "
      "coordinator is started with -allow-loopback-endpoints";
  // Neighbouring cases differ in their reasons at each door, so each reason is logged anew.
  const std::vector<Case> cases = {
      {"no endpoints", false, {}, kNone, kProxyNone},
      {"another loopback address",
       false,
       {{"ollama", "http://127.0.0.2:1"}},
       kOnThisMachine,
       kProxyOnThisMachine},
      {"only non-Ollama endpoints, callable",
       true,
       {{"openai", "http://127.0.0.2:1"}, {"vllm", "http://127.0.0.2:2"}},
       kNotOllama,
       kProxyNotOllama},
      {"the two names, option on",
       true,
       {{"ollama", "http://localhost:1"}, {"ollama", "http://127.0.0.1:1"}},
       kNamesLocalHost,
       std::nullopt},
      {"a name and another spelling",
       false,
       {{"ollama", "http://localhost:1"}, {"ollama", "http://[::1]:1"}},
       kOnThisMachine,
       kProxyOnThisMachine},
      {"only unavailable Ollama endpoints beside another provider's",
       true,
       {{"ollama", "http://127.0.0.2:1", false}, {"openai", "http://127.0.0.2:2"}},
       kUnavailable,
       kUnavailable},
      {"a name, option off",
       false,
       {{"ollama", "http://localhost:1"}},
       kNamesLocalHost,
       kProxyOnThisMachine},
      {"this machine and a link-local one",
       false,
       {{"ollama", "http://169.254.169.254"}, {"ollama", "http://127.0.0.2:1"}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllowLoopbackEndpoints(c.allowed);
    std::vector<std::string> ids;
    for (const Endpoint& e : c.endpoints) {
      ids.push_back(
          AddEndpoint(e.provider, e.address, "m" + std::to_string(ids.size()), 0, 0, e.available));
    }
    ludra::testing::LogLines logs;
    const std::string want = std::string(kEmptyPool) + std::string(c.why);
    const std::string proxy_want =
        std::string(kNoProxyEndpoint) + std::string(c.proxy_why.value_or(""));
    for (int call = 0; call < 2; ++call) {
      RecordingWriter w = Post("/v1/chat/completions", R"({"model":"m0"})");
      EXPECT_EQ(w.status(), 503);
      EXPECT_EQ(w.body(), want + "\n");
      if (!c.proxy_why) continue;
      RecordingWriter chat = Post("/chat", R"({"model":"m0","messages":[{"role":"user"}]})");
      EXPECT_EQ(chat.status(), 400);
      EXPECT_EQ(chat.body(), proxy_want + "\n");
    }
    std::vector<std::string> want_said;
    if (!c.why.empty()) want_said.push_back("gateway: " + want + "\n");
    if (c.proxy_why && !c.proxy_why->empty())
      want_said.push_back("chat proxy: " + proxy_want + "\n");
    std::vector<std::string> said = RefusalLines(logs.lines());
    std::sort(said.begin(), said.end());
    std::sort(want_said.begin(), want_said.end());
    EXPECT_EQ(said, want_said);
    for (const std::string& id : ids) ASSERT_TRUE(st().DeleteEndpoint(id));
  }
}

TEST_F(GatewayTest, ProxyPrefersAReachableEndpointOverALocalOne) {
  fakes::FakeHttp local("127.0.0.1");
  fakes::FakeHttp remote(std::string{kHost});
  local.on("POST", "/v1/chat/completions", Stream({"local"}));
  remote.on("POST", "/v1/chat/completions", Stream({"remote"}));
  AddEndpoint("ollama", local.url(), "m");
  AddEndpoint("ollama", remote.url(), "m");
  AddEndpoint("ollama", local.url("/"), "m");

  EXPECT_EQ(Post("/chat", R"({"model":"m","messages":[{"role":"user"}]})").body(), "remote");
}

// ---- routing ----

struct RouteCase {
  std::string name;
  std::string requested;
  std::vector<std::pair<std::string, double>> endpoints;  // model, output price, in store order
  std::vector<std::pair<std::string, double>> scores;
  std::string routed;
};

TEST_F(GatewayTest, RoutesByNameAliasScoreAndPrice) {
  const std::vector<RouteCase> cases = {
      {"fast takes the cheapest", "ludra-fast", {{"a", 0.5}, {"b", 0}}, {}, "b"},
      {"fast breaks a price tie by score", "ludra-fast", {{"a", 0}, {"b", 0}}, {{"b", 0.3}}, "b"},
      {"fast keeps the first on a full tie", "ludra-fast", {{"a", 0}, {"b", 0}}, {}, "a"},
      {"auto takes the best score", "auto", {{"a", 0}, {"b", 0.5}}, {{"a", 0.4}, {"b", 0.9}}, "b"},
      {"smart as auto", "ludra-smart", {{"a", 0}, {"b", 0.5}}, {{"a", 0.4}, {"b", 0.9}}, "b"},
      {"auto breaks a score tie by price", "auto", {{"a", 2}, {"b", 1}}, {}, "b"},
      {"empty name as auto", "", {{"a", 0}, {"b", 0}}, {{"b", 0.1}}, "b"},
      {"unknown name as auto", "nope", {{"a", 1}, {"b", 0}}, {{"a", 0.7}}, "a"},
      {"a served name wins over scores", "a", {{"a", 9}, {"b", 0}}, {{"b", 1}}, "a"},
      {"aliases are case-sensitive", "Ludra-Fast", {{"a", 0}, {"b", 1}}, {{"b", 0.5}}, "b"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM endpoints", {}));
    ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM model_capability", {}));
    fakes::FakeHttp up{std::string(kHost)};
    up.on("POST", "/v1/chat/completions", Json(200, Completion("hi", 0, 0)));
    // Identifiers in store order, so the walk sees the endpoints as listed.
    int n = 0;
    for (const auto& [model, price] : c.endpoints) {
      records::Endpoint e;
      e.id = "ep" + std::to_string(n++);
      e.provider = "ollama";
      e.address = up.url();
      e.model = model;
      e.cost_out_per_mtok = price;
      e.machine = e.id;
      e.available = true;
      ASSERT_TRUE(st().AddEndpoint(e));
    }
    for (const auto& [model, score] : c.scores) ASSERT_TRUE(st().SetModelCapability(model, score));

    json body = {{"messages", json::array()}};
    if (!c.requested.empty()) body["model"] = c.requested;
    RecordingWriter w = Post("/v1/chat/completions", body.dump());
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.header("X-Ludra-Routed-Model"), c.routed);
    EXPECT_EQ(json::parse(up.last().body)["model"], c.routed);
  }
}

// ---- plain calls ----

TEST_F(GatewayTest, PlainCallIsRelayedAndItsUsageRecorded) {
  fakes::FakeHttp up{std::string(kHost)};
  const std::string answer = Completion("hello <there>", 1000, 500);
  up.on("POST", "/v1/chat/completions", Json(200, answer));
  std::string id = AddEndpoint("ollama", up.url("//"), "qwen", 2, 8);

  RecordingWriter w =
      Post("/v1/chat/completions",
           R"({"model":"auto","temperature":0.5,"messages":[{"role":"user","content":"a&b"}],)"
           R"("stream":"yes","z":{"b":1,"a":[true,null]}})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.header("X-Ludra-Routed-Model"), "qwen");
  EXPECT_EQ(w.body(), answer);

  fakes::RecordedRequest sent = up.last();
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_FALSE(sent.has_header("Authorization"));
  // Every key but the model goes on as received, byte for byte, the keys in ascending order;
  // "stream" that is not a boolean is no stream.
  EXPECT_EQ(sent.body, R"({"messages":[{"role":"user","content":"a&b"}],"model":"qwen",)"
                       R"("stream":"yes","temperature":0.5,"z":{"b":1,"a":[true,null]}})");

  std::vector<LedgerRow> rows = Ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].task_id, "");
  EXPECT_EQ(rows[0].endpoint_id, id);
  EXPECT_EQ(rows[0].stage, "api-chat");
  EXPECT_EQ(rows[0].tokens_in, 1000);
  EXPECT_EQ(rows[0].tokens_out, 500);
  EXPECT_DOUBLE_EQ(rows[0].cost, 2 * 0.001 + 8 * 0.0005);
  EXPECT_DOUBLE_EQ(rows[0].frontier, 3 * 0.001 + 15 * 0.0005);
}

struct PlainUpstreamCase {
  std::string name;
  int status;
  std::string body;
  size_t ledger_rows;
};

TEST_F(GatewayTest, PlainCallRelaysAnyStatusAndRecordsOnlyReportedUsage) {
  const std::vector<PlainUpstreamCase> cases = {
      {"error status", 500, R"({"error":{"message":"model crashed"}})", 0},
      {"no usage", 200, R"({"choices":[]})", 0},
      {"zero usage", 200, R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", 0},
      {"only prompt tokens", 200, R"({"usage":{"prompt_tokens":7}})", 1},
      // A successful answer whose usage cannot be read was a call all the same: its row is the
      // unknown usage's, at 0.
      {"not JSON", 200, "<html>gateway timeout</html>", 1},
      {"invalid UTF-8", 200, "{\"x\":\"\xff\xfe\",\"usage\":{\"completion_tokens\":3}}", 1},
  };
  size_t rows = 0;
  for (const PlainUpstreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeHttp up{std::string(kHost)};
    up.on("POST", "/v1/chat/completions", Json(c.status, c.body));
    ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM endpoints", {}));
    AddEndpoint("ollama", up.url(), "qwen");
    RecordingWriter w = Post("/v1/chat/completions", R"({"model":"qwen"})");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    rows += c.ledger_rows;
    EXPECT_EQ(Ledger().size(), rows);
  }
}

// ---- streamed calls ----

TEST_F(GatewayTest, StreamedCallRelaysLinesAndRecordsTheLastUsage) {
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions",
        Stream({"data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}],\"usage\":null}\r\n\r\n",
                "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\ndata: {\"us",
                "age\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n", "data: [DONE]"}));
  std::string id = AddEndpoint("ollama", up.url(), "qwen", 0, 0);

  RecordingWriter w = Post("/v1/chat/completions", R"({"model":"qwen","stream":true})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.header("X-Ludra-Routed-Model"), "qwen");
  EXPECT_TRUE(w.streamed());
  EXPECT_FALSE(w.aborted());
  // The whole lines of each received piece go out in one write and flush, however the pieces
  // arrive.
  EXPECT_EQ(w.flushes(), w.writes());
  EXPECT_LE(w.writes(), 4);
  EXPECT_EQ(w.body(),
            "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}],\"usage\":null}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n"
            "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
            "data: [DONE]\n");

  std::vector<LedgerRow> rows = Ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].endpoint_id, id);
  EXPECT_EQ(rows[0].stage, "api-chat");
  EXPECT_EQ(rows[0].tokens_in, 10);
  EXPECT_EQ(rows[0].tokens_out, 5);
  EXPECT_DOUBLE_EQ(rows[0].cost, 0);
  EXPECT_DOUBLE_EQ(rows[0].frontier, 3 * 10 / 1e6 + 15 * 5 / 1e6);
}

// An upstream that sends its chunks together (a chunk a line, as model servers flush them) gets
// them relayed together: what one read brings goes out in one write, not a write a chunk.
TEST_F(GatewayTest, ChunksThatArriveTogetherGoOutTogether) {
  std::string body;
  std::string want;
  for (int i = 0; i < 8; ++i) {
    std::string line =
        "data: {\"choices\":[{\"delta\":{\"content\":\"t" + std::to_string(i) + "\"}}]}\n\n";
    want += line;
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    body += size + line + "\r\n";
  }
  body += "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
  want += "data: [DONE]\n\n";
  ludra::testing::RawServer up(
      1,
      [&](int) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
               body;
      },
      std::string(kHost));
  AddEndpoint("ollama", up.url(), "qwen", 0, 0);

  RecordingWriter w = Post("/v1/chat/completions", R"({"model":"qwen","stream":true})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.aborted());
  EXPECT_EQ(w.body(), want);
  // One read brings all nine chunks; a second is allowed for a machine that splits it. The
  // "[DONE]" line goes out on its own, once the call's rows are committed.
  EXPECT_LE(w.writes() - 1, 2);
  EXPECT_EQ(w.flushes(), w.writes());
}

// Notes, when "data: [DONE]" goes out, whether the call's ledger and audit rows are in the
// database by then: clients take the answer for whole at that line and read no further.
class DoneWatchingWriter : public RecordingWriter {
 public:
  explicit DoneWatchingWriter(store::Store& st) : st_(st) {}
  Status write(std::string_view data) override {
    if (data.find("data: [DONE]") != std::string_view::npos) {
      ledger_rows_at_done = Count("SELECT COUNT(*) FROM ledger WHERE tokens_in = 10");
      audit_rows_at_done =
          Count("SELECT COUNT(*) FROM audit_log WHERE target = '/v1/chat/completions'");
    }
    return RecordingWriter::write(data);
  }
  int64_t ledger_rows_at_done = -1;
  int64_t audit_rows_at_done = -1;

 private:
  int64_t Count(std::string_view sql) {
    int64_t n = -1;
    auto q = st_.DbForTest().Query(sql, {}, [&](store::Row& r) -> Status {
      n = store::ColInt(r, 0);
      return {};
    });
    EXPECT_TRUE(q) << q.error().message;
    return n;
  }
  store::Store& st_;
};

// "data: [DONE]" (and what follows it) is held until both of the call's rows are committed; the
// lines before it are not.
TEST_F(GatewayTest, DoneLineWaitsForTheCallsRows) {
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions",
        Stream({"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
                "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
                "data: [DONE]\n\n"}));
  AddEndpoint("ollama", up.url(), "qwen");
  DoneWatchingWriter w(st());
  net::Request r = MakeRequest("POST", "/v1/chat/completions", R"({"model":"qwen","stream":true})");
  handler()(r, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.aborted());
  EXPECT_TRUE(w.body().ends_with("data: [DONE]\n\n")) << w.body();
  EXPECT_EQ(w.ledger_rows_at_done, 1);
  EXPECT_EQ(w.audit_rows_at_done, 1);
}

TEST_F(GatewayTest, StreamedCallAsksForUsageKeepingOtherStreamOptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"stream":true})", R"({"include_usage":true})"},
      {R"({"stream":true,"stream_options":"x"})", R"({"include_usage":true})"},
      {R"({"stream":true,"stream_options":{"b":1,"include_usage":false}})",
       R"({"b":1,"include_usage":true})"},
  };
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions", Stream({"data: [DONE]\n\n"}));
  AddEndpoint("ollama", up.url(), "qwen");
  for (const auto& [body, options] : cases) {
    SCOPED_TRACE(body);
    RecordingWriter w = Post("/v1/chat/completions", body);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(json::parse(up.last().body)["stream_options"], json::parse(options));
  }
  EXPECT_TRUE(Ledger().empty());
}

// A streamed answer whose upstream fails keeps the upstream's status and error body: a client
// reading 200 would take the error for an empty stream.
TEST_F(GatewayTest, StreamedUpstreamErrorKeepsItsStatusAndBody) {
  const std::string error = R"({"error":{"message":"model \"x\" not found","type":"invalid"}})";
  fakes::FakeHttp up{std::string(kHost)};
  fakes::ScriptedResponse failing = Stream({error});
  failing.status = 404;
  failing.content_type = "application/json";
  up.on("POST", "/v1/chat/completions", failing);
  AddEndpoint("ollama", up.url(), "qwen");

  for (std::string_view path : {"/v1/chat/completions", "/chat"}) {
    SCOPED_TRACE(path);
    RecordingWriter w =
        Post(std::string(path), R"({"model":"qwen","stream":true,"messages":[{"role":"user"}]})");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), error);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
  }
  EXPECT_TRUE(Ledger().empty());
}

// One raw HTTP exchange on 127.0.0.2: the answer ends wherever `answer` ends, the connection
// closed.
ludra::testing::RawServer RawUpstream(std::string answer) {
  return ludra::testing::RawServer(
      1, [answer = std::move(answer)](int) { return answer; }, std::string(kHost));
}

// Statuses a client must not be given: outside 200-599 the answer is 502; No Content, Reset
// Content and Not Modified go out without the body the upstream sent along.
TEST_F(GatewayTest, StatusesNoClientMayGetAreNotRelayed) {
  const std::string body = R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})";
  auto answer = [&](std::string status_line, std::string_view extra = "") {
    return "HTTP/1.1 " + status_line +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra) + "Connection: close\r\n\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string answer;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"101 without a switch", answer("101 Switching Protocols", "Upgrade: websocket\r\n"), 502,
       "upstream: Post \"{url}/v1/chat/completions\": switched protocols unasked (status 101)\n"},
      {"600", answer("600 Beyond"), 502, "upstream: answered with status 600\n"},
      {"999", answer("999 Whatever"), 502, "upstream: answered with status 999\n"},
      {"205 with a body", answer("205 Reset Content"), 205, ""},
      {"200 stays whole", answer("200 OK"), 200, body},
      {"599 stays whole", answer("599 Odd"), 599, body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = RawUpstream(c.answer);
    ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM endpoints", {}));
    AddEndpoint("ollama", up.url(), "qwen");
    RecordingWriter w = Post("/v1/chat/completions", R"({"model":"qwen"})");
    EXPECT_EQ(w.status(), c.status);
    std::string want = c.body;
    if (size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, up.url());
    EXPECT_EQ(w.body(), want);
  }
}

// An upstream that answers "101 Switching Protocols" to every request, which nobody asked for,
// then keeps each connection open and sends nothing more until it is destroyed.
class UnaskedSwitch {
 public:
  UnaskedSwitch() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(kHost).c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~UnaskedSwitch() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the waiting accept
    thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  std::string url() const { return "http://" + std::string(kHost) + ":" + std::to_string(port_); }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      held_.push_back(c);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // the serving thread's until it ends
  std::thread thread_;
};

// What is given up at once cannot wait for the upstream to close: a switch nobody asked for is
// answered 502 while the upstream still holds its connection open, plain, streamed and proxied.
TEST_F(GatewayTest, AnUnaskedSwitchKeptOpenIsAnswered502AtOnce) {
  auto up = std::make_unique<UnaskedSwitch>();
  AddEndpoint("ollama", up->url(), "qwen");
  const std::string url = up->url();
  struct Case {
    std::string path, body;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", R"({"model":"qwen"})"},
      {"/v1/chat/completions", R"({"model":"qwen","stream":true})"},
      {"/chat", R"({"model":"qwen","messages":[{"role":"user"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    std::atomic<bool> done{false};
    int status = 0;
    std::string body;
    std::thread call([&] {
      RecordingWriter w = Post(c.path, c.body);
      status = w.status();
      body = w.body();
      done = true;
    });
    // The bound only keeps a broken relay from hanging the test; the upstream never closes.
    bool answered = ludra::testing::WaitUntil([&] { return done.load(); }, std::chrono::minutes(1));
    if (!answered) up.reset();  // closes the held connections, so the call ends
    call.join();
    ASSERT_TRUE(answered) << "no answer while the upstream held its connection open";
    EXPECT_EQ(status, 502);
    EXPECT_EQ(body, "upstream: Post \"" + url +
                        "/v1/chat/completions\": switched protocols unasked (status 101)\n");
  }
  EXPECT_TRUE(Ledger().empty());
}

// An upstream stream that breaks off is given up (no end, the connection reset), so the client
// cannot take the part it got for the whole answer; the usage seen before the break is recorded.
TEST_F(GatewayTest, UpstreamBreakingOffMidStreamIsGivenUp) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string until_close =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  auto chunk = [](std::string_view s) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", s.size());
    return std::string(size) + std::string(s) + "\r\n";
  };
  const std::string usage = "data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n\n";
  struct Case {
    std::string name;
    std::string answer;  // all the upstream sends before it closes the connection
    size_t ledger_rows;
  };
  const std::vector<Case> cases = {
      {"chunked, closed mid-line after usage", chunked + chunk(usage + "data: {\"cho"), 1},
      {"chunked, closed without usage", chunked + chunk("data: {\"choices\":[]}\n\n"), 0},
      {"ended by the close, no [DONE]", until_close + usage, 1},
      {"short of its length",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 500\r\n\r\n" + usage,
       1},
      {"a line over 1 MiB", chunked + chunk(usage + std::string((1 << 20) + 16, 'x')), 1},
  };
  size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = RawUpstream(c.answer);
    ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM endpoints", {}));
    AddEndpoint("ollama", up.url(), "qwen");
    RecordingWriter w = Post("/v1/chat/completions", R"({"model":"qwen","stream":true})");
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.streamed());
    EXPECT_TRUE(w.aborted());
    rows += c.ledger_rows;
    EXPECT_EQ(Ledger().size(), rows);
  }
}

// A plain answer that never arrives whole is no answer: the client learns why.
TEST_F(GatewayTest, PlainAnswerShortOfItsLengthIsAFailure) {
  auto up = RawUpstream(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n" +
      Completion("cut", 4, 2));
  AddEndpoint("ollama", up.url(), "qwen");
  RecordingWriter w = Post("/v1/chat/completions", R"({"model":"qwen"})");
  EXPECT_EQ(w.status(), 502) << w.body();
  EXPECT_TRUE(w.body().starts_with("upstream: ")) << w.body();
  EXPECT_TRUE(Ledger().empty());
}

// What the gateway holds before relaying it (a plain answer, a failed stream's error body) has a
// limit: an endpoint that sends more gets its call failed, not the coordinator's memory filled.
TEST_F(GatewayTest, AnswersTooLargeToHoldAreNoAnswer) {
  const size_t too_many = (16 << 20) + 1;
  struct Case {
    std::string name;
    std::string head;
    std::string request;
  };
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", R"({"model":"qwen"})"},
      {"a stream's error body", "HTTP/1.1 500 Internal Server Error\r\n",
       R"({"model":"qwen","stream":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = RawUpstream(c.head + "Content-Length: " + std::to_string(too_many) + "\r\n\r\n" +
                          std::string(too_many, ' '));
    ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM endpoints", {}));
    AddEndpoint("ollama", up.url(), "qwen");
    RecordingWriter w = Post("/v1/chat/completions", c.request);
    EXPECT_EQ(w.status(), 502);
    EXPECT_NE(w.body().find("answer larger than 16777216 bytes"), std::string::npos) << w.body();
  }
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(GatewayTest, StreamPassesInvalidUtf8ThroughAndStillReadsUsage) {
  const std::string bad = "data: {\"choices\":[{\"delta\":{\"content\":\"\xc3\x28\xff\"}}]}\n\n";
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions",
        Stream({bad,
                "data: {\"x\":\"\xfe\",\"usage\":{\"prompt_tokens\":1,"
                "\"completion_tokens\":1}}\n\n",
                "data: [DONE]\n\n"}));
  AddEndpoint("ollama", up.url(), "qwen");
  RecordingWriter w = Post("/v1/chat/completions", R"({"model":"qwen","stream":true})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.body().starts_with(bad)) << w.body();
  ASSERT_EQ(Ledger().size(), 1u);
  EXPECT_EQ(Ledger()[0].tokens_in, 1);
}

// Notes the handler's first write to the client.
class FirstWriteWriter : public RecordingWriter {
 public:
  Status write(std::string_view data) override {
    Status st = RecordingWriter::write(data);
    wrote = true;
    return st;
  }
  std::atomic<bool> wrote{false};
};

// A client that leaves while the upstream is still thinking ends the upstream call at once, and
// nothing is recorded.
TEST_F(GatewayTest, ClientLeavingAbortsAHangingUpstream) {
  fakes::FakeHttp up{std::string(kHost)};
  fakes::ScriptedResponse hang;
  hang.headers = kClose;
  hang.content_type = "text/event-stream";
  hang.stream = [&up](const fakes::StreamWrite& write) {
    if (!write("data: {\"usage\":{\"prompt_tokens\":3}}\n\n")) return;
    up.sleep(std::chrono::minutes(5));
  };
  up.on("POST", "/v1/chat/completions", hang);
  AddEndpoint("ollama", up.url(), "qwen");

  for (std::string_view path : {"/v1/chat/completions", "/chat"}) {
    SCOPED_TRACE(path);
    size_t before = up.count();
    std::stop_source leave;
    net::Request r = MakeRequest("POST", std::string(path),
                                 R"({"model":"qwen","stream":true,"messages":[{"role":"user"}]})");
    r.set_stop_token_for_test(leave.get_token());
    // The client leaves once the first line has reached it, not merely the upstream: a stop
    // before the upstream's first byte would fail the call before any answer.
    FirstWriteWriter w;
    std::jthread client_leaves([&] {
      (void)ludra::testing::WaitUntil([&] { return w.wrote.load(); }, std::chrono::minutes(2),
                                      std::chrono::milliseconds(2));
      leave.request_stop();
    });
    handler()(r, w);
    client_leaves.join();
    EXPECT_GT(up.count(), before);
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.aborted());
  }
  // The usage seen before the client left is what the call used.
  ASSERT_EQ(Ledger().size(), 1u);
  EXPECT_EQ(Ledger()[0].tokens_in, 3);
}

// What a relayed call keeps, its body until the model has read it and an answer held whole, is
// charged to its party for as long as it is kept, and refused past the party's room.
TEST_F(GatewayTest, WhatARelayedCallKeepsIsChargedToItsParty) {
  fakes::FakeHttp up{std::string(kHost)};
  fakes::ScriptedResponse stall;
  stall.headers = kClose;
  stall.status = 500;
  stall.content_type = "application/json";
  const size_t held_part = 1 << 20;
  stall.stream = [&up, held_part](const fakes::StreamWrite& write) {
    if (!write(std::string(held_part, 'e'))) return;
    up.sleep(std::chrono::minutes(5));
  };
  up.on("POST", "/v1/chat/completions", stall);
  AddEndpoint("ollama", up.url(), "qwen");
  // A party's room is an eighth of the budget: 8 MiB.
  auto account = std::make_shared<net::Account>(net::Account::Limits{.budget = 64 << 20});
  auto call = [&](size_t body_bytes) {
    net::Request r = MakeRequest("POST", "/v1/chat/completions",
                                 R"({"model":"qwen","messages":[{"role":"user","content":")" +
                                     std::string(body_bytes, 'b') + R"("}]})");
    r.set_charge_source([account](net::Held kind) {
      return account->charge(kind, {"10.0.0.1", "p"});
    });
    return r;
  };
  {
    SCOPED_TRACE("past the party's room");
    RecordingWriter w = Serve(handler(), call(9 << 20));
    EXPECT_EQ(w.status(), 503);
    EXPECT_NE(w.body().find("server busy"), std::string::npos) << w.body();
  }
  {
    SCOPED_TRACE("held while the endpoint stalls");
    const size_t body = 4 << 20;
    std::stop_source leave;
    net::Request r = call(body);
    r.set_stop_token_for_test(leave.get_token());
    RecordingWriter w;
    std::jthread client([&] { handler()(r, w); });
    EXPECT_TRUE(ludra::testing::WaitUntil(
        [&] { return account->held(net::Held::kept) >= body + held_part; },
        std::chrono::minutes(2)))
        << account->held(net::Held::kept);
    leave.request_stop();
    client.join();
    EXPECT_TRUE(ludra::testing::WaitUntil([&] { return account->held(net::Held::kept) == 0; },
                                          std::chrono::minutes(2)))
        << account->held(net::Held::kept);
  }
}

// ---- failures before any answer ----

TEST_F(GatewayTest, BadBodiesAndUnusableUpstreamsGetTheirStatus) {
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions", Json(200, Completion("ok", 1, 1)));
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string address;  // of the one endpoint; "" for the fake
    int status;
    std::string text;  // the answer's start
  };
  const std::vector<Case> cases = {
      {"not JSON", "/v1/chat/completions", "model=x", "", 400, "invalid JSON body\n"},
      {"an array", "/v1/chat/completions", "[1,2]", "", 400, "invalid JSON body\n"},
      {"a string", "/v1/chat/completions", "\"hi\"", "", 400, "invalid JSON body\n"},
      {"null", "/v1/chat/completions", "null", "", 400, "invalid JSON body\n"},
      {"trailing bytes", "/v1/chat/completions", "{} {}", "", 400, "invalid JSON body\n"},
      {"empty", "/v1/chat/completions", "", "", 400, "invalid JSON body\n"},
      {"refused", "/v1/chat/completions", "{}", "http://127.0.0.2:1", 502,
       "upstream: Post \"http://127.0.0.2:1/v1/chat/completions\": "},
      {"no scheme", "/v1/chat/completions", "{}", "gpu1:11434", 502, "upstream: "},
      {"control character", "/v1/chat/completions", "{}", "http://gpu\n1", 500,
       "parse \"http://gpu\\n1/v1/chat/completions\": net/url: invalid control character"},
      {"proxy not JSON", "/chat", "{", "", 400, ""},
      {"proxy messages not objects", "/chat", R"({"model":"qwen","messages":[1]})", "", 400, ""},
      {"proxy no model", "/chat", R"({"messages":[{}]})", "", 400,
       "model and messages are required\n"},
      {"proxy empty messages", "/chat", R"({"model":"qwen","messages":[]})", "", 400,
       "model and messages are required\n"},
      {"proxy unknown model", "/chat", R"({"model":"nope","messages":[{}]})", "", 400,
       "no reachable endpoint serves model nope: no endpoint of this model is registered (ludra "
       "endpoints lists those that are)\n"},
      {"proxy refused", "/chat", R"({"model":"qwen","messages":[{}]})", "http://127.0.0.2:1", 502,
       "upstream: "},
      {"proxy no scheme", "/chat", R"({"model":"qwen","messages":[{}]})", "gpu1:11434", 502,
       "upstream: Post \"gpu1:11434/v1/chat/completions\": unsupported protocol scheme"},
      {"stream no scheme", "/v1/chat/completions", R"({"stream":true})", "gpu1:11434", 502,
       "upstream: Post \"gpu1:11434/v1/chat/completions\": unsupported protocol scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM endpoints", {}));
    AddEndpoint("ollama", c.address.empty() ? up.url() : c.address, "qwen");
    RecordingWriter w = Post(c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_TRUE(w.body().starts_with(c.text)) << w.body();
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.header_fields().has("X-Ludra-Routed-Model"));
  }
  EXPECT_TRUE(Ledger().empty());
}

// A relayed call carries the coordinators it passed through; one that comes back to this one is
// refused on entry, before its body is read or any endpoint is called, at both doors.
TEST_F(GatewayTest, ACallThatComesBackIsRefusedOnEntry) {
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions", Json(200, Completion("ok", 1, 1)));
  AddEndpoint("ollama", up.url(), "qwen");

  // What this coordinator puts on its calls, after the marks a call came with.
  RecordingWriter relayed =
      Serve(handler(), MakeRequest("POST", "/v1/chat/completions", R"({"model":"qwen"})",
                                   {{kRelayMarkHeader, "other-coordinator"}}));
  ASSERT_EQ(relayed.status(), 200) << relayed.body();
  ASSERT_EQ(up.count(), 1u);
  std::string mark = up.last().header(kRelayMarkHeader);
  ASSERT_TRUE(mark.starts_with("other-coordinator, ")) << mark;
  const std::string ours = mark.substr(std::string("other-coordinator, ").size());
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours.find(','), std::string::npos) << mark;

  const std::vector<std::string> returning = {ours, "a, " + ours + ", b",
                                              "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p"};
  for (std::string path : {"/v1/chat/completions", "/chat"}) {
    for (const std::string& m : returning) {
      SCOPED_TRACE(path + " " + m);
      RecordingWriter w = Serve(
          handler(), MakeRequest("POST", path, R"({"model":"qwen","messages":[{"role":"user"}]})",
                                 {{kRelayMarkHeader, m}}));
      EXPECT_EQ(w.status(), 508);
      EXPECT_EQ(w.body(), "endpoint leads back to this coordinator\n");
    }
  }
  EXPECT_EQ(up.count(), 1u);

  // With authentication on: a user's call is relayed, and the call that comes back carries no
  // credential of the user's. It is refused as a loop, not as unauthenticated.
  server().SetAuth(true);
  auto user = st().CreateToken("dev", "user", "");
  ASSERT_TRUE(user) << user.error();
  auto call = MakeRequest("POST", "/v1/chat/completions", R"({"model":"qwen"})");
  ASSERT_EQ(Serve(handler(), testing::WithBearer(call, user->secret)).status(), 200);
  ASSERT_EQ(up.count(), 2u);
  RecordingWriter back =
      Serve(handler(), MakeRequest("POST", "/v1/chat/completions", R"({"model":"qwen"})",
                                   {{kRelayMarkHeader, up.last().header(kRelayMarkHeader)}}));
  EXPECT_EQ(back.status(), 508) << back.body();
  EXPECT_EQ(up.count(), 2u);
}

TEST_F(GatewayTest, OddModelNamesAndLargeBodiesPassThrough) {
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions", Json(200, Completion("ok", 0, 0)));
  AddEndpoint("ollama", up.url(), "qwen");

  // A name with control characters serves no endpoint and routes like "auto".
  RecordingWriter odd = Post("/v1/chat/completions", R"({"model":"q\u0000w\r\nX-Evil: 1"})");
  EXPECT_EQ(odd.status(), 200);
  EXPECT_EQ(odd.header("X-Ludra-Routed-Model"), "qwen");
  EXPECT_EQ(json::parse(up.last().body)["model"], "qwen");

  json messages = json::array();
  for (int i = 0; i < 20000; ++i) messages.push_back({{"role", "user"}, {"content", "word"}});
  RecordingWriter big =
      Post("/v1/chat/completions", json{{"model", "qwen"}, {"messages", messages}}.dump());
  EXPECT_EQ(big.status(), 200);
  EXPECT_EQ(json::parse(up.last().body)["messages"], messages);
}

// ---- the chat proxy ----

TEST_F(GatewayTest, ProxyRelaysTheUpstreamStreamByteForByte) {
  const std::string stream = "data: {\"a\":1}\r\n\r\nno line feed \xff at the end";
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions", Stream({stream.substr(0, 9), stream.substr(9)}));
  AddEndpoint("ollama", up.url("/"), "qwen");

  RecordingWriter w =
      Post("/chat", R"({"model":"qwen","messages":[{"role":"user","content":"hi","n":2}],)"
                    R"("stream":false,"temperature":1})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.header("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.body(), stream);
  EXPECT_TRUE(w.streamed());

  fakes::RecordedRequest sent = up.last();
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.body,
            R"({"messages":[{"role":"user","content":"hi","n":2}],"model":"qwen","stream":true})");
  EXPECT_TRUE(Ledger().empty());
}

// ---- capability scores ----

TEST_F(GatewayTest, CapabilityScoresAreSetAndListedHighestFirst) {
  RecordingWriter empty = Get("/models/capability");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "[]\n");

  RecordingWriter set = Post("/models/capability", R"({"model":"a","score":0.25})");
  EXPECT_EQ(set.status(), 200);
  EXPECT_EQ(set.body(), "{\"model\":\"a\",\"score\":0.25}\n");
  ASSERT_EQ(Post("/models/capability", R"({"model":"b","score":0.75})").status(), 200);

  json list = Get("/models/capability").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["model"], "b");
  EXPECT_EQ(list[1]["model"], "a");
  EXPECT_EQ(list[1]["score"], 0.25);

  RecordingWriter no_model = Post("/models/capability", R"({"score":1})");
  EXPECT_EQ(no_model.status(), 400);
  EXPECT_EQ(no_model.body(), "model is required\n");
  EXPECT_EQ(Post("/models/capability", R"({"model":"a","score":"high"})").status(), 400);
}

// ---- usage lines ----

TEST(ParseUsageLine, ReadsOnlyDataLinesWithPositiveUsage) {
  struct Case {
    std::string line;
    std::optional<std::pair<int64_t, int64_t>> usage;
    bool unknown = false;  // a count that does not decode
  };
  const std::vector<Case> cases = {
      {R"(data: {"usage":{"prompt_tokens":10,"completion_tokens":5}})", {{10, 5}}},
      {R"(  data:{"usage":{"prompt_tokens":0,"completion_tokens":2}}  )", {{0, 2}}},
      {R"(data: {"Usage":{"Prompt_Tokens":4}})", {{4, 0}}},
      {R"(data: {"\u0075sage":{"prompt_tokens":6}})", {{6, 0}}},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"(data: {"usage":null})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1.5}})", {{0, 0}}, true},
      {R"(data: {"usage":{"completion_tokens":"12"}})", {{0, 0}}, true},
      {R"(data: {"usage":"lots"})", {{0, 0}}, true},
      {R"(data: {"choices":[]})", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"data:", std::nullopt},
      {R"({"usage":{"prompt_tokens":1}})", std::nullopt},
      {R"(event: {"usage":{"prompt_tokens":1}})", std::nullopt},
      // A line that may report usage but cannot be read reports it unknown.
      {R"(data: {"usage":{"prompt_tokens":1}} trailing)", {{0, 0}}, true},
      {R"(data: {"usage":{"prompt_tokens":1},"logprobs":[1e400]})", {{0, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<ChatUsage> got = parseUsageLine(c.line);
    ASSERT_EQ(got.has_value(), c.usage.has_value());
    if (got) {
      EXPECT_EQ(got->prompt_tokens, c.usage->first);
      EXPECT_EQ(got->completion_tokens, c.usage->second);
      EXPECT_EQ(!got->unknown.empty(), c.unknown) << got->unknown;
    }
  }
}

}  // namespace
}  // namespace ludra::api

namespace ludra::api {
namespace {

// A call whose rows cannot be committed (a full disk) is not answered as if they were: the plain
// call answers 503 with a plain text and a log line, the stream is given up without its end, and
// nothing stands in the ledger or the audit log for either.
TEST_F(GatewayTest, CallsWhoseRowsCannotBeCommittedAreNotAnswered) {
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions", Json(200, Completion("paid for", 10, 5)));
  AddEndpoint("ollama", up.url(), "qwen", 1, 1);
  fakes::FakeHttp streaming{std::string(kHost)};
  streaming.on("POST", "/v1/chat/completions",
               Stream({"data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
                       "data: [DONE]\n\n"}));
  AddEndpoint("ollama", streaming.url(), "streamer", 1, 1);

  ludra::testing::LogLines logs;
  st().DbForTest().FailCommitsForTest(true);
  RecordingWriter plain = Post("/v1/chat/completions", R"({"model":"qwen"})");
  RecordingWriter stream = Post("/v1/chat/completions", R"({"model":"streamer","stream":true})");
  st().DbForTest().FailCommitsForTest(false);

  EXPECT_EQ(plain.status(), 503);
  EXPECT_EQ(plain.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.body(), "the call's records could not be saved; its answer is withheld\n");
  EXPECT_EQ(plain.body().find("paid for"), std::string::npos);
  EXPECT_TRUE(stream.aborted());
  EXPECT_EQ(stream.body().find("[DONE]"), std::string::npos) << stream.body();
  EXPECT_TRUE(Ledger().empty());
  int64_t audit = -1;
  ASSERT_TRUE(
      st().DbForTest().Query("SELECT COUNT(*) FROM audit_log", {}, [&](store::Row& r) -> Status {
        audit = store::ColInt(r, 0);
        return {};
      }));
  EXPECT_EQ(audit, 0);
  bool logged = false;
  for (const std::string& line : logs.lines()) {
    logged = logged || line.find("answer withheld") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Once rows commit again, the same call is answered and recorded.
  RecordingWriter again = Post("/v1/chat/completions", R"({"model":"qwen"})");
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(Ledger().size(), 1u);
}

// Usage counts are the model server's input: through a plain or a streamed call, a negative count
// is 0, an impossible one or one that does not decode is unknown usage (the call's row recorded at
// 0, and a log line), and an error answer's usage is not spend.
TEST_F(GatewayTest, ReportedUsageIsMadeSaneBeforeItIsRecorded) {
  struct Case {
    std::string name;
    int status;
    std::string usage;  // the "usage" object the upstream reports
    bool recorded;
    int64_t want_in;
    int64_t want_out;
    bool unknown = false;  // logged as unknown usage
  } cases[] = {
      {"negative prompt", 200, R"({"prompt_tokens":-5000000000000,"completion_tokens":7})", true, 0,
       7},
      {"9e18 completion", 200, R"({"prompt_tokens":3,"completion_tokens":9000000000000000000})",
       true, 0, 0, true},
      {"beyond the bound", 200, R"({"prompt_tokens":100000001,"completion_tokens":1})", true, 0, 0,
       true},
      {"1e300", 200, R"({"prompt_tokens":1e300,"completion_tokens":7})", true, 0, 0, true},
      {"2^63", 200, R"({"prompt_tokens":5,"completion_tokens":9223372036854775808})", true, 0, 0,
       true},
      {"a fraction", 200, R"({"prompt_tokens":12.7,"completion_tokens":7})", true, 0, 0, true},
      {"a string", 200, R"({"prompt_tokens":"12","completion_tokens":7})", true, 0, 0, true},
      {"an object", 200, R"({"prompt_tokens":{},"completion_tokens":7})", true, 0, 0, true},
      {"not an object", 200, R"([12, 7])", true, 0, 0, true},
      {"both negative", 200, R"({"prompt_tokens":-1,"completion_tokens":-1})", false, 0, 0},
      {"error answer", 500, R"({"prompt_tokens":1000,"completion_tokens":1000})", false, 0, 0},
      {"at the bound", 200, R"({"prompt_tokens":100000000,"completion_tokens":0})", true, 100000000,
       0},
  };
  for (bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (streamed ? " (streamed)" : " (plain)"));
      ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM ledger", {}));
      ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM endpoints", {}));
      fakes::FakeHttp up{std::string(kHost)};
      std::string body = R"({"choices":[],"usage":)" + c.usage + "}";
      if (!streamed || c.status != 200) {
        fakes::ScriptedResponse r = Json(c.status, body);
        up.on("POST", "/v1/chat/completions", r);
      } else {
        up.on("POST", "/v1/chat/completions", Stream({"data: " + body + "\n\ndata: [DONE]\n\n"}));
      }
      AddEndpoint("ollama", up.url(), "qwen", 2, 8);
      ludra::testing::LogLines logs;
      RecordingWriter w =
          Post("/v1/chat/completions",
               streamed ? R"({"model":"qwen","stream":true})" : R"({"model":"qwen"})");
      EXPECT_EQ(w.status(), c.status);
      // The answer is relayed whatever its usage said.
      if (c.status == 200) {
        EXPECT_NE(w.body().find(R"("choices")"), std::string::npos) << w.body();
      }
      int unknown_lines = 0;
      for (const std::string& line : logs.lines()) {
        unknown_lines += line.find("unknown usage (0)") != std::string::npos;
      }
      EXPECT_EQ(unknown_lines, c.unknown ? 1 : 0);
      std::vector<LedgerRow> rows = Ledger();
      ASSERT_EQ(rows.size(), c.recorded ? 1u : 0u);
      if (!c.recorded) continue;
      EXPECT_EQ(rows[0].tokens_in, c.want_in);
      EXPECT_EQ(rows[0].tokens_out, c.want_out);
      EXPECT_DOUBLE_EQ(rows[0].cost, 2 * c.want_in / 1e6 + 8 * c.want_out / 1e6);
      EXPECT_DOUBLE_EQ(rows[0].frontier, 3 * c.want_in / 1e6 + 15 * c.want_out / 1e6);
    }
  }
  // The cost summary stays a sum of sane figures.
  auto sum = st().CostSince(0);
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_GE(sum->frontier_spent, 0);
  EXPECT_LE(sum->frontier_spent, 2 * 100);
}

// A database file deleted under the running coordinator takes no more writes: requests that may
// write answer 503, reads are still answered.
TEST_F(GatewayTest, ADeletedDatabaseMakesWritesAnswer503) {
  std::filesystem::remove(dir() + "/ludra.db");
  ASSERT_TRUE(ludra::testing::WaitUntil(
      [&] { return Post("/models/capability", R"({"model":"m","score":1})").status() == 503; },
      std::chrono::seconds(30)));
  RecordingWriter w = Post("/tasks", R"({"brief":"lost?"})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_NE(w.body().find("deleted or replaced"), std::string::npos) << w.body();
  EXPECT_EQ(w.body().find(dir()), std::string::npos) << w.body();
  EXPECT_EQ(Get("/models/capability").status(), 200);
}

}  // namespace
}  // namespace ludra::api

namespace ludra::api {
namespace {

// n empty objects in an array: about 110 bytes of tree for every 3 bytes of text.
std::string EmptyObjects(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
  return s + "]";
}

// The doors read only what they route on: a conversation of more values than any reader builds
// passes on as its text, byte for byte, while a key that is read holds only the values its
// reader's budget allows; a request read into a record is held to the reader's budget.
TEST_F(GatewayTest, BodiesPassOnAsTextAndOnlyWhatRoutesIsRead) {
  fakes::FakeHttp up{std::string(kHost)};
  up.on("POST", "/v1/chat/completions", Stream({"data: [DONE]\n\n"}));
  AddEndpoint("ollama", up.url(), "qwen");
  const std::string crowd = EmptyObjects(ludra::json::kMaxValues + 10);
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string sent;  // the upstream body; for a refusal, the answer's error
  };
  const std::vector<Case> cases = {
      {"gateway, plain", "/v1/chat/completions",
       R"({"temperature":1.0e0,"messages":)" + crowd + R"(,"model":"auto","a":"\u00e9<"})", 200,
       R"({"a":"\u00e9<","messages":)" + crowd + R"(,"model":"qwen","temperature":1.0e0})"},
      {"gateway, streamed", "/v1/chat/completions",
       R"({"stream":true,"messages":)" + crowd + R"(, "x" : [ 1 ]})", 200,
       R"({"messages":)" + crowd +
           R"(,"model":"qwen","stream":true,"stream_options":{"include_usage":true},"x":[ 1 ]})"},
      {"gateway, a model of many values", "/v1/chat/completions", R"({"model":)" + crowd + "}", 400,
       "invalid JSON body"},
      {"chat proxy", "/chat", R"({"model":"qwen","messages":)" + crowd + R"(,"z":1})", 200,
       R"({"messages":)" + crowd + R"(,"model":"qwen","stream":true})"},
      {"chat proxy, a model of many values", "/chat", R"({"messages":[{}],"model":)" + crowd + "}",
       400, "JSON holds more values than 1000 (the most read here)"},
      {"chat proxy, a message not an object", "/chat", R"({"model":"qwen","messages":[{},"x"]})",
       400, R"(json: cannot unmarshal string into field "messages" of type object)"},
      {"chat proxy, no messages", "/chat", R"({"model":"qwen","messages":[ ]})", 400,
       "model and messages are required"},
      {"a request read into a record", "/models/capability", R"({"model":)" + crowd + "}", 400,
       "JSON holds more values than " + std::to_string(ludra::json::kMaxValues) +
           " (the most read here)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = up.count();
    RecordingWriter w = Post(c.path, c.body);
    ASSERT_EQ(w.status(), c.status) << w.body().substr(0, 200);
    if (c.status == 200) {
      ASSERT_EQ(up.count(), before + 1);
      EXPECT_EQ(up.last().body, c.sent);
    } else {
      EXPECT_EQ(up.count(), before);
      EXPECT_EQ(w.body(), c.sent + "\n");
    }
  }
}

// An answer whose usage cannot be read, for any reason, was still a call made: it gets the
// unknown-usage row of 0 and a log line, and its answer goes to the client as it came.
TEST_F(GatewayTest, UsageThatCannotBeReadStillGivesItsRow) {
  const std::string overflow = R"({"choices":[{"logprobs":{"content":[{"logprob":1e400}]}}],)"
                               R"("usage":{"prompt_tokens":7,"completion_tokens":3}})";
  struct Case {
    std::string name;
    bool stream;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"plain, a number out of range beside the usage", false, overflow},
      {"streamed, a number out of range beside the usage", true,
       "data: " + overflow + "\n\ndata: [DONE]\n\n"},
      {"plain, a usage of more values than its reader builds", false,
       R"({"usage":)" + EmptyObjects(5000) + "}"},
      {"plain, not JSON", false, "usage: seven"},
  };
  size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeHttp up{std::string(kHost)};
    up.on("POST", "/v1/chat/completions", c.stream ? Stream({c.answer}) : Json(200, c.answer));
    ASSERT_TRUE(st().DbForTest().Exec("DELETE FROM endpoints", {}));
    AddEndpoint("ollama", up.url(), "qwen", 1, 1);
    ludra::testing::LogLines log;
    RecordingWriter w = Post("/v1/chat/completions", c.stream ? R"({"stream":true})" : "{}");
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.aborted());
    EXPECT_EQ(w.body(), c.answer);
    std::vector<LedgerRow> ledger = Ledger();
    ASSERT_EQ(ledger.size(), ++rows);
    EXPECT_EQ(ledger.back().tokens_in, 0);
    EXPECT_EQ(ledger.back().tokens_out, 0);
    EXPECT_EQ(ledger.back().stage, "api-chat");
    bool logged = false;
    for (const std::string& line : log.lines()) {
      logged |= line.find("usage unreadable") != std::string::npos &&
                line.find("recorded as unknown usage (0)") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

// An endpoint that goes on sending after "data: [DONE]" is read no further than the tail kept:
// the client gets the whole stream with its end, and the upstream call ends.
TEST_F(GatewayTest, WhatFollowsTheEndOfAStreamIsKeptOnlyUpToItsBound) {
  fakes::FakeHttp up{std::string(kHost)};
  const std::string head =
      "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n";
  std::atomic<bool> stopped{false};
  fakes::ScriptedResponse endless;
  endless.headers = kClose;
  endless.content_type = "text/event-stream";
  endless.stream = [&](const fakes::StreamWrite& write) {
    if (!write(head)) return;
    std::string more;
    while (more.size() < (64 << 10)) more += "data: {\"choices\":[]}\n\n";
    // Until the gateway stops reading: a gateway that kept it all would never stop.
    while (write(more)) {
    }
    stopped = true;
  };
  up.on("POST", "/v1/chat/completions", endless);
  AddEndpoint("ollama", up.url(), "qwen");

  RecordingWriter w = Post("/v1/chat/completions", R"({"stream":true})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.aborted());
  ASSERT_TRUE(w.body().starts_with(head)) << w.body().substr(0, 200);
  EXPECT_LE(w.body().size(), head.size() + (64 << 10));
  EXPECT_TRUE(ludra::testing::WaitUntil([&] { return stopped.load(); }, std::chrono::minutes(2),
                                        std::chrono::milliseconds(5)));
  std::vector<LedgerRow> rows = Ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tokens_in, 2);
  EXPECT_EQ(rows[0].tokens_out, 1);
}

// One party's slow calls take an endpoint's places past its share while nobody else calls, but
// never the place kept for parties holding none; the party is the one every other share counts:
// an address without a credential (anonymous addresses bounded together), a person whatever their
// addresses, each machine of a fleet's runner token with the fleet as one. Its next call is refused
// as its own (429), and another party's call is served beside them.
TEST_F(GatewayTest, OnePartysCallsLeaveAnotherPartyItsPlaceAtAnEndpoint) {
  SetMaxRelayedPerEndpoint(4);
  const records::Principal nobody;
  auto token = [](std::string id, std::string role) {
    records::Principal p;
    p.id = std::move(id);
    p.name = p.id;
    p.role = std::move(role);
    return p;
  };
  const records::Principal alice = token("tok-alice", "user");
  const records::Principal fleet = token("tok-fleet", "runner");
  const records::Principal bob = token("tok-bob", "user");
  struct Call {
    records::Principal who;
    std::string ip;
  };
  struct Case {
    std::string name;
    std::vector<Call> holders;  // each holds a place
    Call refused;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      // Anonymous addresses together hold half the places.
      {"one address",
       {{nobody, "192.0.2.1"}, {nobody, "192.0.2.1"}},
       {nobody, "192.0.2.1"},
       "endpoint busy: 2 of your calls in flight to it\n"},
      {"a user's token on many addresses",
       {{alice, "192.0.2.1"}, {alice, "192.0.2.2"}, {alice, "192.0.2.3"}},
       {alice, "192.0.2.4"},
       "endpoint busy: 3 of your calls in flight to it\n"},
      {"a fleet's token on many machines",
       {{fleet, "192.0.2.1"}, {fleet, "192.0.2.2"}, {fleet, "192.0.2.3"}},
       {fleet, "192.0.2.4"},
       "endpoint busy: 3 calls of your token in flight to it\n"},
  };

  struct Caller {
    std::stop_source leave;
    FirstWriteWriter w;
    std::jthread thread;
  };
  std::string model;
  auto request = [&model](const Call& c) {
    net::Request r = MakeRequest("POST", "/v1/chat/completions",
                                 R"({"stream":true,"model":")" + model + R"("})");
    r.set_remote(c.ip, 40000);
    if (!c.who.id.empty()) KeepPrincipal(r, c.who);
    return r;
  };
  auto call = [&](Caller& caller, const Call& c) {
    caller.thread = std::jthread([&caller, r = request(c), this]() mutable {
      r.set_stop_token_for_test(caller.leave.get_token());
      handler()(r, caller.w);
    });
    EXPECT_TRUE(ludra::testing::WaitUntil([&] { return caller.w.wrote.load(); },
                                          std::chrono::minutes(2), std::chrono::milliseconds(2)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own endpoint: a call's place is given back only once its upstream call ends.
    fakes::FakeHttp up{std::string(kHost)};
    fakes::ScriptedResponse hang;
    hang.headers = kClose;
    hang.content_type = "text/event-stream";
    hang.stream = [&up](const fakes::StreamWrite& write) {
      if (!write("data: {\"choices\":[]}\n\n")) return;
      up.sleep(std::chrono::minutes(5));
    };
    up.on("POST", "/v1/chat/completions", hang);
    model = "qwen-" + std::to_string(&c - cases.data());
    AddEndpoint("ollama", up.url(), model);
    std::vector<std::unique_ptr<Caller>> callers;
    for (const Call& h : c.holders) {
      callers.push_back(std::make_unique<Caller>());
      call(*callers.back(), h);
      EXPECT_EQ(callers.back()->w.status(), 200);
    }
    net::Request extra = request(c.refused);
    RecordingWriter refused = Serve(handler(), extra);
    EXPECT_EQ(refused.status(), 429);
    EXPECT_EQ(refused.header("Retry-After"), "2");
    EXPECT_EQ(refused.body(), c.refusal);
    callers.push_back(std::make_unique<Caller>());
    call(*callers.back(), {bob, "192.0.2.1"});
    EXPECT_EQ(callers.back()->w.status(), 200);
    for (auto& caller : callers) {
      caller->leave.request_stop();
      caller->thread.join();
    }
  }
  SetMaxRelayedPerEndpoint(0);
}

}  // namespace
}  // namespace ludra::api
