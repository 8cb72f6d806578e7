#include "llm/models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "fakes/fake_models.h"
#include "llm_test_util.h"
#include "net/http_client.h"

namespace ludra::llm {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ModelReply;
using testing::Tree;

records::Task TaskWith(std::string type, std::vector<std::string> refs) {
  records::Task t;
  t.type = std::move(type);
  t.context_refs = records::StrList(std::move(refs));
  return t;
}

TEST(SelectModelTest, ReferenceThenTableThenFallback) {
  struct Case {
    std::string label;
    std::vector<std::string> refs;
    std::string type;
    std::map<std::string, std::string> by_type;
    std::set<std::string> available;
    std::string want;
  };
  const Case cases[] = {
      {"reference wins", {"notes.md", "model=a"}, "draft", {{"draft", "t"}}, {}, "a"},
      {"last reference, trimmed", {"model=a", "model= b "}, "draft", {}, {}, "b"},
      {"empty last reference leaves the table",
       {"model=a", "model="},
       "draft",
       {{"draft", "t"}},
       {},
       "t"},
      {"empty last reference, no table", {"model=a", "model="}, "draft", {}, {}, "base"},
      {"capital M is no reference", {"Model=a"}, "draft", {}, {}, "base"},
      {"default serves other types", {}, "review", {{"default", "x"}}, {}, "x"},
      {"present but empty type entry",
       {},
       "review",
       {{"review", ""}, {"default", "x"}},
       {},
       "base"},
      {"empty key last", {}, "review", {{"", "e"}}, {}, "e"},
      {"not installed falls back", {"model=b"}, "draft", {}, {"a"}, "base"},
      {"installed is taken", {"model=a"}, "draft", {}, {"a"}, "a"},
      {"nothing detected takes any name", {"model=b"}, "draft", {}, {}, "b"},
      {"nothing named", {}, "draft", {}, {"a"}, "base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SelectModel(TaskWith(c.type, c.refs), "base", c.available, c.by_type), c.want);
  }
}

// Log lines written while a test runs.
class LogCapture {
 public:
  LogCapture() {
    log::set_output_for_test([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log::set_output_for_test({}); }

  bool Has(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() { net::global_init(); }

  // A catalog whose base is endpoints[0].
  std::unique_ptr<ModelCatalog> Catalog(const std::vector<ModelServer>& endpoints) {
    std::shared_ptr<Provider> base_provider;
    std::optional<ModelServer> base;
    if (!endpoints.empty()) {
      base = endpoints[0];
      auto p = New(base->provider, base->base_url, base->model, base->api_key, 0, 0);
      EXPECT_TRUE(p.has_value());
      base_provider = *p;
    }
    return std::make_unique<ModelCatalog>(
        base, base_provider, [this](const std::string& model, const ModelServer& server) {
          std::lock_guard lock(mu_);
          num_ctx_calls_.emplace_back(model, server.base_url);
          return 4096;
        });
  }

  // Registers every detected model as "ep<index>-<model>", failing for the names in refuse.
  ModelCatalog::RegisterFn Registrar(std::set<std::string> refuse = {}) {
    return [this, refuse](size_t index, const std::string& model) -> Result<std::string> {
      registered_.emplace_back(index, model);
      if (refuse.contains(model)) return fail(Errc::upstream, "coordinator said no");
      return "ep" + std::to_string(index) + "-" + model;
    };
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> num_ctx_calls_;
  std::vector<std::pair<size_t, std::string>> registered_;
};

TEST_F(CatalogTest, DetectedModelsAreServedWhereTheyWereFound) {
  FakeModelServer cloud(ModelApi::anthropic), first(ModelApi::ollama), second(ModelApi::ollama);
  first.SetInstalled({"shared", "only-first"});
  second.SetInstalled({"only-second", "shared"});
  const std::vector<ModelServer> endpoints = {
      {"claude", cloud.base_url(), "sk-cloud", "claude-x"},
      {"ollama", first.base_url(), "", "shared"},
      {"OLLAMA", second.base_url(), "", "only-second"},
  };
  auto catalog = Catalog(endpoints);
  LogCapture logs;
  catalog->RegisterDetectedModels({}, endpoints, Registrar({"only-second"}));

  EXPECT_EQ(cloud.count(), 0u);  // only Ollama servers are asked
  EXPECT_EQ(catalog->AvailableModels(),
            (std::set<std::string>{"shared", "only-first", "only-second"}));
  EXPECT_EQ(registered_, (std::vector<std::pair<size_t, std::string>>{
                             {1, "shared"}, {1, "only-first"}, {2, "only-second"}, {2, "shared"}}));
  EXPECT_TRUE(logs.Has("detected 2 model(s) on " + first.base_url() + ": shared, only-first"));
  EXPECT_TRUE(logs.Has("register model endpoint only-second: coordinator said no"));

  // Charged to the model's last successful registration; without one, to the base.
  EXPECT_EQ(catalog->EndpointForModel("shared", "base-id"), "ep2-shared");
  EXPECT_EQ(catalog->EndpointForModel("only-first", "base-id"), "ep1-only-first");
  EXPECT_EQ(catalog->EndpointForModel("only-second", "base-id"), "base-id");
  EXPECT_EQ(catalog->EndpointForModel("claude-x", "base-id"), "base-id");

  // Each model's calls reach the server that listed it first, never the base endpoint.
  for (auto [model, server] :
       {std::pair{"shared", &first}, {"only-first", &first}, {"only-second", &second}}) {
    SCOPED_TRACE(model);
    server->Reply(ModelReply::Text("hi", 3, 1));
    auto p = catalog->ProviderForModel(model);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ((*p)->settings().family, Family::ollama);
    EXPECT_EQ((*p)->settings().num_ctx, 4096);
    auto c = (*p)->Complete({}, "ping");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(server->last().path, "/api/generate");
  }
  EXPECT_EQ(cloud.count(), 0u);
  EXPECT_EQ(num_ctx_calls_,
            (std::vector<std::pair<std::string, std::string>>{{"shared", first.base_url()},
                                                              {"only-first", first.base_url()},
                                                              {"only-second", second.base_url()}}));
}

TEST_F(CatalogTest, ModelOnTwoServersIsChargedToItsLastSuccessfulRegistration) {
  FakeModelServer first(ModelApi::ollama), second(ModelApi::ollama);
  first.SetInstalled({"m"});
  second.SetInstalled({"m"});
  const std::vector<ModelServer> endpoints = {{"ollama", first.base_url(), "", "m"},
                                              {"ollama", second.base_url(), "", "m"}};
  struct Case {
    std::string name;
    std::set<size_t> refused;  // endpoint indexes whose registration fails
    std::string want;
  };
  const Case cases[] = {
      {"both registered", {}, "ep1-m"},
      {"second refused", {1}, "ep0-m"},
      {"first refused", {0}, "ep1-m"},
      {"both refused", {0, 1}, "base-id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = Catalog(endpoints);
    catalog->RegisterDetectedModels(
        {}, endpoints, [&](size_t index, const std::string& model) -> Result<std::string> {
          if (c.refused.contains(index)) return fail(Errc::upstream, "coordinator said no");
          return "ep" + std::to_string(index) + "-" + model;
        });
    EXPECT_EQ(catalog->EndpointForModel("m", "base-id"), c.want);
  }
}

TEST_F(CatalogTest, UndetectedModelsUseTheBaseEndpoint) {
  FakeModelServer cloud(ModelApi::anthropic);
  const std::vector<ModelServer> endpoints = {{"claude", cloud.base_url(), "sk-cloud", "base-m"}};
  auto catalog = Catalog(endpoints);
  cloud.Reply(ModelReply::Text("ok"));
  auto p = catalog->ProviderForModel("other-m");
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_TRUE((*p)->Complete({}, "x").has_value());
  EXPECT_EQ(cloud.last().header("x-api-key"), "sk-cloud");
  EXPECT_EQ(Tree(cloud.last().body)["model"], "other-m");
}

TEST_F(CatalogTest, ProvidersAreBuiltOncePerModel) {
  FakeModelServer local(ModelApi::ollama);
  auto catalog = Catalog({{"ollama", local.base_url(), "", "base-m"}});

  auto base = catalog->ProviderForModel("base-m");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, *catalog->ProviderForModel(""));
  EXPECT_TRUE(num_ctx_calls_.empty());  // the base provider is not rebuilt

  auto other_case = catalog->ProviderForModel("BASE-M");
  ASSERT_TRUE(other_case.has_value());
  EXPECT_NE(*other_case, *base);

  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Provider>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *catalog->ProviderForModel("m2"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(num_ctx_calls_.size(), 2u);  // BASE-M and m2
}

TEST_F(CatalogTest, FailuresAndMissingEndpoints) {
  auto none = Catalog({});
  auto p = none->ProviderForModel("anything");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, "no LLM endpoint configured");
  EXPECT_EQ(none->SelectModelFor(TaskWith("draft", {"model=a"}), {}), "");

  // A provider that cannot be built is not cached, so the next request tries again.
  ModelCatalog broken({ModelServer{"gemini", "http://h", "", "base-m"}}, nullptr,
                      [](const std::string&, const ModelServer&) { return 0; });
  for (int i = 0; i < 2; ++i) {
    auto b = broken.ProviderForModel("m2");
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message, R"(build provider for model "m2": unknown provider "gemini")");
  }
  EXPECT_EQ(broken.ProviderForModel("base-m").error().message, "no LLM endpoint configured");
}

TEST_F(CatalogTest, UnreachableServersAreLoggedAndSkipped) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  FakeModelServer local(ModelApi::ollama);
  local.SetInstalled({"a"});
  const std::vector<ModelServer> endpoints = {{"ollama", closed, "", "base-m"},
                                              {"ollama", local.base_url(), "", "a"}};
  auto catalog = Catalog(endpoints);
  LogCapture logs;
  catalog->RegisterDetectedModels({}, endpoints, Registrar());
  EXPECT_TRUE(logs.Has("detect models @ " + closed + ": Get \"" + closed + "/api/tags\": "));
  EXPECT_EQ(catalog->AvailableModels(), std::set<std::string>{"a"});
  // With models detected, a model that is not installed falls back to the base model.
  EXPECT_EQ(catalog->SelectModelFor(TaskWith("draft", {"model=zzz"}), {}), "base-m");
  EXPECT_EQ(catalog->SelectModelFor(TaskWith("draft", {"model=a"}), {}), "a");
}

}  // namespace
}  // namespace ludra::llm
