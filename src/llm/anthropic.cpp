// The Anthropic Messages API: system texts go apart from the conversation, tool calls and their
// results travel as content blocks, and every tool result is a user message of its own.
#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "llm/wire.h"

namespace ludra::llm::wire {

namespace {

constexpr std::string_view kPrefix = "anthropic";
constexpr std::string_view kVersion = "2023-06-01";

struct Block {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  json::Raw input;

  static constexpr auto json_fields() {
    return std::tuple{json::field("type", &Block::type), json::field("text", &Block::text),
                      json::field("id", &Block::id), json::field("name", &Block::name),
                      json::field("input", &Block::input)};
  }
};

struct AnswerUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  static constexpr auto json_fields() {
    return std::tuple{json::field("input_tokens", &AnswerUsage::input_tokens),
                      json::field("output_tokens", &AnswerUsage::output_tokens)};
  }
};

struct Answer {
  std::vector<Block> content;
  std::string stop_reason;
  AnswerUsage usage;

  static constexpr auto json_fields() {
    return std::tuple{json::field("content", &Answer::content),
                      json::field("stop_reason", &Answer::stop_reason),
                      json::field("usage", &Answer::usage)};
  }
};

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// Raw JSON embedded into the body; text that is not one JSON value cannot be sent.
Status write_raw(json::Writer& w, std::string_view raw, std::string_view fallback,
                 std::string_view what) {
  if (blank(raw)) {
    w.raw(fallback);
    return {};
  }
  if (auto st = CheckRawJSON(raw); !st) {
    return fail(Errc::bad_input, std::string(what) + ": " + st.error().message);
  }
  w.raw(raw);
  return {};
}

Status write_message(json::Writer& w, const Message& m) {
  w.begin_object();
  if (m.role == "tool") {
    w.key("role");
    w.string("user");
    w.key("content");
    w.begin_array();
    w.begin_object();
    w.key("type");
    w.string("tool_result");
    w.key("tool_use_id");
    w.string(m.tool_call_id);
    w.key("content");
    w.string(m.content);
    w.end_object();
    w.end_array();
  } else if (m.role == "assistant" && !m.tool_calls.empty()) {
    w.key("role");
    w.string("assistant");
    w.key("content");
    w.begin_array();
    if (!m.content.empty()) {
      w.begin_object();
      w.key("type");
      w.string("text");
      w.key("text");
      w.string(m.content);
      w.end_object();
    }
    for (const ToolCall& c : m.tool_calls) {
      w.begin_object();
      w.key("type");
      w.string("tool_use");
      w.key("id");
      w.string(c.id);
      w.key("name");
      w.string(c.name);
      w.key("input");
      if (auto st = write_raw(w, c.arguments, "{}", "arguments of tool call " + c.id); !st) {
        return st;
      }
      w.end_object();
    }
    w.end_array();
  } else {
    w.key("role");
    w.string(m.role);
    w.key("content");
    w.string(m.content);
  }
  w.end_object();
  return {};
}

Result<std::string> build_body(std::string_view model, int max_tokens,
                               const std::vector<Message>& messages,
                               const std::vector<ToolDef>& tools) {
  std::string system;
  for (const Message& m : messages) {
    if (m.role != "system") continue;
    if (!system.empty()) system += "\n\n";
    system += m.content;
  }
  json::Writer w;
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("max_tokens");
  w.number(max_tokens);
  if (!system.empty()) {
    w.key("system");
    w.string(system);
  }
  w.key("messages");
  w.begin_array();
  for (const Message& m : messages) {
    if (m.role == "system") continue;
    if (auto st = write_message(w, m); !st) return fail(st.error());
  }
  w.end_array();
  if (!tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const ToolDef& t : tools) {
      w.begin_object();
      w.key("name");
      w.string(t.name);
      w.key("description");
      w.string(t.description);
      w.key("input_schema");
      if (auto st = write_raw(w, t.parameters, R"({"type":"object"})", "parameters of " + t.name);
          !st) {
        return fail(st.error());
      }
      w.end_object();
    }
    w.end_array();
    w.key("tool_choice");
    w.raw(R"({"type":"auto"})");
  }
  w.end_object();
  return w.take();
}

ToolTurn turn_from(const Answer& a) {
  ToolTurn turn;
  turn.message.role = "assistant";
  for (const Block& b : a.content) {
    if (b.type == "text") {
      turn.message.content += b.text;
    } else if (b.type == "tool_use") {
      std::string args(text::trim_space(b.input.text));
      if (args.empty()) args = "{}";
      turn.message.tool_calls.push_back(ToolCall{b.id, b.name, std::move(args)});
    }
  }
  turn.stop_reason = a.stop_reason == "tool_use" ? "tool_calls" : a.stop_reason;
  turn.usage = Usage{a.usage.input_tokens, a.usage.output_tokens};
  return turn;
}

class Anthropic final : public Provider, public ToolCaller {
 public:
  Anthropic(std::string base_url, std::string model, std::string api_key, int max_tokens)
      : api_key_(std::move(api_key)), http_(std::chrono::seconds(kCloudTimeoutSec)) {
    settings_.family = Family::anthropic;
    settings_.base_url = std::move(base_url);
    settings_.model = std::move(model);
    settings_.timeout_sec = kCloudTimeoutSec;
    settings_.max_tokens = max_tokens;
    settings_.has_api_key = !api_key_.empty();
  }

  Result<ToolTurn> RunTools(std::stop_token stop, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools) const override {
    auto body = build_body(settings_.model, settings_.max_tokens, messages, tools);
    if (!body) return fail(StepError(kPrefix, "marshal request", body.error()));
    net::Headers headers;
    headers.set("anthropic-version", kVersion);
    if (!api_key_.empty()) headers.set("x-api-key", api_key_);
    auto answer = PostJSON(http_, std::move(stop), settings_.base_url + "/messages",
                           std::move(*body), headers, kPrefix);
    if (!answer) return fail(answer.error());
    Answer a;
    if (auto st = json::decode(*answer, a); !st) return fail(DecodeError(kPrefix, st.error()));
    return turn_from(a);
  }

  Result<Completion> Complete(std::stop_token stop, std::string_view prompt) const override {
    auto turn =
        RunTools(std::move(stop), {Message{.role = "user", .content = std::string(prompt)}}, {});
    if (!turn) return fail(turn.error());
    return Completion{std::move(turn->message.content), turn->usage.tokens_in,
                      turn->usage.tokens_out};
  }

  const Settings& settings() const override { return settings_; }

 private:
  Settings settings_;
  std::string api_key_;
  net::HttpClient http_;
};

}  // namespace

std::shared_ptr<Provider> NewAnthropic(std::string base_url, std::string model, std::string api_key,
                                       int max_tokens) {
  return std::make_shared<Anthropic>(std::move(base_url), std::move(model), std::move(api_key),
                                     max_tokens);
}

}  // namespace ludra::llm::wire
