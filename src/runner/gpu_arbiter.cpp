/*
 * Frees the shared graphics card before each task by asking the server on the other side to unload
 * its models over HTTP. arbitrateGPU picks the side from the task. It does nothing for render
 * tasks or when the card is not shared; image tasks get Ollama unloads, and every other task gets
 * a ComfyUI free call. gpuPost and ollamaLoaded do the HTTP work, and every failure is only
 * logged.
 */
#include "runner/gpu_arbiter.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "llm/ollama_local.h"

namespace ludra::runner {

bool isRenderTask(const records::Task& task) {
  return task.type == "render" || records::Contains(task.required_caps, "gpu-render");
}

bool isImageTask(const records::Task& task) {
  return task.type == "image" || records::Contains(task.required_caps, "image-gen");
}

const net::HttpClient& GpuClient() {
  // A function-local static, built on first use and shared by every later caller in the process.
  static const net::HttpClient client(std::chrono::seconds(60));
  return client;
}

Status gpuPost(const net::HttpClient& client, std::stop_token stop, const std::string& url,
               std::string body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  req.stop = stop;
  // The response body is discarded; only the status is used.
  req.body_sink = [](const net::ClientResponse&, std::string_view) -> Status { return ok(); };
  auto resp = client.send(req);
  if (!resp) return fail(resp.error());
  // Any status from 300 up counts as a failure, so a 3xx also fails.
  if (resp->status >= 300) return fail(Errc::upstream, "status " + std::to_string(resp->status));
  return ok();
}

std::vector<std::string> ollamaLoaded(const net::HttpClient& client, std::stop_token stop,
                                      const std::string& base) {
  auto loaded = llm::ListLoadedModels(client, std::move(stop), base);
  // A listing failure yields no names, so nothing is unloaded on that endpoint.
  if (!loaded) return {};
  std::vector<std::string> names;
  for (llm::LoadedModel& m : *loaded) {
    if (!m.name.empty()) names.push_back(std::move(m.name));
  }
  return names;
}

GpuArbiter::GpuArbiter(GpuSettings settings, const net::HttpClient& client)
    : settings_(std::move(settings)), client_(client) {}

void GpuArbiter::arbitrateGPU(std::stop_token stop, const records::Task& task) const {
  if (!settings_.shared_gpu) return;
  if (isRenderTask(task)) return;
  if (isImageTask(task)) {
    unloadInferenceModels(stop);
  } else {
    unloadImageModels(stop);
  }
}

void GpuArbiter::unloadImageModels(std::stop_token stop) const {
  if (settings_.sd_endpoint.empty()) return;
  auto st = gpuPost(client_, stop, llm::TrimTrailingSlashes(settings_.sd_endpoint) + "/free",
                    R"({"free_memory":true,"unload_models":true})");
  if (st) {
    log::line("gpu: freed ComfyUI VRAM for inference");
  } else {
    log::line("gpu: free ComfyUI VRAM: " + st.error().message);
  }
}

void GpuArbiter::unloadInferenceModels(std::stop_token stop) const {
  for (const GpuSettings::Endpoint& ep : settings_.endpoints) {
    // Only endpoints whose provider is exactly "ollama" and that have a base URL are asked. Each
    // loaded model gets its own unload request, and one failure does not stop the rest.
    if (ep.provider != "ollama" || ep.base_url.empty()) continue;
    std::string base = llm::TrimTrailingSlashes(ep.base_url);
    for (const std::string& name : ollamaLoaded(client_, stop, base)) {
      auto st = gpuPost(client_, stop, base + "/api/generate", llm::UnloadBody(name));
      if (st) {
        log::line("gpu: unloaded ollama model " + name + " for image gen");
      } else {
        log::line("gpu: unload ollama " + name + ": " + st.error().message);
      }
    }
  }
}

}  // namespace ludra::runner
