#include "llm/llm.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "llm/wire.h"
#include "records/usage.h"

namespace ludra::llm {

namespace {

constexpr size_t kSnippetBytes = 512;
constexpr int kAnthropicDefaultMaxTokens = 8192;

}  // namespace

std::optional<Family> FamilyOf(std::string_view name) {
  const std::string word = text::to_lower(name);
  if (word == "claude" || word == "anthropic") return Family::anthropic;
  if (word == "openai" || word == "grok" || word == "openai-compatible") return Family::openai;
  if (word == "ollama") return Family::ollama;
  return std::nullopt;
}

const ToolCaller* AsToolCaller(const Provider& p) { return dynamic_cast<const ToolCaller*>(&p); }

Result<std::shared_ptr<Provider>> New(std::string_view name, std::string_view base_url,
                                      std::string_view model, std::string_view api_key,
                                      int max_tokens, int num_ctx) {
  const std::string word = text::to_lower(name);
  std::string base(base_url);
  if (word == "claude" || word == "anthropic") {
    if (base.empty()) base = kAnthropicBaseURL;
    if (model.empty()) return fail(Errc::bad_input, "anthropic: model is required");
    if (max_tokens <= 0) max_tokens = kAnthropicDefaultMaxTokens;
    return wire::NewAnthropic(std::move(base), std::string(model), std::string(api_key),
                              max_tokens);
  }
  if (word == "openai" || word == "grok" || word == "openai-compatible") {
    if (base.empty() && word == "openai") base = kOpenAIBaseURL;
    if (base.empty() && word == "grok") base = kXAIBaseURL;
    if (base.empty() || model.empty()) {
      return fail(Errc::bad_input, "openai-compatible: baseURL and model are required");
    }
    return wire::NewOpenAICompatible(std::move(base), std::string(model), std::string(api_key));
  }
  if (word == "ollama") {
    if (base.empty() || model.empty()) {
      return fail(Errc::bad_input, "ollama: baseURL and model are required");
    }
    return wire::NewOllama(std::move(base), std::string(model), max_tokens, num_ctx);
  }
  return fail(Errc::bad_input, "unknown provider " + fmt::quote(name));
}

std::string Snippet(std::string_view body) {
  return std::string(text::trim_space(body.substr(0, std::min(body.size(), kSnippetBytes))));
}

namespace wire {

Error StepError(std::string_view prefix, std::string_view step, const Error& cause) {
  return Error{cause.code, std::string(prefix) + ": " + std::string(step) + ": " + cause.message};
}

Error DecodeError(std::string_view prefix, const Error& cause) {
  return StepError(prefix, "decode response", Error{Errc::upstream, cause.message});
}

Usage ServerUsage(std::string_view prefix, int64_t tokens_in, int64_t tokens_out) {
  records::TokenUsage sane = records::SaneUsage({tokens_in, tokens_out}, prefix);
  return Usage{sane.in, sane.out};
}

Status CheckRawJSON(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  // The reader stops after the first value; a body may only embed exactly one.
  const std::string clean = utf8::valid(text) ? std::string(text) : utf8::to_valid(text);
  if (!nlohmann::json::accept(clean)) {
    return fail(Errc::bad_input, "invalid character after top-level value");
  }
  return {};
}

Result<std::string> PostJSON(const net::HttpClient& http, std::stop_token stop, std::string url,
                             std::string body, const net::Headers& headers,
                             std::string_view prefix) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = headers;
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  req.stop = std::move(stop);
  req.max_answer_bytes = kMaxModelAnswerBytes;
  auto res = http.send(req);
  if (!res) {
    // The client refuses a URL it cannot use before any byte goes out.
    const bool unusable_url = res.error().code == Errc::bad_input;
    return fail(StepError(prefix, unusable_url ? "new request" : "http", res.error()));
  }
  if (res->status < 200 || res->status > 299) {
    return fail(Errc::upstream, std::string(prefix) + ": status " + std::to_string(res->status) +
                                    ": " + Snippet(res->body));
  }
  return std::move(res->body);
}

}  // namespace wire

}  // namespace ludra::llm
