// Ollama: its native generate route for plain completions and its OpenAI-compatible chat route
// for tool calls. No request carries an authorisation header.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json.h"
#include "llm/wire.h"

namespace ludra::llm::wire {

namespace {

// Start of every error message this provider returns.
constexpr std::string_view kPrefix = "ollama";

struct GenerateAnswer {
  std::string response;
  // Kept as raw JSON so ServerUsage judges a missing, null or fractional count.
  json::Value prompt_eval_count;  // counts as the server wrote them (ServerUsage)
  json::Value eval_count;

  static constexpr auto json_fields() {
    return std::tuple{json::field("response", &GenerateAnswer::response),
                      json::field("prompt_eval_count", &GenerateAnswer::prompt_eval_count),
                      json::field("eval_count", &GenerateAnswer::eval_count)};
  }
};

struct GenerateRequest {
  std::string model{};
  std::string prompt{};
  // false asks the server for a single JSON answer, which GenerateAnswer decodes whole.
  bool stream = false;
  // Empty when options() finds no limit set.
  std::optional<OllamaOptions> options{};

  static constexpr auto json_fields() {
    return std::tuple{json::field("model", &GenerateRequest::model),
                      json::field("prompt", &GenerateRequest::prompt),
                      json::field("stream", &GenerateRequest::stream),
                      json::field_omitempty("options", &GenerateRequest::options)};
  }
};

class Ollama final : public Provider, public ToolCaller {
 public:
  Ollama(std::string base_url, std::string model, int max_tokens, int num_ctx)
      : http_(std::chrono::seconds(kOllamaTimeoutSec)) {
    settings_.family = Family::ollama;
    settings_.base_url = std::move(base_url);
    settings_.model = std::move(model);
    settings_.timeout_sec = kOllamaTimeoutSec;
    // Stored as given, negatives included; options() clamps them when a request is built.
    settings_.max_tokens = max_tokens;
    settings_.num_ctx = num_ctx;
  }

  Result<Completion> Complete(std::stop_token stop, std::string_view prompt) const override {
    const GenerateRequest req{
        .model = settings_.model, .prompt = std::string(prompt), .options = options()};
    // No headers are passed, so the request carries no key.
    auto body = PostJSON(http_, std::move(stop), settings_.base_url + "/api/generate",
                         json::encode(req), {}, kPrefix);
    if (!body) return fail(body.error());
    GenerateAnswer a;
    // An answer that does not decode fails as upstream through DecodeError.
    if (auto st = json::decode(*body, a); !st) return fail(DecodeError(kPrefix, st.error()));
    // A missing prompt_eval_count gives 0 tokens in, not an error.
    Usage used = ServerUsage(kPrefix, a.prompt_eval_count, a.eval_count);
    return Completion{std::move(a.response), used.tokens_in, used.tokens_out};
  }

  Result<ToolTurn> RunTools(std::stop_token stop, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools) const override {
    // Thinking models would otherwise spend the turn on hidden reasoning.
    return ChatWithTools(http_, std::move(stop), settings_.base_url + "/v1/chat/completions",
                         settings_.model, "", messages, tools,
                         ChatExtras{.think = false, .options = options()});
  }

  const Settings& settings() const override { return settings_; }

 private:
  // Nothing when neither the context size nor the output limit is set.
  std::optional<OllamaOptions> options() const {
    // Negative settings clamp to 0: num_ctx 4096 with max_tokens -1 gives {4096, 0}, which is
    // still sent; both at or below 0 give nothing.
    const OllamaOptions o{.num_ctx = std::max(settings_.num_ctx, 0),
                          .num_predict = std::max(settings_.max_tokens, 0)};
    if (o.num_ctx == 0 && o.num_predict == 0) return std::nullopt;
    return o;
  }

  // Never changed after construction, so concurrent calls only read it.
  Settings settings_;
  net::HttpClient http_;
};

}  // namespace

std::shared_ptr<Provider> NewOllama(std::string base_url, std::string model, int max_tokens,
                                    int num_ctx) {
  // The object also derives from ToolCaller, so AsToolCaller finds its tool side.
  return std::make_shared<Ollama>(std::move(base_url), std::move(model), max_tokens, num_ctx);
}

}  // namespace ludra::llm::wire
