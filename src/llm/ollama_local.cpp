#include "llm/ollama_local.h"

#include <chrono>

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

Result<net::ClientResponse> get(const net::HttpClient& http, std::stop_token stop, std::string url,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  net::ClientRequest req;
  req.url = std::move(url);
  req.stop = std::move(stop);
  req.timeout = timeout;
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
  if (res->status != 200) {
    return fail(Errc::upstream, "ollama /api/tags: status " + std::to_string(res->status));
  }
  Tags tags;
  if (auto st = json::decode(res->body, tags); !st) {
    return fail(Errc::upstream, "decode /api/tags: " + st.error().message);
  }
  std::vector<std::string> names;
  names.reserve(tags.models.size());
  for (TagModel& m : tags.models) names.push_back(std::move(m.name));
  return names;
}

Result<std::vector<std::string>> DetectOllamaModels(std::stop_token stop,
                                                    std::string_view base_url) {
  // Detection runs once per start; a client of its own leaves no idle connection behind.
  const net::HttpClient http(std::chrono::milliseconds(0));
  auto names = ListInstalledModels(http, std::move(stop), TrimTrailingSlashes(base_url));
  if (!names) return names;
  std::erase(*names, std::string());
  return names;
}

Result<std::vector<LoadedModel>> DecodeLoadedModels(std::string_view body) {
  Loaded loaded;
  if (auto st = json::decode(body, loaded); !st) return fail(st.error());
  return std::move(loaded.models);
}

Result<std::vector<LoadedModel>> ListLoadedModels(
    const net::HttpClient& http, std::stop_token stop, std::string_view url_base,
    std::optional<std::chrono::milliseconds> timeout) {
  auto res = get(http, std::move(stop), std::string(url_base) + "/api/ps", timeout);
  if (!res) return fail(res.error());
  auto loaded = DecodeLoadedModels(res->body);
  if (!loaded) return fail(Errc::upstream, "decode /api/ps: " + loaded.error().message);
  return loaded;
}

std::string LoadProbeBody(std::string_view model, int64_t num_ctx) {
  json::Writer w;
  w.begin_object();
  w.key("keep_alive");
  w.string("10m");
  w.key("model");
  w.string(model);
  w.key("options");
  w.begin_object();
  w.key("num_ctx");
  w.number(num_ctx);
  w.key("num_predict");
  w.number(1);
  w.end_object();
  w.key("prompt");
  w.string("ping");
  w.key("stream");
  w.boolean(false);
  w.end_object();
  return w.take();
}

std::string UnloadBody(std::string_view model) {
  json::Writer w;
  w.begin_object();
  w.key("keep_alive");
  w.number(0);
  w.key("model");
  w.string(model);
  w.end_object();
  return w.take();
}

}  // namespace ludra::llm
