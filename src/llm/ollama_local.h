// What the runner and the client's set-up commands ask of an Ollama server besides model calls:
// the installed models, the loaded models, and the bodies of load probes and unloads. Each caller
// chooses its own HTTP client (time-out) and its own words around these errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace ludra::llm {

// The base address with every trailing "/" removed, as most callers join paths to it.
std::string TrimTrailingSlashes(std::string_view base_url);

// One entry of the loaded-model list: total size and the part of it in graphics memory, in bytes.
struct LoadedModel {
  std::string name;
  std::string model;
  uint64_t size = 0;
  uint64_t size_vram = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("name", &LoadedModel::name), json::field("model", &LoadedModel::model),
        json::field("size", &LoadedModel::size), json::field("size_vram", &LoadedModel::size_vram)};
  }
};

// GET url_base + "/api/tags" (joined as given): the installed model names in the server's order,
// empty names included. A transport error is returned unchanged; a status other than 200 is
// "ollama /api/tags: status %d"; an answer that does not decode is "decode /api/tags: %w".
[[nodiscard]] Result<std::vector<std::string>> ListInstalledModels(const net::HttpClient& http,
                                                                   std::stop_token stop,
                                                                   std::string_view url_base);

// The runner's model detection: ListInstalledModels on base_url without trailing "/", on a client
// without a time-out of its own (the caller's stop ends it), empty names skipped.
[[nodiscard]] Result<std::vector<std::string>> DetectOllamaModels(std::stop_token stop,
                                                                  std::string_view base_url);

// The loaded models in an "/api/ps" answer's body; a body that does not decode is the reader's
// error.
[[nodiscard]] Result<std::vector<LoadedModel>> DecodeLoadedModels(std::string_view body);

// GET url_base + "/api/ps": the loaded models. The status is not examined; a transport error is
// returned unchanged, an answer that does not decode is "decode /api/ps: %w". timeout, when given,
// bounds this request instead of the client's own limit.
[[nodiscard]] Result<std::vector<LoadedModel>> ListLoadedModels(
    const net::HttpClient& http, std::stop_token stop, std::string_view url_base,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Body of a load probe for POST "/api/generate": the model loaded with num_ctx, one token
// generated, kept loaded for ten minutes so later probes and tasks reuse it.
std::string LoadProbeBody(std::string_view model, int64_t num_ctx);

// Body of an unload for POST "/api/generate": {"keep_alive":0,"model":...}.
std::string UnloadBody(std::string_view model);

}  // namespace ludra::llm
