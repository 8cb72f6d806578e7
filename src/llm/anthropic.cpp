// The Anthropic Messages API: system texts go apart from the conversation, tool calls and their
// results travel as content blocks, and every tool result is a user message of its own.
#include <chrono>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "llm/wire.h"

namespace ludra::llm::wire {

namespace {

// This name tags every error of this provider and the usage that ServerUsage reads.
constexpr std::string_view kPrefix = "anthropic";
// Sent as the anthropic-version header on every request.
constexpr std::string_view kVersion = "2023-06-01";

// One content block of an answer. Text blocks fill text, and tool_use blocks fill id, name and
// input. turn_from skips blocks of any other type.
struct Block {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  // Kept as raw JSON text so the tool arguments pass through without being parsed.
  json::Raw input;

  static constexpr auto json_fields() {
    return std::tuple{json::field("type", &Block::type), json::field("text", &Block::text),
                      json::field("id", &Block::id), json::field("name", &Block::name),
                      json::field("input", &Block::input)};
  }
};

struct Answer {
  std::vector<Block> content;
  std::string stop_reason;
  // Left as a generic value so that ServerUsage can pick the token counts by key.
  json::Value usage;  // as the server wrote it (ServerUsage)

  static constexpr auto json_fields() {
    return std::tuple{json::field("content", &Answer::content),
                      json::field("stop_reason", &Answer::stop_reason),
                      json::field("usage", &Answer::usage)};
  }
};

// One block of a request message; each kind sets only its own members ("text": text;
// "tool_use": id, name, input; "tool_result": tool_use_id, content).
struct RequestBlock {
  std::string type{};
  std::optional<std::string> text{};
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<json::Raw> input{};
  std::optional<std::string> tool_use_id{};
  // A tool result's content is sent as one plain string.
  std::optional<std::string> content{};

  static constexpr auto json_fields() {
    return std::tuple{json::field("type", &RequestBlock::type),
                      json::field_omitempty("text", &RequestBlock::text),
                      json::field_omitempty("id", &RequestBlock::id),
                      json::field_omitempty("name", &RequestBlock::name),
                      json::field_omitempty("input", &RequestBlock::input),
                      json::field_omitempty("tool_use_id", &RequestBlock::tool_use_id),
                      json::field_omitempty("content", &RequestBlock::content)};
  }
};

// A message's "content" is either plain text or a list of blocks: exactly one of the two members
// is set, and it is written under that one key.
struct RequestMessage {
  std::string role{};
  std::optional<std::string> text{};
  // Both members map to "content", and field_omitempty writes only the one that is set. A text
  // message whose optional is set to "" still sends content "", while a tool message sends a list
  // of blocks.
  std::vector<RequestBlock> blocks{};

  static constexpr auto json_fields() {
    return std::tuple{json::field("role", &RequestMessage::role),
                      json::field_omitempty("content", &RequestMessage::text),
                      json::field_omitempty("content", &RequestMessage::blocks)};
  }
};

struct RequestTool {
  std::string name{};
  std::string description{};
  // This holds raw JSON from embed: the tool's parameters, or {"type":"object"} when they are
  // blank.
  json::Raw input_schema{};

  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &RequestTool::name),
                      json::field("description", &RequestTool::description),
                      json::field("input_schema", &RequestTool::input_schema)};
  }
};

struct ToolChoice {
  std::string type{};

  static constexpr auto json_fields() { return std::tuple{json::field("type", &ToolChoice::type)}; }
};

struct Request {
  std::string model{};
  int max_tokens = 0;
  // All system messages joined by blank lines. It is omitted when there are none.
  std::string system{};
  std::vector<RequestMessage> messages{};
  std::vector<RequestTool> tools{};
  std::optional<ToolChoice> tool_choice{};  // set exactly when tools are offered

  static constexpr auto json_fields() {
    return std::tuple{json::field("model", &Request::model),
                      json::field("max_tokens", &Request::max_tokens),
                      json::field_omitempty("system", &Request::system),
                      json::field("messages", &Request::messages),
                      json::field_omitempty("tools", &Request::tools),
                      json::field_omitempty("tool_choice", &Request::tool_choice)};
  }
};

// JSON text embedded into the body, or fallback when it is blank; text that is not one JSON value
// cannot be sent.
Result<json::Raw> embed(std::string_view raw, std::string_view fallback, std::string_view what) {
  // Blank means empty after trimming white space, so "  " also takes the fallback.
  if (text::trim_space(raw).empty()) return json::Raw{std::string(fallback)};
  // Text that is not a single JSON value is rejected as bad_input, with what in front, as in
  // "arguments of tool call <id>: ...".
  if (auto st = CheckRawJSON(raw); !st) {
    return fail(Errc::bad_input, std::string(what) + ": " + st.error().message);
  }
  return json::Raw{std::string(raw)};
}

Result<RequestMessage> request_message(const Message& m) {
  // A tool result becomes a user message of its own, holding one tool_result block tied to its
  // call by tool_call_id.
  if (m.role == "tool") {
    return RequestMessage{
        .role = "user",
        .blocks = {RequestBlock{
            .type = "tool_result", .tool_use_id = m.tool_call_id, .content = m.content}}};
  }
  // Plain messages, and assistant messages without tool calls, send their content as a text string
  // under their own role.
  if (m.role != "assistant" || m.tool_calls.empty()) {
    return RequestMessage{.role = m.role, .text = m.content};
  }
  RequestMessage out{.role = "assistant"};
  // An assistant's text, if any, comes first as a text block, then one tool_use block for each
  // call, in order.
  if (!m.content.empty()) out.blocks.push_back(RequestBlock{.type = "text", .text = m.content});
  for (const ToolCall& c : m.tool_calls) {
    // Blank arguments are sent as {}. Arguments that are not JSON fail the whole request.
    auto input = embed(c.arguments, "{}", "arguments of tool call " + c.id);
    if (!input) return fail(input.error());
    out.blocks.push_back(
        RequestBlock{.type = "tool_use", .id = c.id, .name = c.name, .input = std::move(*input)});
  }
  return out;
}

Result<Request> build_request(std::string_view model, int max_tokens,
                              const std::vector<Message>& messages,
                              const std::vector<ToolDef>& tools) {
  Request req{.model = std::string(model), .max_tokens = max_tokens};
  // There are two passes. System texts are first gathered from anywhere in the list, then the
  // other messages are converted in order. System texts "a" and "b" give system "a\n\nb".
  for (const Message& m : messages) {
    if (m.role != "system") continue;
    if (!req.system.empty()) req.system += "\n\n";
    req.system += m.content;
  }
  for (const Message& m : messages) {
    if (m.role == "system") continue;
    auto rm = request_message(m);
    if (!rm) return fail(rm.error());
    req.messages.push_back(std::move(*rm));
  }
  for (const ToolDef& t : tools) {
    // A tool with blank parameters is offered with a bare object schema.
    auto schema = embed(t.parameters, R"({"type":"object"})", "parameters of " + t.name);
    if (!schema) return fail(schema.error());
    req.tools.push_back(RequestTool{t.name, t.description, std::move(*schema)});
  }
  // "auto" leaves it to the model whether to call a tool.
  if (!tools.empty()) req.tool_choice = ToolChoice{"auto"};
  return req;
}

// The answer becomes one assistant message. Text blocks are joined with no separator, and each
// tool_use block becomes a ToolCall whose input is trimmed, or "{}" if blank.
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
  // Anthropic's "tool_use" stop reason is renamed "tool_calls", and any other reason passes
  // through unchanged.
  turn.stop_reason = a.stop_reason == "tool_use" ? "tool_calls" : a.stop_reason;
  // Token counts are read from the usage keys input_tokens and output_tokens.
  turn.usage = ServerUsage(kPrefix, a.usage, "input_tokens", "output_tokens");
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
    // Settings record only whether a key exists; the key itself stays in api_key_.
    settings_.has_api_key = !api_key_.empty();
  }

  Result<ToolTurn> RunTools(std::stop_token stop, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools) const override {
    // Each call rebuilds the whole request from messages, because the provider keeps no
    // conversation.
    auto req = build_request(settings_.model, settings_.max_tokens, messages, tools);
    if (!req) return fail(StepError(kPrefix, "marshal request", req.error()));
    net::Headers headers;
    headers.set("anthropic-version", kVersion);
    // With an empty key, no x-api-key header is sent at all.
    if (!api_key_.empty()) headers.set("x-api-key", api_key_);
    // The endpoint is base_url with "/messages" appended, so a base_url ending in "/v1" posts to
    // ".../v1/messages".
    auto answer = PostJSON(http_, std::move(stop), settings_.base_url + "/messages",
                           json::encode(*req), headers, kPrefix);
    if (!answer) return fail(answer.error());
    Answer a;
    if (auto st = json::decode(*answer, a); !st) return fail(DecodeError(kPrefix, st.error()));
    return turn_from(a);
  }

  Result<Completion> Complete(std::stop_token stop, std::string_view prompt) const override {
    // A completion is a tool turn with one user message and no tools, so no tool_choice is sent.
    // Only the text and the two token counts are kept.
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

// Each call builds a separate instance with its own HTTP client.
std::shared_ptr<Provider> NewAnthropic(std::string base_url, std::string model, std::string api_key,
                                       int max_tokens) {
  return std::make_shared<Anthropic>(std::move(base_url), std::move(model), std::move(api_key),
                                     max_tokens);
}

}  // namespace ludra::llm::wire
