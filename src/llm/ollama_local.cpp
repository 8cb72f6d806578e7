/*
 * Talks to an Ollama server's HTTP API: it lists installed models from /api/tags and loaded ones
 * from /api/ps, and writes the JSON bodies for a one-token load probe at a chosen context size and
 * for an unload. Every request goes through get, which caps the answer at kMaxModelAnswerBytes.
 * Route paths are appended to a base URL, which TrimTrailingSlashes clears of trailing slashes.
 */
#include "llm/ollama_local.h"

#include <chrono>

#include "llm/llm.h"

namespace ludra::llm {

namespace {

struct TagModel {
  std::string name;

  static constexpr auto json_fields() { return std::tuple{json::field("name", &TagModel::name)}; }
};

struct Tags {
  std::vector<TagModel> models;

  static constexpr auto json_fields() { return std::tuple{json::field("models", &Tags::models)}; }
};

struct Loaded {
  std::vector<LoadedModel> models;

  static constexpr auto json_fields() { return std::tuple{json::field("models", &Loaded::models)}; }
};

// Both members are always written, a context size of 0 included.
struct ProbeOptions {
  // int64_t, unlike GenerateRequest's int-based options.
  int64_t num_ctx = 0;
  int num_predict = 0;

  static constexpr auto json_fields() {
    return std::tuple{json::field("num_ctx", &ProbeOptions::num_ctx),
                      json::field("num_predict", &ProbeOptions::num_predict)};
  }
};

struct ProbeRequest {
  // Written as a duration string, unlike UnloadRequest's integer.
  std::string keep_alive{};
  std::string model{};
  ProbeOptions options{};
  std::string prompt{};
  bool stream = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("keep_alive", &ProbeRequest::keep_alive),
        json::field("model", &ProbeRequest::model), json::field("options", &ProbeRequest::options),
        json::field("prompt", &ProbeRequest::prompt), json::field("stream", &ProbeRequest::stream)};
  }
};

// keep_alive 0 asks the server to unload the model at once.
struct UnloadRequest {
  int keep_alive = 0;
  std::string model{};

  static constexpr auto json_fields() {
    return std::tuple{json::field("keep_alive", &UnloadRequest::keep_alive),
                      json::field("model", &UnloadRequest::model)};
  }
};

// Sets only the URL, stop token, optional per-request time-out and answer cap; no method, header
// or body is set.
Result<net::ClientResponse> get(const net::HttpClient& http, std::stop_token stop, std::string url,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  net::ClientRequest req;
  req.url = std::move(url);
  req.stop = std::move(stop);
  req.timeout = timeout;
  req.max_answer_bytes = kMaxModelAnswerBytes;
  return http.send(req);
}

}  // namespace

std::string TrimTrailingSlashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

Result<std::vector<std::string>> ListInstalledModels(const net::HttpClient& http,
                                                     std::stop_token stop,
                                                     std::string_view url_base) {
  auto res = get(http, std::move(stop), std::string(url_base) + "/api/tags");
  if (!res) return fail(res.error());
  // Only 200 is accepted, unlike PostJSON's 2xx range, and the error shows no body.
  if (res->status != 200) {
    return fail(Errc::upstream, "ollama /api/tags: status " + std::to_string(res->status));
  }
  Tags tags;
  if (auto st = json::decode(res->body, tags); !st) {
    // A decode failure becomes upstream, whatever code the decoder gave.
    return fail(Errc::upstream, "decode /api/tags: " + st.error().message);
  }
  std::vector<std::string> names;
  names.reserve(tags.models.size());
  // Names are moved out in the server's order; empty names are still kept at this point.
  for (TagModel& m : tags.models) names.push_back(std::move(m.name));
  return names;
}

Result<std::vector<std::string>> DetectOllamaModels(std::stop_token stop,
                                                    std::string_view base_url) {
  // Detection runs once per start; a client of its own leaves no idle connection behind.
  const net::HttpClient http(std::chrono::milliseconds(0));
  // The base URL is trimmed here, so callers may pass it as configured.
  auto names = ListInstalledModels(http, std::move(stop), TrimTrailingSlashes(base_url));
  if (!names) return names;
  // Drops entries with no name, so the catalog never registers an empty model.
  std::erase(*names, std::string());
  return names;
}

Result<std::vector<LoadedModel>> DecodeLoadedModels(std::string_view body) {
  Loaded loaded;
  // The decoder's error passes through unchanged; ListLoadedModels relabels it.
  if (auto st = json::decode(body, loaded); !st) return fail(st.error());
  return std::move(loaded.models);
}

Result<std::vector<LoadedModel>> ListLoadedModels(
    const net::HttpClient& http, std::stop_token stop, std::string_view url_base,
    std::optional<std::chrono::milliseconds> timeout) {
  // The time-out, when given, applies to this request only.
  auto res = get(http, std::move(stop), std::string(url_base) + "/api/ps", timeout);
  if (!res) return fail(res.error());
  // The body is decoded whatever the status, so an error page that is not JSON fails as "decode
  // /api/ps".
  auto loaded = DecodeLoadedModels(res->body);
  if (!loaded) return fail(Errc::upstream, "decode /api/ps: " + loaded.error().message);
  return loaded;
}

std::string LoadProbeBody(std::string_view model, int64_t num_ctx) {
  // num_predict 1 asks for a single token, enough to load the model at num_ctx; keep_alive "10m"
  // keeps it loaded for ten minutes afterwards.
  return json::encode(ProbeRequest{.keep_alive = "10m",
                                   .model = std::string(model),
                                   .options = {.num_ctx = num_ctx, .num_predict = 1},
                                   .prompt = "ping"});
}

std::string UnloadBody(std::string_view model) {
  return json::encode(UnloadRequest{.keep_alive = 0, .model = std::string(model)});
}

}  // namespace ludra::llm
