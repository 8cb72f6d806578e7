// Image tasks: the brief is the positive prompt, the first context reference a JSON object of
// image parameters; the gaps are filled from the image section. One fixed text-to-image graph is
// queued on the ComfyUI server, its image stored on the coordinator as an output of the task, and
// the task completed with one line naming the file and the settings.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "records/task.h"
#include "runner/comfy.h"
#include "runner/config.h"

namespace ludra::runner {

class Runner;

struct ImageParams {
  std::string negative;
  int64_t width = 0;
  int64_t height = 0;
  int64_t steps = 0;
  int64_t seed = 0;
  std::string model;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("negative", &ImageParams::negative), json::field("width", &ImageParams::width),
        json::field("height", &ImageParams::height),     json::field("steps", &ImageParams::steps),
        json::field("seed", &ImageParams::seed),         json::field("model", &ImageParams::model),
    };
  }
};

// "WxH" (any letter case, blanks around each side, a sign allowed) as (W, H); (0, 0) otherwise.
std::pair<int64_t, int64_t> parseSize(std::string_view size);

// The settings of one image: the section's defaults, the task's parameters over them, then 1024
// for a missing side, 4 steps and a random non-negative seed for 0. Errors:
// "image: parse params: ...", "image: no model configured (set sd.defaultModel or params.model)".
[[nodiscard]] Result<ImageParams> parseImageParams(const records::Task& task,
                                                   const SDConfig& section);

// The text-to-image node graph as JSON text.
std::string buildFluxWorkflow(std::string_view prompt, const ImageParams& p);

// The image handler; completes or fails the task itself.
void handleImage(Runner& runner, std::stop_token stop, const records::Task& task);
// The same through another client and pace for the history polls (tests).
void handleImageWith(Runner& runner, std::stop_token stop, const records::Task& task,
                     const net::HttpClient& hc, const ComfyWait& pace);

// The runner's hook for its capabilities: the "image-model:" words of the section's server.
[[nodiscard]] Result<std::vector<std::string>> ImageModelCapsHook(std::stop_token stop,
                                                                  const SDConfig& section);

}  // namespace ludra::runner
