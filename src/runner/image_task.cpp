/*
 * Turns an image task into one ComfyUI run. parseImageParams lays the task's JSON parameters (its
 * first context reference) over the image section's defaults and fills any remaining gaps.
 * buildFluxWorkflow writes a fixed seven-node graph around those settings. handleImageWith queues
 * the graph, uploads the image it produces as an output of the task, and completes the task with
 * one summary line. Each failure fails the task through the runner and ends the handler; the With
 * variant takes the HTTP client and poll pace as arguments.
 */
#include "runner/image_task.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "runner/runner.h"

namespace ludra::runner {

namespace {

// A decimal integer with an optional sign, nothing else.
bool ParseInt(std::string_view s, int64_t& out) {
  // from_chars takes a leading '-' but not '+', so one '+' is stripped here and a second is
  // refused: "+12" gives 12, while "++12" and "" fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Eight random bytes, or the steady clock when none can be had. The sign bit is cleared so the
// seed is never negative, and 0 becomes 1, because parseImageParams reads 0 as "no seed given".
int64_t RandomSeed() {
  uint64_t v = 0;
  if (auto bytes = crypto::random_bytes(sizeof v); bytes) {
    std::memcpy(&v, bytes->data(), sizeof v);
  } else {
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  int64_t seed = static_cast<int64_t>(v & 0x7fffffffffffffffULL);
  return seed == 0 ? 1 : seed;
}

// Writes an input taken from another node's output as [node, output]; for example, Link(w, "clip",
// "4", 1) writes "clip":["4",1].
void Link(json::Writer& w, std::string_view key, std::string_view node, int output) {
  w.key(key);
  w.begin_array();
  w.string(node);
  w.number(output);
  w.end_array();
}

}  // namespace

// Splits at the first 'x' after lowercasing, so "1024 X 768" gives (1024, 768). "1024" has no 'x'
// and gives (0, 0), as does any side that is not an integer.
std::pair<int64_t, int64_t> parseSize(std::string_view size) {
  std::string s = text::to_lower(text::trim_space(size));
  size_t x = s.find('x');
  if (x == std::string::npos) return {0, 0};
  int64_t w = 0;
  int64_t h = 0;
  if (!ParseInt(text::trim_space(std::string_view(s).substr(0, x)), w) ||
      !ParseInt(text::trim_space(std::string_view(s).substr(x + 1)), h)) {
    return {0, 0};
  }
  return {w, h};
}

Result<ImageParams> parseImageParams(const records::Task& task, const SDConfig& section) {
  ImageParams p;
  p.model = section.default_model;
  p.steps = section.default_steps;
  std::tie(p.width, p.height) = parseSize(section.default_size);
  // A blank first reference means no parameters. Given sides, steps and model replace the defaults
  // only when positive or non-empty, but negative and seed are taken as they are, so an absent
  // seed stays 0.
  if (!task.context_refs.empty() && !text::collapse_space(task.context_refs[0]).empty()) {
    ImageParams given;
    if (auto st = json::decode(task.context_refs[0], given); !st) {
      return fail(wrap("image: parse params", st.error()));
    }
    p.negative = given.negative;
    if (given.width > 0) p.width = given.width;
    if (given.height > 0) p.height = given.height;
    if (given.steps > 0) p.steps = given.steps;
    p.seed = given.seed;
    if (!given.model.empty()) p.model = given.model;
  }
  // These fill whatever both layers left empty: a default size of "" gives (0, 0), which then
  // becomes 1024x1024.
  if (p.width < 1) p.width = 1024;
  if (p.height < 1) p.height = 1024;
  if (p.steps < 1) p.steps = 4;
  if (p.seed == 0) p.seed = RandomSeed();
  if (p.model.empty()) {
    return fail(Errc::bad_input,
                "image: no model configured (set sd.defaultModel or params.model)");
  }
  return p;
}

// Nodes name each other by id, so the ids must match the Link calls. The checkpoint "4" supplies
// the model at output 0, the text encoder at 1 and the decoder at 2.
std::string buildFluxWorkflow(std::string_view prompt, const ImageParams& p) {
  json::Writer w;
  auto node = [&w](std::string_view id, std::string_view cls, auto&& inputs) {
    w.key(id);
    w.begin_object();
    w.key("class_type");
    w.string(cls);
    w.key("inputs");
    w.begin_object();
    inputs();
    w.end_object();
    w.end_object();
  };
  w.begin_object();
  node("4", "CheckpointLoaderSimple", [&] {
    w.key("ckpt_name");
    w.string(p.model);
  });
  node("6", "CLIPTextEncode", [&] {
    w.key("text");
    w.string(prompt);
    Link(w, "clip", "4", 1);
  });
  node("7", "CLIPTextEncode", [&] {
    w.key("text");
    w.string(p.negative);
    Link(w, "clip", "4", 1);
  });
  node("5", "EmptyLatentImage", [&] {
    w.key("width");
    w.number(p.width);
    w.key("height");
    w.number(p.height);
    w.key("batch_size");
    w.number(1);
  });
  node("3", "KSampler", [&] {
    w.key("seed");
    w.number(p.seed);
    w.key("steps");
    w.number(p.steps);
    w.key("cfg");
    w.raw("1.0");
    w.key("sampler_name");
    w.string("euler");
    w.key("scheduler");
    w.string("simple");
    w.key("denoise");
    w.raw("1.0");
    Link(w, "model", "4", 0);
    Link(w, "positive", "6", 0);
    Link(w, "negative", "7", 0);
    Link(w, "latent_image", "5", 0);
  });
  node("8", "VAEDecode", [&] {
    Link(w, "samples", "3", 0);
    Link(w, "vae", "4", 2);
  });
  node("9", "SaveImage", [&] {
    w.key("filename_prefix");
    w.string("ludra");
    Link(w, "images", "8", 0);
  });
  w.end_object();
  return w.take();
}

void handleImageWith(Runner& runner, std::stop_token stop, const records::Task& task,
                     const net::HttpClient& hc, const ComfyWait& pace) {
  const auto start = std::chrono::steady_clock::now();
  // Dereferenced without a check: the runner must have an image section.
  const SDConfig& section = *runner.config().sd;
  std::string prompt(text::trim_space(task.brief));
  if (prompt.empty()) return runner.reportFail(stop, task.id, "image: empty prompt");
  auto p = parseImageParams(task, section);
  if (!p) return runner.reportFail(stop, task.id, p.error().message);

  auto image = QueuePrompt(hc, stop, section.endpoint, buildFluxWorkflow(prompt, *p),
                           runner.config().MaxFileBytes(), pace);
  if (!image) return runner.reportFail(stop, task.id, "image: " + image.error().message);
  // The image streamed to disk and streams on to the coordinator: it is never whole in memory.
  auto file = runner.client().UploadFile(stop, task.id, image->filename, "output", image->path);
  ::unlink(image->path.c_str());
  if (!file) return runner.reportFail(stop, task.id, "image: upload: " + file.error().message);

  std::string line = "image=" + file->name + " file=" + file->id + " (" + std::to_string(p->width) +
                     "x" + std::to_string(p->height) + " steps=" + std::to_string(p->steps) +
                     " seed=" + std::to_string(p->seed) + " model=" + p->model + ")";
  // The log line is written only when the completion was delivered.
  if (runner.reportComplete(stop, task.id, line, "report image for " + task.id) !=
      ReportOutcome::delivered) {
    return;
  }
  auto took = duration::round(
      std::chrono::duration_cast<duration::Nanos>(std::chrono::steady_clock::now() - start),
      std::chrono::milliseconds(1));
  log::line("generated image for task " + task.id + " -> file " + file->id + " (" +
            image->filename + ", " + duration::format(took) + ")");
}

void handleImage(Runner& runner, std::stop_token stop, const records::Task& task) {
  handleImageWith(runner, stop, task, comfyHTTP(), ComfyWait{});
}

Result<std::vector<std::string>> ImageModelCapsHook(std::stop_token stop, const SDConfig& section) {
  return imageModelCaps(comfyHTTP(), stop, section.endpoint);
}

}  // namespace ludra::runner
