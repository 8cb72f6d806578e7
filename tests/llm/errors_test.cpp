// Every failure comes back as a value whose text names the provider family and the failing step.
#include <gtest/gtest.h>

#include "fakes/fake_models.h"
#include "llm/llm.h"
#include "llm_test_util.h"
#include "net/http_client.h"

namespace ludra::llm {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ModelReply;

enum class Op { complete, run_tools };

struct ErrorCase {
  std::string label;
  std::string provider;
  Op op;
  ModelReply reply;
  std::string want;  // the whole message, or its start when want_prefix
  bool want_prefix = false;
};

const std::string kPage = "  <!DOCTYPE html><html>" + std::string(2000, 'x') + "</html>";

std::string first_of_page() {
  std::string s = "<!DOCTYPE html><html>";
  return s + std::string(512 - 2 - s.size(), 'x');
}

TEST(ProviderErrorsTest, ServerFailuresCarryTheFamilyPrefix) {
  net::global_init();
  const std::string cut = R"({"content":[{"type":"text","text":"hel)";
  const ErrorCase cases[] = {
      {"anthropic 500 page", "claude", Op::run_tools, ModelReply::Raw(500, kPage, "text/html"),
       "anthropic: status 500: " + first_of_page()},
      {"anthropic not JSON", "claude", Op::complete, ModelReply::Raw(200, "Hello there"),
       "anthropic: decode response: ", true},
      {"anthropic cut off", "claude", Op::complete, ModelReply::Raw(200, cut),
       "anthropic: decode response: unexpected end of JSON input"},
      {"anthropic empty body", "claude", Op::run_tools, ModelReply::Raw(200, ""),
       "anthropic: decode response: unexpected end of JSON input"},
      {"chat 429", "openai", Op::run_tools, ModelReply::Raw(429, R"({"error":"slow down"})"),
       R"(runtools: status 429: {"error":"slow down"})"},
      {"chat no choices", "openai", Op::run_tools, ModelReply::Raw(200, R"({"choices":[]})"),
       "runtools: no choices in response"},
      {"openai no choices", "openai", Op::complete, ModelReply::Raw(200, R"({"choices":null})"),
       "openai: no choices in response"},
      {"openai wrong type", "openai", Op::complete, ModelReply::Raw(200, R"({"choices":{}})"),
       "openai: decode response: ", true},
      {"openai cut off", "openai", Op::complete, ModelReply::Raw(200, R"({"choices":[{"mess)"),
       "openai: decode response: unexpected end of JSON input"},
      {"ollama chat not JSON", "ollama", Op::run_tools, ModelReply::Raw(200, "<html>"),
       "runtools: decode response: ", true},
      {"ollama missing model", "ollama", Op::complete,
       ModelReply::Raw(404, "{\"error\":\"model 'm' not found\"}\n"),
       R"(ollama: status 404: {"error":"model 'm' not found"})"},
      {"ollama cut off", "ollama", Op::complete, ModelReply::Raw(200, R"({"response":"par)"),
       "ollama: decode response: unexpected end of JSON input"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ModelApi api = c.provider == "claude"   ? ModelApi::anthropic
                         : c.provider == "openai" ? ModelApi::openai
                                                  : ModelApi::ollama;
    FakeModelServer fake(api);
    fake.Reply(c.reply);
    auto p = New(c.provider, fake.base_url(), "m", "sk-secret", 0, 0);
    ASSERT_TRUE(p.has_value());
    Error err;
    if (c.op == Op::complete) {
      auto r = (*p)->Complete({}, "hi");
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      auto r = AsToolCaller(**p)->RunTools({}, {{.role = "user", .content = "hi"}}, {});
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    if (c.want_prefix) {
      EXPECT_TRUE(err.message.starts_with(c.want)) << err.message;
    } else {
      EXPECT_EQ(err.message, c.want);
    }
    EXPECT_EQ(err.code, Errc::upstream);
    EXPECT_EQ(err.message.find("sk-secret"), std::string::npos);
    EXPECT_LT(err.message.size(), 700u);
  }
}

// A model server's answer past the cap fails the call instead of filling the memory.
TEST(ProviderErrorsTest, AnswersPastTheCapFailTheCall) {
  net::global_init();
  const std::string huge(kMaxModelAnswerBytes + 1, ' ');
  const std::pair<std::string, ModelApi> providers[] = {
      {"claude", ModelApi::anthropic}, {"openai", ModelApi::openai}, {"ollama", ModelApi::ollama}};
  for (const auto& [provider, api] : providers) {
    SCOPED_TRACE(provider);
    FakeModelServer fake(api);
    fake.Reply(ModelReply::Raw(200, huge));
    auto p = New(provider, fake.base_url(), "m", "sk-secret", 0, 0);
    ASSERT_TRUE(p.has_value());
    auto r = (*p)->Complete({}, "hi");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Errc::upstream);
    EXPECT_NE(r.error().message.find("answer larger than 16777216 bytes"), std::string::npos)
        << r.error().message;
  }
}

TEST(ProviderErrorsTest, UnreachableServersAndUnusableAddresses) {
  net::global_init();
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  struct Case {
    std::string provider;
    std::string base;
    Op op;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"claude", closed + "/v1", Op::complete,
       "anthropic: http: Post \"" + closed + "/v1/messages\": "},
      {"openai", closed + "/v1", Op::complete,
       "openai: http: Post \"" + closed + "/v1/chat/completions\": "},
      {"openai", closed + "/v1", Op::run_tools,
       "runtools: http: Post \"" + closed + "/v1/chat/completions\": "},
      {"ollama", closed, Op::complete, "ollama: http: Post \"" + closed + "/api/generate\": "},
      {"ollama", closed, Op::run_tools, "runtools: http: "},
      {"ollama", "localhost:11434", Op::complete, "ollama: new request: "},
      {"claude", "ftp://example.com/v1", Op::run_tools, "anthropic: new request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base);
    auto p = New(c.provider, c.base, "m", "", 0, 0);
    ASSERT_TRUE(p.has_value());
    Error err =
        c.op == Op::complete
            ? (*p)->Complete({}, "hi").error()
            : AsToolCaller(**p)->RunTools({}, {{.role = "user", .content = "hi"}}, {}).error();
    EXPECT_TRUE(err.message.starts_with(c.want_prefix)) << err.message;
  }
}

TEST(ProviderErrorsTest, CancelledCallsEndWithAnHttpError) {
  net::global_init();
  FakeModelServer fake(ModelApi::anthropic);
  std::stop_source stop;
  stop.request_stop();
  auto p = New("claude", fake.base_url(), "m", "", 0, 0);
  ASSERT_TRUE(p.has_value());
  auto r = (*p)->Complete(stop.get_token(), "hi");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("anthropic: http: ")) << r.error().message;
  EXPECT_EQ(fake.count(), 0u);
}

TEST(ProviderErrorsTest, BrokenJSONInARequestIsNeverSent) {
  net::global_init();
  struct Case {
    std::string provider;
    std::vector<Message> messages;
    std::vector<ToolDef> tools;
    std::string want_prefix;
  };
  const std::vector<Message> bad_args = {
      {.role = "user", .content = "go"},
      {.role = "assistant", .tool_calls = {{"tu_1", "read_file", R"({"path": )"}}},
      {.role = "tool", .content = "x", .tool_call_id = "tu_1", .name = "read_file"}};
  const std::vector<Message> user = {{.role = "user", .content = "go"}};
  const Case cases[] = {
      {"claude", bad_args, {}, "anthropic: marshal request: "},
      {"claude", user, {{"t", "d", "{} {}"}}, "anthropic: marshal request: "},
      {"openai", user, {{"t", "d", "not json"}}, "runtools: marshal request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    FakeModelServer fake(c.provider == "claude" ? ModelApi::anthropic : ModelApi::openai);
    auto p = New(c.provider, fake.base_url(), "m", "", 0, 0);
    ASSERT_TRUE(p.has_value());
    auto r = AsToolCaller(**p)->RunTools({}, c.messages, c.tools);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.want_prefix)) << r.error().message;
    EXPECT_EQ(r.error().code, Errc::bad_input);
    EXPECT_EQ(fake.count(), 0u);
  }
}

}  // namespace
}  // namespace ludra::llm
