#include "llm/ollama_local.h"

#include <gtest/gtest.h>

#include "fakes/fake_models.h"
#include "llm_test_util.h"
#include "net/http_client.h"

namespace ludra::llm {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ScriptedResponse;

ScriptedResponse answer(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class OllamaLocalTest : public ::testing::Test {
 protected:
  OllamaLocalTest() { net::global_init(); }

  FakeModelServer fake{ModelApi::ollama};
  net::HttpClient http{std::chrono::seconds(10)};
};

TEST_F(OllamaLocalTest, DetectListsInstalledNamesInOrder) {
  fake.SetInstalled({"qwen3:8b", "", "llama3.1:8b"});
  auto names = DetectOllamaModels({}, fake.base_url() + "//");
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"qwen3:8b", "llama3.1:8b"}));
  const auto req = fake.last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/tags");
  EXPECT_FALSE(req.has_header("Authorization"));

  auto all = ListInstalledModels(http, {}, fake.base_url());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);  // the raw list keeps empty names
}

TEST_F(OllamaLocalTest, DetectFailures) {
  struct Case {
    ScriptedResponse tags;
    std::string want;
    bool prefix;
  };
  const Case cases[] = {
      {answer(500, "boom"), "ollama /api/tags: status 500", false},
      {answer(200, "<html>"), "decode /api/tags: ", true},
      {answer(200, R"({"models":[{"name":5}]})"), "decode /api/tags: ", true},
      {answer(200, R"({"models":[{"name":"a"})"), "decode /api/tags: unexpected end of JSON input",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeModelServer server(ModelApi::ollama);
    server.http().on("GET", "/api/tags", c.tags);
    auto names = DetectOllamaModels({}, server.base_url());
    ASSERT_FALSE(names.has_value());
    if (c.prefix) {
      EXPECT_TRUE(names.error().message.starts_with(c.want)) << names.error().message;
    } else {
      EXPECT_EQ(names.error().message, c.want);
    }
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto unreachable = DetectOllamaModels({}, closed);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message.starts_with("Get \"" + closed + "/api/tags\": "))
      << unreachable.error().message;
}

TEST_F(OllamaLocalTest, LoadedModelsIgnoreTheStatus) {
  fake.SetLoaded({{"qwen3:8b", "qwen3:8b", 6000, 5900}, {"x", "y", 10, 0}});
  auto loaded = ListLoadedModels(http, {}, fake.base_url());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].name, "qwen3:8b");
  EXPECT_EQ((*loaded)[0].size, 6000u);
  EXPECT_EQ((*loaded)[0].size_vram, 5900u);
  EXPECT_EQ((*loaded)[1].model, "y");

  fake.http().on("GET", "/api/ps", answer(503, R"({"models":[{"name":"z"}]})"));
  loaded = ListLoadedModels(http, {}, fake.base_url());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->at(0).name, "z");

  fake.http().on("GET", "/api/ps", answer(404, "404 page not found"));
  EXPECT_FALSE(ListLoadedModels(http, {}, fake.base_url()).has_value());
}

TEST(OllamaBodiesTest, ProbeAndUnloadBodies) {
  EXPECT_EQ(LoadProbeBody("qwen3:8b", 16384),
            R"({"keep_alive":"10m","model":"qwen3:8b","options":{"num_ctx":16384,"num_predict":1},)"
            R"("prompt":"ping","stream":false})");
  EXPECT_EQ(UnloadBody("qwen3:8b"), R"({"keep_alive":0,"model":"qwen3:8b"})");
  EXPECT_EQ(TrimTrailingSlashes("http://h:11434///"), "http://h:11434");
  EXPECT_EQ(TrimTrailingSlashes("http://h:11434"), "http://h:11434");
}

TEST_F(OllamaLocalTest, FakeUnloadsAndProbes) {
  // The fake's own Ollama behaviour, which the calibration and GPU tests rely on.
  fake.SetLoaded({{"a", "a", 10, 10}, {"b", "b", 10, 10}});
  net::ClientRequest unload;
  unload.method = "POST";
  unload.url = fake.base_url() + "/api/generate";
  unload.body = UnloadBody("a");
  ASSERT_EQ(http.send(unload)->status, 200);
  auto loaded = ListLoadedModels(http, {}, fake.base_url());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at(0).name, "b");

  std::vector<int64_t> sizes;
  fake.OnProbe([&](const std::string& model, int64_t num_ctx) {
    sizes.push_back(num_ctx);
    return answer(model == "b" ? 200 : 500, "{}");
  });
  net::ClientRequest probe = unload;
  probe.body = LoadProbeBody("b", 8192);
  EXPECT_EQ(http.send(probe)->status, 200);
  EXPECT_EQ(sizes, std::vector<int64_t>{8192});
}

}  // namespace
}  // namespace ludra::llm
