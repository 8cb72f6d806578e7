// GPU arbitration: on a machine whose one graphics card serves both the local Ollama server and
// the ComfyUI server, each task first frees the card for the side it needs. Image tasks unload
// Ollama's models; every other task except a render job (which runs on a remote host) asks
// ComfyUI to unload its models.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "records/task.h"

namespace ludra::runner {

// What arbitration reads of the runner's configuration.
struct GpuSettings {
  bool shared_gpu = false;  // the image section's sharedGPU; false without an image section
  std::string sd_endpoint;  // the ComfyUI base URL
  struct Endpoint {
    std::string provider;
    std::string base_url;
  };
  std::vector<Endpoint> endpoints;  // the configured model endpoints, in order
};

// Type "render" or requiring "gpu-render".
bool isRenderTask(const records::Task& task);
// Type "image" or requiring "image-gen".
bool isImageTask(const records::Task& task);

// The one HTTP client of arbitration (60 s per request), made once for the process.
const net::HttpClient& GpuClient();

// POSTs a JSON body; a status of 300 or above is the error "status N". Transport errors are
// returned as the client gives them.
[[nodiscard]] Status gpuPost(const net::HttpClient& client, std::stop_token stop,
                             const std::string& url, std::string body);

// The names of the models loaded on the Ollama server at base (no trailing '/'), in the
// server's order; empty on any failure.
std::vector<std::string> ollamaLoaded(const net::HttpClient& client, std::stop_token stop,
                                      const std::string& base);

// Runs on the poll loop before each task; the loop handles one task at a time, so no lock.
class GpuArbiter {
 public:
  explicit GpuArbiter(GpuSettings settings, const net::HttpClient& client = GpuClient());

  // Frees the card for task before it is handled (or refused). Never fails: every failure is
  // logged and the task goes ahead.
  void arbitrateGPU(std::stop_token stop, const records::Task& task) const;

  // Asks ComfyUI to unload its models and free its memory.
  void unloadImageModels(std::stop_token stop) const;
  // Unloads every model loaded on each configured Ollama endpoint.
  void unloadInferenceModels(std::stop_token stop) const;

 private:
  GpuSettings settings_;
  const net::HttpClient& client_;
};

}  // namespace ludra::runner
