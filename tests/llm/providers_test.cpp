// Request bodies and headers as the servers receive them, and answers read back, against the
// scripted fake model servers.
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
using testing::Tree;

class ProvidersTest : public ::testing::Test {
 protected:
  ProvidersTest() { net::global_init(); }

  static std::shared_ptr<Provider> Make(std::string_view name, const FakeModelServer& fake,
                                        std::string_view model, std::string_view key = "",
                                        int num_ctx = 0, int max_tokens = 0) {
    auto p = New(name, fake.base_url(), model, key, max_tokens, num_ctx);
    EXPECT_TRUE(p.has_value()) << p.error();
    return *p;
  }

  static Result<ToolTurn> Run(const Provider& p, const std::vector<Message>& messages,
                              const std::vector<ToolDef>& tools) {
    return AsToolCaller(p)->RunTools({}, messages, tools);
  }

  // A conversation with every kind of message the agent loop sends.
  static std::vector<Message> Conversation() {
    return {
        {.role = "system", .content = "You are terse."},
        {.role = "system", .content = "Use tools."},
        {.role = "user", .content = "Fix the bug"},
        {.role = "assistant",
         .content = "Looking",
         .tool_calls = {{"tu_1", "read_file", R"({"path": "a.go"})"}, {"tu_2", "list", "  "}}},
        {.role = "tool", .content = "package a", .tool_call_id = "tu_1", .name = "read_file"},
        {.role = "tool", .content = "a.go", .tool_call_id = "tu_2", .name = "list"},
    };
  }

  static std::vector<ToolDef> Tools() {
    return {{"read_file", "Read a file",
             R"({"type":"object","properties":{"path":{"type":"string"}}})"},
            {"list", "List files", ""}};
  }
};

constexpr std::string_view kChatMessages = R"([
  {"role":"system","content":"You are terse."},
  {"role":"system","content":"Use tools."},
  {"role":"user","content":"Fix the bug"},
  {"role":"assistant","content":"Looking","tool_calls":[
    {"id":"tu_1","type":"function","function":{"name":"read_file","arguments":"{\"path\": \"a.go\"}"}},
    {"id":"tu_2","type":"function","function":{"name":"list","arguments":"  "}}]},
  {"role":"tool","tool_call_id":"tu_1","name":"read_file","content":"package a"},
  {"role":"tool","tool_call_id":"tu_2","name":"list","content":"a.go"}])";

constexpr std::string_view kChatTools = R"([
  {"type":"function","function":{"name":"read_file","description":"Read a file",
   "parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},
  {"type":"function","function":{"name":"list","description":"List files","parameters":null}}])";

TEST_F(ProvidersTest, AnthropicSendsMessagesWithBlocks) {
  FakeModelServer fake(ModelApi::anthropic);
  fake.Reply(ModelReply::Text("done", 5, 2));
  auto p = Make("claude", fake, "claude-x", "sk-secret");
  ASSERT_TRUE(Run(*p, Conversation(), Tools()).has_value());

  const auto req = fake.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("x-api-key"), "sk-secret");
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_EQ(Tree(req.body), Tree(R"({
    "model":"claude-x","max_tokens":8192,"system":"You are terse.\n\nUse tools.",
    "messages":[
      {"role":"user","content":"Fix the bug"},
      {"role":"assistant","content":[
        {"type":"text","text":"Looking"},
        {"type":"tool_use","id":"tu_1","name":"read_file","input":{"path":"a.go"}},
        {"type":"tool_use","id":"tu_2","name":"list","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"package a"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_2","content":"a.go"}]}],
    "tools":[
      {"name":"read_file","description":"Read a file",
       "input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},
      {"name":"list","description":"List files","input_schema":{"type":"object"}}],
    "tool_choice":{"type":"auto"}})"));
}

TEST_F(ProvidersTest, AnthropicCompleteIsOneUserMessageWithoutTools) {
  FakeModelServer fake(ModelApi::anthropic);
  fake.Reply(ModelReply::Text("Paris", 12, 3));
  auto p = Make("Anthropic", fake, "claude-x");
  auto c = p->Complete({}, "Capital of France?");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->text, "Paris");
  EXPECT_EQ(c->tokens_in, 12);
  EXPECT_EQ(c->tokens_out, 3);
  const auto req = fake.last();
  EXPECT_FALSE(req.has_header("x-api-key"));
  EXPECT_EQ(Tree(req.body), Tree(R"({"model":"claude-x","max_tokens":8192,
    "messages":[{"role":"user","content":"Capital of France?"}]})"));
}

TEST_F(ProvidersTest, AnthropicAnswerBecomesATurn) {
  struct Case {
    std::string answer;
    std::string content;
    std::vector<ToolCall> calls;
    std::string stop;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"Let me "},
          {"type":"tool_use","id":"tu_9","name":"read_file","input":{}},
          {"type":"thinking","text":"hidden"},{"type":"text","text":"look."}],
          "stop_reason":"tool_use","usage":{"input_tokens":11,"output_tokens":7}})",
       "Let me look.",
       {{"tu_9", "read_file", "{}"}},
       "tool_calls"},
      {R"({"content":[{"type":"tool_use","id":"a","name":"list"},
          {"type":"tool_use","id":"b","name":"run","input":{"cmd":"make"}}],
          "stop_reason":"tool_use","usage":{"input_tokens":11,"output_tokens":7}})",
       "",
       {{"a", "list", "{}"}, {"b", "run", R"({"cmd":"make"})"}},
       "tool_calls"},
      {R"({"content":[{"type":"text","text":"cut"}],"stop_reason":"max_tokens",
          "usage":{"input_tokens":11,"output_tokens":7},"unknown":[1,2]})",
       "cut",
       {},
       "max_tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeModelServer fake(ModelApi::anthropic);
    fake.Reply(ModelReply::Raw(200, c.answer));
    auto turn = Run(*Make("claude", fake, "m"), {{.role = "user", .content = "go"}}, Tools());
    ASSERT_TRUE(turn.has_value()) << turn.error();
    EXPECT_EQ(turn->message.role, "assistant");
    EXPECT_EQ(turn->message.content, c.content);
    EXPECT_EQ(turn->message.tool_calls, c.calls);
    EXPECT_EQ(turn->stop_reason, c.stop);
    EXPECT_EQ(turn->usage.tokens_in, 11);
    EXPECT_EQ(turn->usage.tokens_out, 7);
  }
}

TEST_F(ProvidersTest, ChatServersGetTheConversationAsChatMessages) {
  struct Case {
    std::string provider;
    ModelApi api;
    std::string key;
    int num_ctx;
    std::string extra;  // members beyond model, messages, tools and tool_choice
  };
  const Case cases[] = {
      {"openai", ModelApi::openai, "sk-secret", 0, ""},
      {"grok", ModelApi::openai, "", 0, ""},
      {"ollama", ModelApi::ollama, "ignored", 8192, R"(,"think":false,"options":{"num_ctx":8192})"},
      {"ollama", ModelApi::ollama, "", 0, R"(,"think":false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " key=" + c.key);
    FakeModelServer fake(c.api);
    fake.Reply(ModelReply::Text("ok"));
    auto turn = Run(*Make(c.provider, fake, "m1", c.key, c.num_ctx), Conversation(), Tools());
    ASSERT_TRUE(turn.has_value()) << turn.error();
    const auto req = fake.last();
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    if (c.provider == "openai") {
      EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret");
    } else {
      EXPECT_FALSE(req.has_header("Authorization"));
    }
    EXPECT_EQ(Tree(req.body),
              Tree(R"({"model":"m1","messages":)" + std::string(kChatMessages) + R"(,"tools":)" +
                   std::string(kChatTools) + R"(,"tool_choice":"auto")" + c.extra + "}"));
  }
}

TEST_F(ProvidersTest, ChatWithoutToolsSendsNoToolKeys) {
  FakeModelServer fake(ModelApi::ollama);
  fake.Reply(ModelReply::Text("ok"));
  ASSERT_TRUE(Run(*Make("ollama", fake, "m1"), {{.role = "user", .content = "hi"}}, {}));
  EXPECT_EQ(Tree(fake.last().body),
            Tree(R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"think":false})"));
}

TEST_F(ProvidersTest, ChatAnswerBecomesATurn) {
  struct Case {
    std::string label;
    ModelReply reply;
    bool offer_tools;
    std::string content;
    std::vector<ToolCall> calls;
    std::string stop;
  };
  const std::string fenced =
      "```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"main.go\"}}\n```";
  const Case cases[] = {
      {"native calls",
       ModelReply::Calls({{"call_1", "read_file", R"({"path":"a"})"}, {"call_2", "list", "{}"}}),
       true,
       "",
       {{"call_1", "read_file", R"({"path":"a"})"}, {"call_2", "list", "{}"}},
       "tool_calls"},
      {"call in the text",
       ModelReply::Text(fenced),
       true,
       "",
       {{"call_content_1", "read_file", R"({"path":"main.go"})"}},
       "tool_calls"},
      {"call in the text, no tools offered", ModelReply::Text(fenced), false, fenced, {}, "stop"},
      {"plain answer", ModelReply::Text("All done."), true, "All done.", {}, "stop"},
      {"first choice only",
       ModelReply::Raw(200, R"({"choices":[{"message":{"content":"one"},"finish_reason":"length"},
                                {"message":{"content":"two"},"finish_reason":"stop"}]})"),
       true,
       "one",
       {},
       "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeModelServer fake(ModelApi::openai);
    ModelReply reply = c.reply;
    reply.tokens_in = 21;
    reply.tokens_out = 4;
    fake.Reply(reply);
    auto turn = Run(*Make("openai", fake, "m"), {{.role = "user", .content = "go"}},
                    c.offer_tools ? Tools() : std::vector<ToolDef>{});
    ASSERT_TRUE(turn.has_value()) << turn.error();
    EXPECT_EQ(turn->message.role, "assistant");
    EXPECT_EQ(turn->message.content, c.content);
    ASSERT_EQ(turn->message.tool_calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(turn->message.tool_calls[i].id, c.calls[i].id);
      EXPECT_EQ(turn->message.tool_calls[i].name, c.calls[i].name);
      EXPECT_EQ(Tree(turn->message.tool_calls[i].arguments), Tree(c.calls[i].arguments));
    }
    EXPECT_EQ(turn->stop_reason, c.stop);
    if (!c.reply.raw) {
      EXPECT_EQ(turn->usage.tokens_in, 21);
      EXPECT_EQ(turn->usage.tokens_out, 4);
    }
  }
}

TEST_F(ProvidersTest, OpenAICompleteSendsOnlyModelAndMessages) {
  FakeModelServer fake(ModelApi::openai);
  fake.Reply(ModelReply::Text("4", 9, 1));
  auto c = Make("OPENAI", fake, "gpt-x", "sk-secret")->Complete({}, "2+2?");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->text, "4");
  EXPECT_EQ(c->tokens_in, 9);
  EXPECT_EQ(c->tokens_out, 1);
  const auto req = fake.last();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(Tree(req.body),
            Tree(R"({"model":"gpt-x","messages":[{"role":"user","content":"2+2?"}]})"));
}

TEST_F(ProvidersTest, OllamaCompleteSendsOnlyTheOptionsThatAreSet) {
  struct Case {
    int num_ctx;
    int max_tokens;
    std::string options;  // "" when the body has no "options"
  };
  const Case cases[] = {
      {8192, 0, R"({"num_ctx":8192})"},
      {0, 0, ""},
      {0, 256, R"({"num_predict":256})"},
      {4096, 128, R"({"num_ctx":4096,"num_predict":128})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    FakeModelServer fake(ModelApi::ollama);
    fake.Reply(ModelReply::Text("hello", 30, 6));
    auto got = Make("ollama", fake, "qwen", "", c.num_ctx, c.max_tokens)->Complete({}, "hi");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->text, "hello");
    EXPECT_EQ(got->tokens_in, 30);
    EXPECT_EQ(got->tokens_out, 6);
    const auto req = fake.last();
    EXPECT_EQ(req.path, "/api/generate");
    EXPECT_FALSE(req.has_header("Authorization"));
    std::string want = R"({"model":"qwen","prompt":"hi","stream":false)";
    if (!c.options.empty()) want += R"(,"options":)" + c.options;
    EXPECT_EQ(Tree(req.body), Tree(want + "}"));
  }
}

TEST_F(ProvidersTest, InvalidUTF8TravelsAsReplacementCharacters) {
  FakeModelServer fake(ModelApi::anthropic);
  fake.Reply(ModelReply::Raw(200,
                             "{\"content\":[{\"type\":\"text\",\"text\":\"a\xff"
                             "b\"}],"
                             "\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}"));
  auto c = Make("claude", fake, "m")->Complete({}, "bad \xc3 byte");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->text, "a\uFFFDb");
  auto sent = json::parse(fake.last().body);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)["messages"][0]["content"], "bad \uFFFD byte");
}

}  // namespace
}  // namespace ludra::llm
