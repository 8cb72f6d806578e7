// Ollama: its native generate route for plain completions and its OpenAI-compatible chat route
// for tool calls. No request carries an authorisation header.
#include <chrono>

#include "base/json.h"
#include "llm/wire.h"

namespace ludra::llm::wire {

namespace {

constexpr std::string_view kPrefix = "ollama";

struct GenerateAnswer {
  std::string response;
  int64_t prompt_eval_count = 0;
  int64_t eval_count = 0;

  static constexpr auto json_fields() {
    return std::tuple{json::field("response", &GenerateAnswer::response),
                      json::field("prompt_eval_count", &GenerateAnswer::prompt_eval_count),
                      json::field("eval_count", &GenerateAnswer::eval_count)};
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
    settings_.max_tokens = max_tokens;
    settings_.num_ctx = num_ctx;
  }

  Result<Completion> Complete(std::stop_token stop, std::string_view prompt) const override {
    json::Writer w;
    w.begin_object();
    w.key("model");
    w.string(settings_.model);
    w.key("prompt");
    w.string(prompt);
    w.key("stream");
    w.boolean(false);
    if (std::string opts = options(); !opts.empty()) {
      w.key("options");
      w.raw(opts);
    }
    w.end_object();
    auto body = PostJSON(http_, std::move(stop), settings_.base_url + "/api/generate", w.take(), {},
                         kPrefix);
    if (!body) return fail(body.error());
    GenerateAnswer a;
    if (auto st = json::decode(*body, a); !st) return fail(DecodeError(kPrefix, st.error()));
    return Completion{std::move(a.response), a.prompt_eval_count, a.eval_count};
  }

  Result<ToolTurn> RunTools(std::stop_token stop, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools) const override {
    // Thinking models would otherwise spend the turn on hidden reasoning.
    std::vector<ExtraField> extra{{"think", "false"}};
    if (std::string opts = options(); !opts.empty()) extra.push_back({"options", std::move(opts)});
    return ChatWithTools(http_, std::move(stop), settings_.base_url + "/v1/chat/completions",
                         settings_.model, "", messages, tools, extra);
  }

  const Settings& settings() const override { return settings_; }

 private:
  // {"num_ctx", "num_predict"} with only the values that are set; "" when neither is.
  std::string options() const {
    if (settings_.num_ctx <= 0 && settings_.max_tokens <= 0) return "";
    json::Writer w;
    w.begin_object();
    if (settings_.num_ctx > 0) {
      w.key("num_ctx");
      w.number(settings_.num_ctx);
    }
    if (settings_.max_tokens > 0) {
      w.key("num_predict");
      w.number(settings_.max_tokens);
    }
    w.end_object();
    return w.take();
  }

  Settings settings_;
  net::HttpClient http_;
};

}  // namespace

std::shared_ptr<Provider> NewOllama(std::string base_url, std::string model, int max_tokens,
                                    int num_ctx) {
  return std::make_shared<Ollama>(std::move(base_url), std::move(model), max_tokens, num_ctx);
}

}  // namespace ludra::llm::wire
