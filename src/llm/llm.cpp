/*
 * Builds a provider from a family word and endpoint settings, and holds the helpers the wire code
 * shares: reading a server's token counts into Usage, checking that a text is exactly one JSON
 * value, and posting a JSON body and returning the body of a 2xx answer. New only checks and
 * defaults its arguments, then hands off to the family's wire constructor. Wire failures come back
 * as an Error whose message starts with the provider prefix and the step that failed.
 */
#include "llm/llm.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "llm/wire.h"
#include "records/usage.h"

namespace ludra::llm {

namespace {

// How much of an error answer's body Snippet keeps.
constexpr size_t kSnippetBytes = 512;
// New uses this when max_tokens is 0 or below.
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
  // Lower-cased once, so "Claude" and "claude" take the same branch; the words tested must stay in
  // step with FamilyOf, which repeats them.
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
    // Only "openai" and "grok" have a public default address; "openai-compatible" with no base URL
    // falls through to the error below.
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
    // max_tokens and num_ctx pass through unchecked; the Ollama provider treats values at or below
    // 0 as no option.
    return wire::NewOllama(std::move(base), std::string(model), max_tokens, num_ctx);
  }
  return fail(Errc::bad_input, "unknown provider " + fmt::quote(name));
}

std::string Snippet(std::string_view body) {
  // The body is cut to 512 bytes before trimming, so an answer that starts with 600 spaces shows
  // as an empty snippet.
  return std::string(text::trim_space(body.substr(0, std::min(body.size(), kSnippetBytes))));
}

namespace wire {

Error StepError(std::string_view prefix, std::string_view step, const Error& cause) {
  // Keeps the cause's code and chains the messages: prefix "ollama", step "http" and cause
  // "timeout" give "ollama: http: timeout".
  return Error{cause.code, std::string(prefix) + ": " + std::string(step) + ": " + cause.message};
}

Error DecodeError(std::string_view prefix, const Error& cause) {
  // The code becomes upstream whatever the decoder reported, so an undecodable answer is always
  // charged to the server.
  return StepError(prefix, "decode response", Error{Errc::upstream, cause.message});
}

namespace {

// A count as a server wrote it: none is 0; a whole number within 64 bits is itself.
std::optional<int64_t> CountOf(const json::Value& v) {
  // A missing or null count reads as 0, not as unknown.
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // 2^63 and above cannot be held in int64_t, so they count as undecodable.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Some servers write 12.0; 12.7 or 1e300 is no count.
    const double d = v.get<double>();
    // 9e18 is below INT64_MAX (about 9.22e18), so the cast cannot overflow; 12.0 gives 12, while
    // 12.7, NaN and 1e19 give nothing.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) {
      return static_cast<int64_t>(d);
    }
  }
  // Strings, booleans, arrays and objects are no count.
  return std::nullopt;
}

// The value as the log shows it: short, on one line.
std::string Shown(const json::Value& v) {
  constexpr size_t kShown = 40;
  // An indent of -1 keeps the dump on one line, and the replace handler keeps invalid UTF-8 from
  // throwing.
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A 50-character value is shown as its first 40 characters plus "...".
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

Usage UnknownUsage(std::string_view prefix, std::string_view what) {
  log::line(std::string(prefix) + ": usage " + std::string(what) +
            " does not decode; recorded as unknown (0)");
  return Usage{0, 0};
}

}  // namespace

Usage ServerUsage(std::string_view prefix, const json::Value& tokens_in,
                  const json::Value& tokens_out) {
  auto in = CountOf(tokens_in);
  auto out = CountOf(tokens_out);
  // One bad count discards the other: in 100 with out "x" still yields {0, 0}.
  if (!in || !out) {
    return UnknownUsage(prefix, "(in " + Shown(tokens_in) + ", out " + Shown(tokens_out) + ")");
  }
  // Counts that decode still pass through records::SaneUsage, with the prefix, before they are
  // returned.
  records::TokenUsage sane = records::SaneUsage({*in, *out}, prefix);
  return Usage{sane.in, sane.out};
}

Usage ServerUsage(std::string_view prefix, const json::Value& usage, const char* in_name,
                  const char* out_name) {
  // A null usage is 0/0 with no log line; only a present value that is not an object is logged.
  if (usage.is_null()) return Usage{0, 0};
  if (!usage.is_object()) return UnknownUsage(prefix, Shown(usage));
  auto member = [&usage](const char* name) {
    auto it = usage.find(name);
    // An absent member becomes a null value, which CountOf reads as 0.
    return it == usage.end() ? json::Value() : *it;
  };
  return ServerUsage(prefix, member(in_name), member(out_name));
}

Status CheckRawJSON(std::string_view text) {
  auto parsed = json::parse(text);
  // Text the reader rejects outright fails with the reader's own error.
  if (!parsed) return fail(parsed.error());
  // The reader stops after the first value; a body may only embed exactly one.
  const std::string clean = utf8::valid(text) ? std::string(text) : utf8::to_valid(text);
  // accept reads the whole text, so "{} {}" passes the parse above but fails here.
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
  // Set after the caller's headers are copied, so the JSON content type goes out even when the
  // caller passes none.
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
  // Any 2xx, 204 included, is success; 301 or 500 fails as upstream with the status and a body
  // snippet.
  if (res->status < 200 || res->status > 299) {
    return fail(Errc::upstream, std::string(prefix) + ": status " + std::to_string(res->status) +
                                    ": " + Snippet(res->body));
  }
  return std::move(res->body);
}

}  // namespace wire

}  // namespace ludra::llm
