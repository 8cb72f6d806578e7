// The ComfyUI client of image tasks: the installed checkpoints (offered as "image-model:" words),
// queueing a node graph, waiting for its image in the history and downloading it. Every request
// goes through one HTTP client with a 120 s time-out, made once for the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace ludra::runner {

// The process's ComfyUI client (120 s per request).
const net::HttpClient& comfyHTTP();

// A checkpoint name as a capability word: lower case, every run of characters other than a-z and
// 0-9 made one "-", no "-" at either end ("Flux1-Schnell_FP8.safetensors" gives
// "flux1-schnell-fp8-safetensors"). The client names image models by the same rule.
std::string ImageModelSlug(std::string_view name);

// The checkpoint names ComfyUI lists for CheckpointLoaderSimple, in order.
[[nodiscard]] Result<std::vector<std::string>> comfyCheckpoints(const net::HttpClient& hc,
                                                                std::stop_token stop,
                                                                std::string_view base);

// "image-model:<slug>" per checkpoint (empty slugs skipped); nothing, after a log line, when the
// server cannot be asked.
std::vector<std::string> imageModelCaps(const net::HttpClient& hc, std::stop_token stop,
                                        std::string_view base);

// Where ComfyUI keeps a finished image.
struct ComfyImageRef {
  std::string filename;
  std::string subfolder;
  std::string type;
};

// How the wait for an image is paced: a history request at once, then one per interval until the
// deadline.
struct ComfyWait {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds deadline{600000};
};

// The most of a ComfyUI history answer the runner reads.
inline constexpr size_t kMaxHistoryBytes = size_t{4} << 20;

// A downloaded image: a temporary file the caller removes, and the name ComfyUI gave it.
struct ComfyImage {
  std::string path;
  std::string filename;
};

// POST /prompt with the graph (JSON text); the prompt id.
[[nodiscard]] Result<std::string> comfyQueue(const net::HttpClient& hc, std::stop_token stop,
                                             std::string_view base, std::string_view graph);
// The first image the prompt's history lists; none while it lists none. The answer is read up to
// kMaxHistoryBytes ("comfyui: history: answer larger than N bytes").
[[nodiscard]] Result<std::optional<ComfyImageRef>> comfyHistoryImage(const net::HttpClient& hc,
                                                                     std::stop_token stop,
                                                                     std::string_view base,
                                                                     const std::string& prompt_id);
// Asks the history until an image is listed, the deadline passes or stop fires.
[[nodiscard]] Result<ComfyImageRef> comfyWaitImage(const net::HttpClient& hc, std::stop_token stop,
                                                   std::string_view base,
                                                   const std::string& prompt_id,
                                                   const ComfyWait& pace = {});
// GET /view for the image, streamed into the file dest (created or replaced) as it comes; an
// image over max_bytes fails with "comfyui: view %q: image larger than N MiB" and dest is removed.
[[nodiscard]] Status comfyView(const net::HttpClient& hc, std::stop_token stop,
                               std::string_view base, const ComfyImageRef& ref,
                               const std::string& dest, uint64_t max_bytes);

// Queue, wait and download in turn; the image lands in a new file in the temporary folder.
[[nodiscard]] Result<ComfyImage> QueuePrompt(const net::HttpClient& hc, std::stop_token stop,
                                             std::string_view base, std::string_view graph,
                                             uint64_t max_bytes, const ComfyWait& pace = {});

}  // namespace ludra::runner
