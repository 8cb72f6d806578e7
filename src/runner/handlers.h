// The dispatch of a claimed task to its handler, and the plain completion: the brief and the local
// files its context references name, sent to a model, the answer completed as the result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/task.h"
#include "runner/config.h"

namespace ludra::runner {

// Where a claimed task goes, decided by its type and required capabilities only.
enum class Route {
  render,       // render section; type "render" or requiring "gpu-render"
  execute,      // executor section; type "execute" or requiring "can-execute"
  review,       // executor section; type "review"
  image,        // image section; type "image" or requiring "image-gen"
  no_executor,  // an execute or review task on a runner without an executor section
  no_render,    // a render task on a runner without a render section
  no_image,     // an image task on a runner without an image section
  plain,        // everything else: one completion
};

Route RouteOf(const Config& cfg, const records::Task& task);

// The failure reasons of the refused routes.
inline constexpr std::string_view kNoExecutor =
    "task requires an executor repo; this runner has none";
inline constexpr std::string_view kNoRender =
    "render task requires a render target; this runner has none";
inline constexpr std::string_view kNoImage =
    "image task requires a Stable Diffusion target; this runner has none";
inline constexpr std::string_view kNoEndpoint = "no LLM endpoint configured on this runner";
// What a task's failure says first when the runner was stopped while it worked on it (the worker
// app's "Stop contributing", a stop signal); the step's own error follows in parentheses.
inline constexpr std::string_view kStoppedWhileWorking = "runner stopped while working on it";

// Which local files a plain task may read into its prompt.
struct ContextFiles {
  std::string work_dir;                    // references are relative to this folder
  std::vector<std::string> private_files;  // never read, wherever they are
};

// What the context files of one prompt add up to at most, section lines included, and how many
// different references are read: a list that names one file thousands of times, or thousands of
// files, would otherwise make a prompt of gigabytes.
inline constexpr size_t kMaxContextBytes = size_t{4} << 20;
inline constexpr size_t kMaxContextRefsRead = 256;

// The prompt of a plain task: the brief as stored, then for each context reference either
// "\n--- context: REF ---\nCONTENT" or "\n--- context: REF (unavailable: WHY) ---".
//
// A reference is read only when it is a relative path that, cleaned and with its links resolved,
// names a regular file inside the working folder, through no hidden element (".ludra", ".ssh")
// and not one of the private files. Anything else is unavailable, so a task cannot pull the
// runner's configuration, token or keys into a prompt.
//
// A reference named again (the same path once cleaned) is read once, at its first place; at most
// kMaxContextRefsRead different references are read, and one line counts those left out; a
// section that would take the context files past kMaxContextBytes is unavailable instead.
std::string buildPrompt(const records::Task& task, const ContextFiles& files);

}  // namespace ludra::runner
