// Plumbing the provider families share: posting one JSON body, the error texts of each step,
// the chat-completions turn that OpenAI-style servers and Ollama both speak, and the factories
// New dispatches to. Private to src/llm.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "llm/llm.h"
#include "net/headers.h"
#include "net/http_client.h"

namespace ludra::llm::wire {

// prefix ("anthropic", "runtools", ...) and step ("marshal request", "http", ...) joined in front
// of the cause's message; the cause's code is kept.
Error StepError(std::string_view prefix, std::string_view step, const Error& cause);

// "P: decode response: ..." for an answer that is not the JSON expected: the server's fault.
Error DecodeError(std::string_view prefix, const Error& cause);

// The token counts a server reported, as it wrote them, made sane (records::SaneUsage): an absent
// one is 0, a negative one is 0; one that is no whole number (a fraction, a text, an object, a
// number beyond 64 bits) or an impossible one makes the call's usage unknown (0, logged under
// prefix). The answer itself is kept either way.
Usage ServerUsage(std::string_view prefix, const json::Value& tokens_in,
                  const json::Value& tokens_out);
// The same for the two members of a usage object; a usage that is not an object is unknown.
Usage ServerUsage(std::string_view prefix, const json::Value& usage, const char* in_name,
                  const char* out_name);

// Refuses text that is not exactly one JSON value, so a body never embeds broken JSON.
[[nodiscard]] Status CheckRawJSON(std::string_view text);

// POSTs body as JSON with the extra headers and answers the body of a 2xx answer. Errors: "P: new
// request: ..." for an unusable URL, "P: http: ..." for transport failures, time-outs and
// cancellation, "P: status N: SNIPPET" for any other status.
[[nodiscard]] Result<std::string> PostJSON(const net::HttpClient& http, std::stop_token stop,
                                           std::string url, std::string body,
                                           const net::Headers& headers, std::string_view prefix);

// Ollama's "options": only the values that are set (above 0) are written.
struct OllamaOptions {
  int num_ctx = 0;
  int num_predict = 0;

  static constexpr auto json_fields() {
    return std::tuple{json::field_omitempty("num_ctx", &OllamaOptions::num_ctx),
                      json::field_omitempty("num_predict", &OllamaOptions::num_predict)};
  }
};

// Members Ollama adds after the standard ones of a chat-completions body; each is left out when
// not set, so OpenAI-style servers get neither.
struct ChatExtras {
  std::optional<bool> think{};
  std::optional<OllamaOptions> options{};
};

// One tool-calling turn over chat completions, with the "runtools: " error prefix. An empty API
// key sends no Authorization header.
[[nodiscard]] Result<ToolTurn> ChatWithTools(const net::HttpClient& http, std::stop_token stop,
                                             std::string url, std::string_view model,
                                             std::string_view api_key,
                                             const std::vector<Message>& messages,
                                             const std::vector<ToolDef>& tools,
                                             const ChatExtras& extras);

std::shared_ptr<Provider> NewAnthropic(std::string base_url, std::string model, std::string api_key,
                                       int max_tokens);
std::shared_ptr<Provider> NewOpenAICompatible(std::string base_url, std::string model,
                                              std::string api_key);
std::shared_ptr<Provider> NewOllama(std::string base_url, std::string model, int max_tokens,
                                    int num_ctx);

}  // namespace ludra::llm::wire
