// Language models behind one small abstraction: a plain completion (one prompt in, one text and
// two token counts out) and one tool-calling turn (a conversation and tool definitions in, the
// model's next assistant message out). Three kinds of server sit behind it: the Anthropic Messages
// API, OpenAI-style chat completions (OpenAI, xAI and any server speaking that format) and Ollama.
//
// Token counts are always the server's own figures for the call (prompt tokens in, generated
// tokens out); nothing is estimated locally. Every error carries the prefix of the provider family
// ("anthropic: ", "openai: ", "ollama: ", and "runtools: " for tool calls over chat completions);
// a non-success status is reported with at most the first 512 bytes of the answer's body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ludra::llm {

struct Completion {
  std::string text;
  int64_t tokens_in = 0;   // prompt tokens as the server reports them
  int64_t tokens_out = 0;  // generated tokens as the server reports them
};

struct Usage {
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
};

struct ToolCall {
  std::string id;  // the server's identifier, echoed back with the call's result
  std::string name;
  std::string arguments;  // a JSON object written as text

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolDef {
  std::string name{};
  std::string description{};
  std::string parameters{};  // JSON text of a JSON Schema object describing the arguments
};

// One entry of a conversation (unrelated to the store's message record).
// Members carry default initialisers so designated initialisers may name only some of them.
struct Message {
  std::string role{};  // "system", "user", "assistant" or "tool"
  std::string content{};
  std::vector<ToolCall> tool_calls{};  // assistant messages that call tools
  std::string tool_call_id{};          // tool messages: the id of the call answered
  std::string name{};                  // tool messages: the tool's name
};

struct ToolTurn {
  Message message;  // always role "assistant"
  Usage usage;
  std::string stop_reason;  // "tool_calls" when the turn asks for tools
};

// The provider families and the words that choose them.
enum class Family { anthropic, openai, ollama };

// The family a provider word names, compared after lower-casing: "claude" and "anthropic";
// "openai", "grok" and "openai-compatible"; "ollama". Any other word gives nothing.
std::optional<Family> FamilyOf(std::string_view name);

// What a provider was built with, for callers that show or check it (the key is never shown).
struct Settings {
  Family family = Family::anthropic;
  std::string base_url;
  std::string model;
  int max_tokens = 0;  // Anthropic: the "max_tokens" sent; Ollama: "num_predict" when above 0
  int num_ctx = 0;     // Ollama: "num_ctx" when above 0
  bool has_api_key = false;
  int timeout_sec = 0;  // overall time-out of each request
};

// One prompt's completion. A provider keeps no conversation state, so one instance may serve
// several threads at once.
class Provider {
 public:
  virtual ~Provider() = default;

  [[nodiscard]] virtual Result<Completion> Complete(std::stop_token stop,
                                                    std::string_view prompt) const = 0;
  virtual const Settings& settings() const = 0;
};

// One tool-calling turn over a conversation and the tools offered.
class ToolCaller {
 public:
  virtual ~ToolCaller() = default;

  [[nodiscard]] virtual Result<ToolTurn> RunTools(std::stop_token stop,
                                                  const std::vector<Message>& messages,
                                                  const std::vector<ToolDef>& tools) const = 0;
};

// The tool-calling side of a provider, or nullptr when it has none. Every provider New builds has
// one; callers that drive the agent loop check anyway.
const ToolCaller* AsToolCaller(const Provider& p);

// Default base addresses, each with the path "/v1".
inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com/v1";
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kXAIBaseURL = "https://api.x.ai/v1";

// Per-request time-outs of the providers' own HTTP clients.
inline constexpr int kCloudTimeoutSec = 300;   // Anthropic and OpenAI-style servers
inline constexpr int kOllamaTimeoutSec = 900;  // local models can be slow to load and answer
// The most of a model server's answer a call holds; a larger one fails the call unread. Far past
// any completion: it only keeps a broken or hostile server from filling the memory.
inline constexpr size_t kMaxModelAnswerBytes = 16 << 20;

// Builds the provider a word names (see FamilyOf) for one endpoint. The base URL is used as it
// stands (each request path is appended to it); an empty one takes the family's public address
// where it has one. max_tokens at or below 0 means the provider's default (8192 for Anthropic, no
// limit elsewhere); num_ctx at or below 0 leaves the context size to the Ollama server.
// Errors (bad_input): "anthropic: model is required", "openai-compatible: baseURL and model are
// required", "ollama: baseURL and model are required", "unknown provider %q".
[[nodiscard]] Result<std::shared_ptr<Provider>> New(std::string_view name,
                                                    std::string_view base_url,
                                                    std::string_view model,
                                                    std::string_view api_key, int max_tokens,
                                                    int num_ctx);

// The first 512 bytes of an answer's body, white space trimmed from both ends, as status errors
// show it.
std::string Snippet(std::string_view body);

// A tool call some models write into their text instead of the tool-call field: a JSON object
// {"name", "arguments"}, possibly between code fences. Arguments given as a JSON string are
// unwrapped; empty ones become "{}". Nothing when the text holds no such object or the name is
// empty.
struct ContentToolCall {
  std::string name;
  std::string arguments;
};
std::optional<ContentToolCall> ParseContentToolCall(std::string_view content);

}  // namespace ludra::llm
