// The gateway as the official OpenAI client sees it: a real coordinator in front of a fake
// OpenAI-compatible model server on 127.0.0.2, driven by the npm "openai" package (pinned in
// package.json beside this file) with retries off. The model list, a plain completion, a streamed
// completion, the stream helper's final message and error answers must all parse as the client
// expects, and the ledger must hold exactly the usage the successful calls reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "store/db.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::openai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kClientDir = LUDRA_OPENAI_DIR;

std::string Chunk(const json& delta, const json& finish) {
  json chunk = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "qwen"},
      {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// An OpenAI-compatible model server: "fail" as the first message's content gets a 400 error, a
// streamed request three content chunks, a finish chunk, a usage chunk and [DONE], a plain one a
// whole completion.
fakes::ScriptedResponse Answer(const fakes::RecordedRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  fakes::ScriptedResponse r;
  r.content_type = "application/json";
  std::string content = body.value("/messages/0/content"_json_pointer, std::string());
  if (content == "fail") {
    r.status = 400;
    r.body = R"({"error":{"message":"the model refused","type":"invalid_request_error",)"
             R"("param":null,"code":"refused"}})";
    return r;
  }
  if (body.value("stream", false)) {
    r.content_type = "text/event-stream";
    r.stream = [](const fakes::StreamWrite& write) {
      std::vector<std::string> pieces = {
          Chunk({{"role", "assistant"}, {"content", "Hel"}}, nullptr),
          Chunk({{"content", "lo"}}, nullptr),
          Chunk({{"content", " there"}}, nullptr),
          Chunk(json::object(), "stop"),
          "data: " +
              json{
                  {"id", "chatcmpl-1"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1700000000},
                  {"model", "qwen"},
                  {"choices", json::array()},
                  {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}}}
                  .dump() +
              "\n\n",
          "data: [DONE]\n\n",
      };
      for (const std::string& p : pieces) {
        if (!write(p)) return;
      }
    };
    return r;
  }
  r.body = json{{"id", "chatcmpl-2"},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", "qwen"},
                {"choices",
                 json::array({{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", "Hello there"}}},
                               {"finish_reason", "stop"}}})},
                {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}}
               .dump();
  return r;
}

struct Seeded {
  std::string token;
  std::string endpoint;
};

Seeded Seed(const std::string& db, const std::string& address) {
  Seeded out;
  auto opened = store::Store::Open(db);
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return out;
  store::Store& s = **opened;
  records::Endpoint e;
  e.provider = "ollama";
  e.address = address;
  e.model = "qwen";
  e.cost_in_per_mtok = 1;
  e.cost_out_per_mtok = 2;
  e.capability_tier = 3;
  e.machine = "gpu-box";
  e.available = true;
  auto id = s.AddEndpoint(e);
  EXPECT_TRUE(id) << id.error().message;
  if (id) out.endpoint = *id;
  auto token = s.CreateToken("openai-client", "user", "");
  EXPECT_TRUE(token) << token.error().message;
  if (token) out.token = token->secret;
  EXPECT_TRUE(s.Close());
  return out;
}

TEST(OpenAIClientTest, OfficialClientReadsModelsCompletionsStreamsAndErrors) {
  auto node = proc::look_path("node");
  if (!node) GTEST_SKIP() << "Node.js is not installed; scripts/install-deps adds it";
  ASSERT_TRUE(fs::exists(kClientDir + "/node_modules/openai"))
      << "the openai package is missing: the ctest fixture openai_npm_install runs npm ci in "
      << kClientDir;

  net::global_init();
  testing::TempDir dir;
  fakes::FakeHttp upstream("127.0.0.2");
  upstream.otherwise(Answer);
  Seeded seeded = Seed(dir.path() + "/ludra.db", upstream.url());
  ASSERT_FALSE(seeded.token.empty());
  auto coord = e2e::CoordinatorProcess::Start(
      kCoordinator, {"-db", dir.path() + "/ludra.db", "-auth", "-allow-loopback-endpoints"},
      dir.path() + "/coordinator.log");
  ASSERT_NE(coord, nullptr) << e2e::ReadWholeFile(dir.path() + "/coordinator.log");

  proc::Options opts;
  opts.dir = kClientDir;
  opts.timeout = std::chrono::seconds(120);
  opts.merge_stderr = false;
  auto run =
      proc::run({*node, kClientDir + "/gateway_client.mjs", coord->base_url(), seeded.token}, opts);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->success()) << run->status_text() << "\n" << run->output << run->errors;
  json got = json::parse(run->output, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << run->output;
  SCOPED_TRACE(got.dump(2));

  std::vector<std::string> ids;
  for (const json& m : got["models"]) {
    ids.push_back(m.value("id", ""));
    EXPECT_EQ(m["object"], "model");
    EXPECT_EQ(m["owned_by"], "ludravarn");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"auto", "ludra-smart", "ludra-fast", "qwen"}));

  // A plain answer that were not typed as JSON would come back as a string.
  EXPECT_EQ(got["plain"]["type"], "object");
  EXPECT_EQ(got["plain"]["content"], "Hello there");
  EXPECT_EQ(got["plain"]["usage"]["prompt_tokens"], 12);
  EXPECT_EQ(got["plain"]["routed"], "qwen");

  EXPECT_EQ(got["streamed"]["chunks"], json::parse(R"(["Hel","lo"," there",null,null])"));

  EXPECT_EQ(got["helper"]["deltas"], json::parse(R"(["Hel","lo"," there"])"));
  EXPECT_EQ(got["helper"]["content"], "Hello there");
  EXPECT_EQ(got["helper"]["finish"], "stop");
  EXPECT_EQ(got["helper"]["usage"]["completion_tokens"], 3);

  for (const char* key : {"plainError", "streamError"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(got[key]["kind"], "BadRequestError");
    EXPECT_EQ(got[key]["status"], 400);
    EXPECT_NE(got[key]["message"].get<std::string>().find("the model refused"), std::string::npos);
  }

  // The calls came one after another on the call loop, whose four threads keep a connection
  // each: the fifth call reuses one.
  std::set<int> ports;
  for (const fakes::RecordedRequest& req : upstream.requests()) ports.insert(req.remote_port);
  EXPECT_EQ(upstream.count(), 5u);
  EXPECT_LE(ports.size(), 4u);

  // Records of answers already sent are committed a moment after them; the coordinator has no
  // graceful stop, so wait for them before ending it.
  {
    auto db = store::Db::Open(dir.path() + "/ludra.db");
    ASSERT_TRUE(db) << db.error().message;
    auto ledgerRows = [&] {
      int64_t n = -1;
      (void)(*db)->Query("SELECT COUNT(*) FROM ledger", {}, [&](store::Row& r) -> Status {
        n = store::ColInt(r, 0);
        return {};
      });
      return n;
    };
    EXPECT_TRUE(testing::WaitUntil([&] { return ledgerRows() >= 3; }, std::chrono::seconds(10)));
    (void)(*db)->Close();
  }
  coord->Kill();
  auto reopened = store::Store::Open(dir.path() + "/ludra.db");
  ASSERT_TRUE(reopened) << reopened.error().message;
  std::vector<std::string> rows;
  auto q = (*reopened)->DbForTest().Query(
      "SELECT endpoint_id, stage, tokens_in, tokens_out, cost FROM ledger ORDER BY id", {},
      [&](store::Row& r) -> Status {
        rows.push_back(store::ColText(r, 0) + " " + store::ColText(r, 1) + " " +
                       std::to_string(store::ColInt(r, 2)) + "/" +
                       std::to_string(store::ColInt(r, 3)) + " " +
                       std::to_string(store::ColReal(r, 4) * 1e6));
        return {};
      });
  ASSERT_TRUE(q) << q.error().message;
  const std::string api = seeded.endpoint + " api-chat ";
  EXPECT_EQ(rows, (std::vector<std::string>{api + "12/7 26.000000", api + "9/3 15.000000",
                                            api + "9/3 15.000000"}));
  EXPECT_TRUE((*reopened)->Close());
}

}  // namespace
}  // namespace ludra::openai
