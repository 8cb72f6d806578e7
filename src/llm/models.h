// The models a runner offers and uses: detection of the models its Ollama servers hold, the
// choice of model for a task, one provider per model kept for the runner's life, and the prompt of
// a plain completion task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/llm.h"
#include "records/task.h"

namespace ludra::llm {

// A configured model endpoint as detection and provider building need it.
struct ModelServer {
  std::string provider;  // the provider word as configured
  std::string base_url;
  std::string api_key;
  std::string model;  // the configured model
};

// The model for task: the last "model=" context reference (trimmed; an empty value counts), else
// model_by_type under the task's type, "default" or "" (the first key present decides), else
// fallback. A named model is taken only when available is empty or holds it.
std::string SelectModel(const records::Task& task, std::string_view fallback,
                        const std::set<std::string>& available,
                        const std::map<std::string, std::string>& model_by_type);

// The models of one runner and their providers. Thread-safe; RegisterDetectedModels runs once at
// start, the rest from the poll loop.
class ModelCatalog {
 public:
  // The context size to build a model's provider with (0 leaves it to the server), given the
  // server the model is served by. It may calibrate for minutes; it runs under the provider-cache
  // lock, so it may take the calibration lock but must never call back into the catalog.
  using NumCtxFn = std::function<int(const std::string& model, const ModelServer& server)>;
  // Registers a detected model with the coordinator as a copy of endpoints[index] with only the
  // model replaced; answers the coordinator's endpoint id.
  using RegisterFn =
      std::function<Result<std::string>(size_t endpoint_index, const std::string& model)>;

  // base: the runner's first endpoint, absent when it has none; base_provider: the provider built
  // from it. num_ctx may be empty (every size 0).
  ModelCatalog(std::optional<ModelServer> base, std::shared_ptr<Provider> base_provider,
               NumCtxFn num_ctx);

  // Asks every endpoint whose provider is "ollama" (any letter case), in order, for its installed
  // models; records each as available and registers it. A model listed by several servers is
  // served by the first that listed it, and charged to the endpoint of its last successful
  // registration. Failures are logged and skipped.
  void RegisterDetectedModels(std::stop_token stop, const std::vector<ModelServer>& endpoints,
                              const RegisterFn& register_model);

  // SelectModel with the base model as fallback and the detected models; "" without a base.
  std::string SelectModelFor(const records::Task& task,
                             const std::map<std::string, std::string>& model_by_type) const;

  // The base provider for "", the base model (exact name) or a runner without a base endpoint
  // ("no LLM endpoint configured" when there is none). Any other model gets a provider built once
  // and kept: on the server that first listed it when it was detected, else on the base endpoint.
  // A failed build is "build provider for model %q: ..." and is tried again next time.
  [[nodiscard]] Result<std::shared_ptr<Provider>> ProviderForModel(const std::string& model);

  // The coordinator endpoint id to charge for model: its detected registration when it has one,
  // else base_endpoint_id.
  std::string EndpointForModel(const std::string& model, std::string_view base_endpoint_id) const;

  std::set<std::string> AvailableModels() const;
  // Model name to coordinator endpoint id, for every detected model that was registered.
  std::map<std::string, std::string> ModelEndpointIDs() const;
  // The server a detected model is served by.
  std::optional<ModelServer> ServerOf(const std::string& model) const;

 private:
  // Set at construction.
  const std::optional<ModelServer> base_;
  const std::shared_ptr<Provider> base_provider_;
  const NumCtxFn num_ctx_;

  mutable std::mutex mu_;
  // Guarded by mu_; filled by RegisterDetectedModels only, never cleared.
  std::set<std::string> available_;
  std::map<std::string, ModelServer> served_by_;
  std::map<std::string, std::string> endpoint_ids_;

  // Held through a whole build (which may calibrate); taken before mu_ and before the
  // calibration lock, never after them.
  std::mutex prov_mu_;
  // Guarded by prov_mu_; entries are never removed.
  std::map<std::string, std::shared_ptr<Provider>> prov_cache_;
};

}  // namespace ludra::llm
