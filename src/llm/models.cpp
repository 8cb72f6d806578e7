/*
 * Chooses a model for a task and keeps, for one runner, which detected models exist, which server
 * listed each and which coordinator endpoint each is charged to, plus one provider per model built
 * on first use. RegisterDetectedModels fills the detection maps under mu_ at start. SelectModelFor
 * reads them to pick a model, ProviderForModel turns the pick into a cached provider and
 * EndpointForModel names the endpoint to charge. Building a provider holds prov_mu_ and may take
 * mu_ inside it, never in the other order.
 */
#include "llm/models.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "llm/ollama_local.h"

namespace ludra::llm {

namespace {

// Prefix of a context reference that names the model directly.
constexpr std::string_view kModelRef = "model=";

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

}  // namespace

std::string SelectModel(const records::Task& task, std::string_view fallback,
                        const std::set<std::string>& available,
                        const std::map<std::string, std::string>& model_by_type) {
  std::string candidate;
  // There is no break, so the last "model=" reference wins; with "model=a" then "model= " the
  // candidate ends empty and the type map decides.
  for (const std::string& ref : task.context_refs) {
    if (ref.starts_with(kModelRef)) {
      candidate = std::string(text::trim_space(std::string_view(ref).substr(kModelRef.size())));
    }
  }
  if (candidate.empty()) {
    // Tried in order: task type, "default", then the empty key. The first key present stops the
    // search even when it maps to an empty name, which then falls to fallback.
    for (const std::string& key : {task.type, std::string("default"), std::string()}) {
      if (auto it = model_by_type.find(key); it != model_by_type.end()) {
        candidate = it->second;
        break;
      }
    }
  }
  // An empty available set accepts any named model; otherwise an unlisted one falls back, e.g.
  // "llama3" with available {"qwen"} gives fallback.
  if (!candidate.empty() && (available.empty() || available.contains(candidate))) {
    return candidate;
  }
  return std::string(fallback);
}

ModelCatalog::ModelCatalog(std::optional<ModelServer> base, std::shared_ptr<Provider> base_provider,
                           NumCtxFn num_ctx)
    : base_(std::move(base)),
      base_provider_(std::move(base_provider)),
      num_ctx_(std::move(num_ctx)) {}

void ModelCatalog::RegisterDetectedModels(std::stop_token stop,
                                          const std::vector<ModelServer>& endpoints,
                                          const RegisterFn& register_model) {
  // register_model receives i, the index into the full list with non-Ollama entries counted.
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const ModelServer& ep = endpoints[i];
    if (text::to_lower(ep.provider) != "ollama") continue;
    auto names = DetectOllamaModels(stop, ep.base_url);
    if (!names) {
      log::line("detect models @ " + ep.base_url + ": " + names.error().message);
      continue;
    }
    for (const std::string& name : *names) {
      {
        // The lock's scope ends before register_model runs, so the callback never runs under mu_.
        std::lock_guard lock(mu_);
        available_.insert(name);
        // try_emplace keeps the first server that listed the name.
        served_by_.try_emplace(name, ep);
      }
      auto id = register_model(i, name);
      if (!id) {
        log::line("register model endpoint " + name + ": " + id.error().message);
        continue;
      }
      // Each successful registration replaces the id before it: the last server's wins.
      std::lock_guard lock(mu_);
      endpoint_ids_[name] = *id;
    }
    if (!names->empty()) {
      log::line("detected " + std::to_string(names->size()) + " model(s) on " + ep.base_url + ": " +
                join(*names, ", "));
    }
  }
}

std::string ModelCatalog::SelectModelFor(
    const records::Task& task, const std::map<std::string, std::string>& model_by_type) const {
  // Without a base endpoint there is no fallback model, so no selection is made.
  if (!base_) return "";
  return SelectModel(task, base_->model, AvailableModels(), model_by_type);
}

Result<std::shared_ptr<Provider>> ModelCatalog::ProviderForModel(const std::string& model) {
  // The empty name and the base model's exact name share the base provider; the same name in
  // another letter case builds a new one.
  if (model.empty() || !base_ || model == base_->model) {
    if (!base_provider_) return fail(Errc::unavailable, "no LLM endpoint configured");
    return base_provider_;
  }
  std::lock_guard lock(prov_mu_);
  if (auto it = prov_cache_.find(model); it != prov_cache_.end()) return it->second;
  // A detected model is served by the server that listed it: the base endpoint's address and
  // key would send it to a server that may not hold it.
  const ModelServer server = ServerOf(model).value_or(*base_);
  // num_ctx_ runs with prov_mu_ held, so builds for other models wait for it.
  const int num_ctx = num_ctx_ ? num_ctx_(model, server) : 0;
  // max_tokens 0 takes the family default, and the listing server's own provider word chooses the
  // family.
  auto built = New(server.provider, server.base_url, model, server.api_key, 0, num_ctx);
  // A failed build is not cached, so the next call tries again.
  if (!built) return fail(wrap("build provider for model " + fmt::quote(model), built.error()));
  prov_cache_.emplace(model, *built);
  return *built;
}

std::string ModelCatalog::EndpointForModel(const std::string& model,
                                           std::string_view base_endpoint_id) const {
  std::lock_guard lock(mu_);
  // An id stored empty counts as none and falls back to base_endpoint_id.
  if (auto it = endpoint_ids_.find(model); it != endpoint_ids_.end() && !it->second.empty()) {
    return it->second;
  }
  return std::string(base_endpoint_id);
}

std::set<std::string> ModelCatalog::AvailableModels() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers read it without holding mu_.
  return available_;
}

std::map<std::string, std::string> ModelCatalog::ModelEndpointIDs() const {
  std::lock_guard lock(mu_);
  return endpoint_ids_;
}

std::optional<ModelServer> ModelCatalog::ServerOf(const std::string& model) const {
  std::lock_guard lock(mu_);
  if (auto it = served_by_.find(model); it != served_by_.end()) return it->second;
  return std::nullopt;
}

}  // namespace ludra::llm
