// Request bodies byte for byte as the fake model servers receive them: key order, left-out keys,
// empty strings, escapes, embedded JSON and numbers exactly as the providers write them.
#include <gtest/gtest.h>

#include "fakes/fake_models.h"
#include "llm/llm.h"
#include "llm/ollama_local.h"
#include "net/http_client.h"

namespace ludra::llm {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ModelReply;

// Every shape of message, with texts that need escapes, an invalid byte, empty names and ids, and
// tool arguments with blanks and a number written as 1.0.
std::vector<Message> Conversation() {
  return {
      {.role = "system", .content = "You are <terse> & \"brief\"."},
      {.role = "system", .content = "Use tools.\n"},
      {.role = "user", .content = "Fix \xff in a.go\u2028"},
      {.role = "assistant",
       .content = "Looking",
       .tool_calls = {{"tu_1", "read_file", "  {\"path\": \"a.go\", \"n\": 1.0 }  "},
                      {"tu_2", "list", "  "}}},
      {.role = "tool", .content = "package a\n", .tool_call_id = "tu_1", .name = "read_file"},
      {.role = "tool", .content = "", .tool_call_id = "", .name = ""},
      {.role = "assistant", .content = "", .tool_calls = {{"", "", "{}"}}},
      {.role = "assistant", .content = ""},
      {.role = "user", .content = "", .tool_calls = {{"x", "y", "{}"}}},
  };
}

// The first schema has blanks and the number 1.0; it is sent compacted with 1.0 unchanged. Both
// the empty schema and the blank one become {"type":"object"} for Anthropic and null for the chat
// format.
std::vector<ToolDef> Tools() {
  return {{"read_file", "Read a <file>",
           R"({"type": "object", "properties": {"path": {"type": "string"}}, "x": 1.0})"},
          {"list", "List files", ""},
          {"noop", "", "  "}};
}

// The Anthropic messages: system texts are absent here because they move to the "system" key. Tool
// messages become user messages holding one tool_result block, and empty ids stay "". Arguments
// are parsed into "input" objects, so their blanks go, "1.0" stays, and the blank "  " becomes {}.
// The assistant with empty text and a call gets no text block, only the tool_use.
constexpr std::string_view kAnthropicMessages =
    R"("messages":[{"role":"user","content":"Fix \ufffd in a.go\u2028"},)"
    R"({"role":"assistant","content":[{"type":"text","text":"Looking"},)"
    R"({"type":"tool_use","id":"tu_1","name":"read_file","input":{"path":"a.go","n":1.0}},)"
    R"({"type":"tool_use","id":"tu_2","name":"list","input":{}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"package a\n"}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"","content":""}]},)"
    R"({"role":"assistant","content":[{"type":"tool_use","id":"","name":"","input":{}}]},)"
    R"({"role":"assistant","content":""},{"role":"user","content":""}])";

constexpr std::string_view kAnthropicTools =
    R"("tools":[{"name":"read_file","description":"Read a \u003cfile\u003e",)"
    R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}},"x":1.0}},)"
    R"({"name":"list","description":"List files","input_schema":{"type":"object"}},)"
    R"({"name":"noop","description":"","input_schema":{"type":"object"}}],)"
    R"("tool_choice":{"type":"auto"})";

constexpr std::string_view kChatMessages =
    R"("messages":[{"role":"system","content":"You are \u003cterse\u003e \u0026 \"brief\"."},)"
    R"({"role":"system","content":"Use tools.\n"},)"
    R"({"role":"user","content":"Fix \ufffd in a.go\u2028"},)"
    R"({"role":"assistant","content":"Looking","tool_calls":[)"
    R"({"id":"tu_1","type":"function","function":{"name":"read_file",)"
    R"("arguments":"  {\"path\": \"a.go\", \"n\": 1.0 }  "}},)"
    R"({"id":"tu_2","type":"function","function":{"name":"list","arguments":"  "}}]},)"
    R"({"role":"tool","tool_call_id":"tu_1","name":"read_file","content":"package a\n"},)"
    R"({"role":"tool","tool_call_id":"","name":"","content":""},)"
    R"({"role":"assistant","content":"","tool_calls":[)"
    R"({"id":"","type":"function","function":{"name":"","arguments":"{}"}}]},)"
    R"({"role":"assistant","content":""},{"role":"user","content":""}])";

// Empty and blank schemas are sent as "parameters":null; tool_choice is the plain string "auto".
constexpr std::string_view kChatTools =
    R"("tools":[{"type":"function","function":{"name":"read_file",)"
    R"("description":"Read a \u003cfile\u003e",)"
    R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"x":1.0}}},)"
    R"({"type":"function","function":{"name":"list","description":"List files","parameters":null}},)"
    R"({"type":"function","function":{"name":"noop","description":"","parameters":null}}],)"
    R"("tool_choice":"auto")";

// Joins the pieces in order, so several cases can build their expected body from the shared
// fragments above.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// One provider setup, one call, and the exact body the fake server must receive for it.
struct BodyCase {
  std::string label;
  std::string provider;  // the word given to New
  // Passed to New. With 0, the Anthropic bodies carry "max_tokens":8192. For ollama, only a
  // positive value adds options.num_predict: 64 gives {"num_predict":64}, while 0 or -5 leave it
  // out.
  int max_tokens = 0;
  // Only ollama bodies show it. A positive value becomes options.num_ctx, written before
  // num_predict. With 0 or -1 the key is left out, and the whole "options" object goes when
  // neither limit is positive.
  int num_ctx = 0;
  // A completion of prompt when set; otherwise one tool turn over messages and tools.
  std::optional<std::string> prompt;
  std::vector<Message> messages;
  std::vector<ToolDef> tools;
  // The whole request body, compared byte for byte, so key order and left-out keys count.
  std::string want;
};

// Any word other than "claude" or "ollama" gets the openai API, the same as "openai" itself.
ModelApi ApiOf(std::string_view provider) {
  if (provider == "claude") return ModelApi::anthropic;
  if (provider == "ollama") return ModelApi::ollama;
  return ModelApi::openai;
}

TEST(RequestBodiesTest, EveryProviderSendsExactlyTheseBytes) {
  net::global_init();
  const std::vector<Message> hi = {{.role = "user", .content = "hi"}};
  // Cases worth tracing. Two system texts "s" and "" give "system":"s\n\n": the blank-line join
  // happens even before an empty text, and with no other messages the list is "messages":[]. Only
  // when every system text is empty is the key left out. Ollama chat always adds "think":false,
  // while ollama completion uses "prompt" with "stream":false instead of messages.
  const BodyCase cases[] = {
      {"anthropic completion",
       "claude",
       0,
       0,
       "Capital of <France>?",
       {},
       {},
       R"({"model":"m1","max_tokens":8192,)"
       R"("messages":[{"role":"user","content":"Capital of \u003cFrance\u003e?"}]})"},
      {"anthropic conversation and tools",
       "claude",
       100,
       0,
       {},
       Conversation(),
       Tools(),
       Cat({R"({"model":"m1","max_tokens":100,)",
            R"("system":"You are \u003cterse\u003e \u0026 \"brief\".\n\nUse tools.\n",)",
            kAnthropicMessages, ",", kAnthropicTools, "}"})},
      {"anthropic empty system texts leave the key out",
       "claude",
       0,
       0,
       {},
       {{.role = "system", .content = ""}, {.role = "user", .content = "hi"}},
       {},
       R"({"model":"m1","max_tokens":8192,"messages":[{"role":"user","content":"hi"}]})"},
      {"anthropic empty system text after one",
       "claude",
       0,
       0,
       {},
       {{.role = "system", .content = "s"}, {.role = "system", .content = ""}},
       {},
       R"({"model":"m1","max_tokens":8192,"system":"s\n\n","messages":[]})"},
      {"openai conversation and tools",
       "openai",
       0,
       0,
       {},
       Conversation(),
       Tools(),
       Cat({R"({"model":"m1",)", kChatMessages, ",", kChatTools, "}"})},
      {"openai without tools",
       "openai",
       0,
       0,
       {},
       hi,
       {},
       R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})"},
      {"openai completion",
       "openai",
       0,
       0,
       "2+2 > 3?",
       {},
       {},
       R"({"model":"m1","messages":[{"role":"user","content":"2+2 \u003e 3?"}]})"},
      {"ollama chat with both options",
       "ollama",
       256,
       8192,
       {},
       Conversation(),
       Tools(),
       Cat({R"({"model":"m1",)", kChatMessages, ",", kChatTools,
            R"(,"think":false,"options":{"num_ctx":8192,"num_predict":256}})"})},
      {"ollama chat without options or tools",
       "ollama",
       0,
       0,
       {},
       hi,
       {},
       R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"think":false})"},
      {"ollama chat with the output limit only",
       "ollama",
       64,
       -1,
       {},
       hi,
       {},
       R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"think":false,)"
       R"("options":{"num_predict":64}})"},
      {"ollama completion without options",
       "ollama",
       0,
       0,
       "say \"hi\"",
       {},
       {},
       R"({"model":"m1","prompt":"say \"hi\"","stream":false})"},
      {"ollama completion with the context size",
       "ollama",
       0,
       8192,
       "hi",
       {},
       {},
       R"({"model":"m1","prompt":"hi","stream":false,"options":{"num_ctx":8192}})"},
      {"ollama completion with the output limit",
       "ollama",
       128,
       0,
       "hi",
       {},
       {},
       R"({"model":"m1","prompt":"hi","stream":false,"options":{"num_predict":128}})"},
      {"ollama completion with both",
       "ollama",
       128,
       4096,
       "hi",
       {},
       {},
       R"({"model":"m1","prompt":"hi","stream":false,)"
       R"("options":{"num_ctx":4096,"num_predict":128}})"},
      {"ollama completion with negative settings",
       "ollama",
       -5,
       -1,
       "hi",
       {},
       {},
       R"({"model":"m1","prompt":"hi","stream":false})"},
  };
  // Each case gets its own fake server and provider, so count() and last() see only that case's
  // request.
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeModelServer fake(ApiOf(c.provider));
    // One queued "ok" answer lets the call succeed; a failed call stops at the ASSERT before the
    // body is checked.
    fake.Reply(ModelReply::Text("ok"));
    // The model name "m1" is what every expected body shows as "model":"m1".
    auto p = New(c.provider, fake.base_url(), "m1", "k", c.max_tokens, c.num_ctx);
    ASSERT_TRUE(p.has_value()) << p.error();
    // A set prompt goes through Complete; otherwise the case runs one tool turn through the
    // provider's tool-calling side.
    if (c.prompt) {
      auto got = (*p)->Complete({}, *c.prompt);
      ASSERT_TRUE(got.has_value()) << got.error();
    } else {
      auto got = AsToolCaller(**p)->RunTools({}, c.messages, c.tools);
      ASSERT_TRUE(got.has_value()) << got.error();
    }
    // Exactly one request per call, so the body checked below is the only one sent.
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.last().body, c.want);
  }
}

// Embedded JSON with a second top-level value fails while the body is built. The error starts with
// "anthropic" for claude and with "runtools" for openai and ollama. It then names what holds the
// broken JSON: the tool call by its id, or the tool by its name.
TEST(RequestBodiesTest, BrokenEmbeddedJSONNamesWhatHoldsIt) {
  net::global_init();
  struct Case {
    std::string provider;
    std::vector<Message> messages;
    std::vector<ToolDef> tools;
    std::string want;
  };
  const std::vector<Message> hi = {{.role = "user", .content = "hi"}};
  // An assistant message whose only call carries arguments "{} {}".
  const std::vector<Message> bad_args = {
      {.role = "assistant", .tool_calls = {{"tu_1", "read_file", "{} {}"}}}};
  const Case cases[] = {
      {"claude",
       bad_args,
       {},
       "anthropic: marshal request: arguments of tool call tu_1: invalid character after "
       "top-level value"},
      {"claude",
       hi,
       {{"ok", "", "{}"}, {"t", "d", "{} {}"}},
       "anthropic: marshal request: parameters of t: invalid character after top-level value"},
      {"openai",
       hi,
       {{"t", "d", "{} {}"}},
       "runtools: marshal request: parameters of t: invalid character after top-level value"},
      {"ollama",
       hi,
       {{"t", "d", "{} {}"}},
       "runtools: marshal request: parameters of t: invalid character after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeModelServer fake(ApiOf(c.provider));
    auto p = New(c.provider, fake.base_url(), "m", "", 0, 0);
    ASSERT_TRUE(p.has_value());
    auto r = AsToolCaller(**p)->RunTools({}, c.messages, c.tools);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    // The marshal error comes before any request, so the fake server sees none.
    EXPECT_EQ(fake.count(), 0u);
  }
}

// Probe and unload bodies write their keys in alphabetical order, unlike the request bodies above.
// The probe asks for one output token with the prompt "ping" and keep_alive "10m". Here num_ctx 0
// is still written. Unload sends keep_alive as the number 0, and an empty model name stays "".
TEST(RequestBodiesTest, OllamaProbeAndUnloadBodies) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {LoadProbeBody("qwen3:8b", 16384),
       R"({"keep_alive":"10m","model":"qwen3:8b","options":{"num_ctx":16384,"num_predict":1},)"
       R"("prompt":"ping","stream":false})"},
      {LoadProbeBody("a<b>", 0),
       R"({"keep_alive":"10m","model":"a\u003cb\u003e","options":{"num_ctx":0,"num_predict":1},)"
       R"("prompt":"ping","stream":false})"},
      {UnloadBody("qwen3:8b"), R"({"keep_alive":0,"model":"qwen3:8b"})"},
      {UnloadBody(""), R"({"keep_alive":0,"model":""})"},
  };
  // These are plain strings built without any request, so no fake server is involved.
  for (const Case& c : cases) EXPECT_EQ(c.body, c.want);
}

}  // namespace
}  // namespace ludra::llm
