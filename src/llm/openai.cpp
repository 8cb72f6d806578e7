// OpenAI-style chat completions (OpenAI, xAI and compatible servers), and the tool-calling turn
// over chat completions that the Ollama provider shares.
#include <chrono>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "llm/wire.h"

namespace ludra::llm {

namespace {

// The shape of a tool call written into reply text. arguments is kept as raw JSON text, so both an
// object and a JSON string decode into it.
struct ContentCall {
  std::string name;
  json::Raw arguments;

  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &ContentCall::name),
                      json::field("arguments", &ContentCall::arguments)};
  }
};

// Returns s unchanged when it does not start with prefix.
std::string_view trim_prefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

// Strips spaces, one leading fence and one trailing fence, then accepts only an object with a
// non-empty name. For example, "```json {\"name\":\"ls\",\"arguments\":\"{\\\"p\\\":1}\"} ```"
// yields name ls and arguments {"p":1}. Anything else, including a reply that does not decode,
// yields nullopt.
std::optional<ContentToolCall> ParseContentToolCall(std::string_view content) {
  std::string_view s = text::trim_space(content);
  // "```json" is cut before "```"; in the other order the word json would be left in front of the
  // brace and the '{' check would refuse the call.
  s = trim_prefix(s, "```json");
  s = trim_prefix(s, "```");
  if (s.ends_with("```")) s.remove_suffix(3);
  s = text::trim_space(s);
  if (s.empty() || s.front() != '{') return std::nullopt;
  ContentCall call;
  if (!json::decode(s, call) || call.name.empty()) return std::nullopt;
  std::string args(text::trim_space(call.arguments.text));
  // Some models write the arguments object as a JSON string.
  if (args.starts_with('"')) {
    // Only text that parses as a JSON string is unwrapped. Quoted text that does not parse stays
    // as it was written.
    if (auto v = json::parse(args); v && v->is_string()) args = v->get<std::string>();
  }
  // Absent or blank arguments become "{}", so a returned call never has empty arguments.
  if (args.empty()) args = "{}";
  return ContentToolCall{std::move(call.name), std::move(args)};
}

namespace wire {

namespace {

// Error and log prefixes: kRunTools for ChatWithTools, kOpenAI for Complete. kContentCallID is the
// id given to a call recovered from text, since such text carries none; at most one such call is
// recovered per turn.
constexpr std::string_view kRunTools = "runtools";
constexpr std::string_view kOpenAI = "openai";
constexpr std::string_view kContentCallID = "call_content_1";

struct Function {
  std::string name;
  std::string arguments;

  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Function::name),
                      json::field("arguments", &Function::arguments)};
  }
};

struct CallAnswer {
  std::string id;
  Function function;

  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &CallAnswer::id),
                      json::field("function", &CallAnswer::function)};
  }
};

struct ChoiceMessage {
  std::string content;
  std::vector<CallAnswer> tool_calls;

  static constexpr auto json_fields() {
    return std::tuple{json::field("content", &ChoiceMessage::content),
                      json::field("tool_calls", &ChoiceMessage::tool_calls)};
  }
};

struct Choice {
  ChoiceMessage message;
  std::string finish_reason;

  static constexpr auto json_fields() {
    return std::tuple{json::field("message", &Choice::message),
                      json::field("finish_reason", &Choice::finish_reason)};
  }
};

// usage stays an undecoded value so that ServerUsage alone decides what counts as a sane token
// count.
struct ChatAnswer {
  std::vector<Choice> choices;
  json::Value usage;  // as the server wrote it (ServerUsage)

  static constexpr auto json_fields() {
    return std::tuple{json::field("choices", &ChatAnswer::choices),
                      json::field("usage", &ChatAnswer::usage)};
  }
};

struct RequestCall {
  std::string id{};
  std::string type{};
  Function function{};

  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &RequestCall::id), json::field("type", &RequestCall::type),
                      json::field("function", &RequestCall::function)};
  }
};

// The omitempty members are left out when unset or empty. Only tool messages carry tool_call_id
// and name, and only assistant messages carry tool_calls.
struct RequestMessage {
  std::string role{};
  std::optional<std::string> tool_call_id{};  // tool messages only
  std::optional<std::string> name{};          // tool messages only
  std::string content{};
  std::vector<RequestCall> tool_calls{};  // assistant messages only

  static constexpr auto json_fields() {
    return std::tuple{json::field("role", &RequestMessage::role),
                      json::field_omitempty("tool_call_id", &RequestMessage::tool_call_id),
                      json::field_omitempty("name", &RequestMessage::name),
                      json::field("content", &RequestMessage::content),
                      json::field_omitempty("tool_calls", &RequestMessage::tool_calls)};
  }
};

struct RequestFunction {
  std::string name{};
  std::string description{};
  json::Raw parameters{};  // blank text is written as null

  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &RequestFunction::name),
                      json::field("description", &RequestFunction::description),
                      json::field("parameters", &RequestFunction::parameters)};
  }
};

struct RequestTool {
  std::string type{};
  RequestFunction function{};

  static constexpr auto json_fields() {
    return std::tuple{json::field("type", &RequestTool::type),
                      json::field("function", &RequestTool::function)};
  }
};

// With no tools, no tool_choice and no extras, the body holds just model and messages, which is
// what plain OpenAI-style servers get.
struct Request {
  std::string model{};
  std::vector<RequestMessage> messages{};
  std::vector<RequestTool> tools{};
  std::optional<std::string> tool_choice{};  // set exactly when tools are offered
  std::optional<bool> think{};
  std::optional<OllamaOptions> options{};

  static constexpr auto json_fields() {
    return std::tuple{json::field("model", &Request::model),
                      json::field("messages", &Request::messages),
                      json::field_omitempty("tools", &Request::tools),
                      json::field_omitempty("tool_choice", &Request::tool_choice),
                      json::field_omitempty("think", &Request::think),
                      json::field_omitempty("options", &Request::options)};
  }
};

// Copies role and content. The tool id and name are copied only for role "tool", and calls only
// for role "assistant"; those fields are dropped for any other role. Each call is sent with type
// "function".
RequestMessage request_message(const Message& m) {
  RequestMessage out{.role = m.role, .content = m.content};
  if (m.role == "tool") {
    out.tool_call_id = m.tool_call_id;
    out.name = m.name;
  }
  if (m.role == "assistant") {
    for (const ToolCall& c : m.tool_calls) {
      out.tool_calls.push_back(RequestCall{c.id, "function", Function{c.name, c.arguments}});
    }
  }
  return out;
}

// Keeps the order of messages and tools. Non-blank parameters must be exactly one JSON value, or
// the whole request fails with bad_input, "parameters of NAME: ...", before anything is sent.
// Blank parameters skip the check.
Result<Request> build_request(std::string_view model, const std::vector<Message>& messages,
                              const std::vector<ToolDef>& tools, const ChatExtras& extras) {
  Request req{.model = std::string(model), .think = extras.think, .options = extras.options};
  for (const Message& m : messages) req.messages.push_back(request_message(m));
  for (const ToolDef& t : tools) {
    if (!text::trim_space(t.parameters).empty()) {
      if (auto st = CheckRawJSON(t.parameters); !st) {
        return fail(Errc::bad_input, "parameters of " + t.name + ": " + st.error().message);
      }
    }
    req.tools.push_back(
        RequestTool{"function", RequestFunction{t.name, t.description, json::Raw{t.parameters}}});
  }
  // tool_choice is "auto" exactly when at least one tool is offered, and it is absent otherwise.
  if (!tools.empty()) req.tool_choice = "auto";
  return req;
}

// Turns the chosen answer into an assistant message, its native calls, the finish reason and usage
// read from prompt_tokens and completion_tokens.
ToolTurn turn_from(Choice choice, const json::Value& usage, bool tools_offered) {
  ToolTurn turn;
  turn.message.role = "assistant";
  turn.message.content = std::move(choice.message.content);
  for (CallAnswer& c : choice.message.tool_calls) {
    turn.message.tool_calls.push_back(
        ToolCall{std::move(c.id), std::move(c.function.name), std::move(c.function.arguments)});
  }
  turn.stop_reason = std::move(choice.finish_reason);
  turn.usage = ServerUsage(kOpenAI, usage, "prompt_tokens", "completion_tokens");
  // Models without native tool calls often write the call into their text.
  if (turn.message.tool_calls.empty() && tools_offered) {
    if (auto call = ParseContentToolCall(turn.message.content)) {
      turn.message.tool_calls.push_back(
          ToolCall{std::string(kContentCallID), std::move(call->name), std::move(call->arguments)});
      // A recovered call replaces the text, and the stop reason is forced to "tool_calls", so
      // callers handle it exactly like a native call.
      turn.message.content.clear();
      turn.stop_reason = "tool_calls";
    }
  }
  return turn;
}

// A body that does not decode is the server's fault (DecodeError). An empty choices list is an
// upstream error, which lets every caller use choices.front() without a further check.
Result<ChatAnswer> decode_chat(std::string_view body, std::string_view prefix) {
  ChatAnswer a;
  if (auto st = json::decode(body, a); !st) return fail(DecodeError(prefix, st.error()));
  if (a.choices.empty()) {
    return fail(Errc::upstream, std::string(prefix) + ": no choices in response");
  }
  return a;
}

// Serves both plain completions and tool turns against one base URL. The client's time-out and
// settings_.timeout_sec are set from the same kCloudTimeoutSec.
class OpenAICompatible final : public Provider, public ToolCaller {
 public:
  OpenAICompatible(std::string base_url, std::string model, std::string api_key)
      : api_key_(std::move(api_key)), http_(std::chrono::seconds(kCloudTimeoutSec)) {
    settings_.family = Family::openai;
    settings_.base_url = std::move(base_url);
    settings_.model = std::move(model);
    settings_.timeout_sec = kCloudTimeoutSec;
    // Records only whether a key exists; the key itself stays in api_key_.
    settings_.has_api_key = !api_key_.empty();
  }

  Result<ToolTurn> RunTools(std::stop_token stop, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools) const override {
    // The path is appended to base_url as stored, so a trailing "/" in it yields a double slash.
    // Sends no Ollama extras.
    return ChatWithTools(http_, std::move(stop), settings_.base_url + "/chat/completions",
                         settings_.model, api_key_, messages, tools, ChatExtras{});
  }

  // One user message and no tools. Errors carry the "openai" prefix. Only the first choice's text
  // and token counts are returned; any tool calls in it are ignored.
  Result<Completion> Complete(std::stop_token stop, std::string_view prompt) const override {
    const Request req{
        .model = settings_.model,
        .messages = {request_message({.role = "user", .content = std::string(prompt)})}};
    net::Headers headers;
    // An empty key sends no Authorization header.
    if (!api_key_.empty()) headers.set("Authorization", "Bearer " + api_key_);
    auto body = PostJSON(http_, std::move(stop), settings_.base_url + "/chat/completions",
                         json::encode(req), headers, kOpenAI);
    if (!body) return fail(body.error());
    auto a = decode_chat(*body, kOpenAI);
    if (!a) return fail(a.error());
    Usage used = ServerUsage(kOpenAI, a->usage, "prompt_tokens", "completion_tokens");
    return Completion{std::move(a->choices.front().message.content), used.tokens_in,
                      used.tokens_out};
  }

  const Settings& settings() const override { return settings_; }

 private:
  Settings settings_;
  std::string api_key_;
  net::HttpClient http_;
};

}  // namespace

// Runs build, post, decode and turn in that order, and stops at the first failure. A build failure
// keeps its code under "runtools: marshal request: ...". The post and decode steps already carry
// the runtools prefix themselves, so their errors are passed on unchanged.
Result<ToolTurn> ChatWithTools(const net::HttpClient& http, std::stop_token stop, std::string url,
                               std::string_view model, std::string_view api_key,
                               const std::vector<Message>& messages,
                               const std::vector<ToolDef>& tools, const ChatExtras& extras) {
  auto req = build_request(model, messages, tools, extras);
  if (!req) return fail(StepError(kRunTools, "marshal request", req.error()));
  net::Headers headers;
  if (!api_key.empty()) headers.set("Authorization", "Bearer " + std::string(api_key));
  auto answer =
      PostJSON(http, std::move(stop), std::move(url), json::encode(*req), headers, kRunTools);
  if (!answer) return fail(answer.error());
  auto a = decode_chat(*answer, kRunTools);
  if (!a) return fail(a.error());
  // Whether tools were offered is judged from the tool list, which decides if a call is sought in
  // the reply text.
  return turn_from(std::move(a->choices.front()), a->usage, !tools.empty());
}

// Hands the provider out as a shared Provider; its tool-calling side is reached through the
// ToolCaller base.
std::shared_ptr<Provider> NewOpenAICompatible(std::string base_url, std::string model,
                                              std::string api_key) {
  return std::make_shared<OpenAICompatible>(std::move(base_url), std::move(model),
                                            std::move(api_key));
}

}  // namespace wire

}  // namespace ludra::llm
