/*
 * Finds the largest context size, num_ctx, with which an Ollama model loads entirely in
 * accelerator memory, and remembers it per model and accelerator. Calibrator::NumCtxOn checks a
 * configured value, then an in-process cache, then the calibration file. Only then does it run
 * CalibrateNumCtx, which walks a doubling ladder from ctxCandidates and asks a LoadProbe to load
 * the model at each size. OllamaLoadProbe loads by a generate request, then checks the
 * loaded-model list with FullyOnGPU. A found size is cached, written back to the shared file in
 * one step and logged with its probes.
 */
#include "runner/calibration.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "llm/models.h"

namespace ludra::runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint64_t kMiB = 1048576;
// Free accelerator bytes assumed per token of context. Together with kSmallestCtx and kLargestCtx,
// it bounds the ladder.
constexpr uint64_t kBytesPerToken = 262144;
constexpr int kSmallestCtx = 4096;
constexpr int kLargestCtx = 131072;

// What is left of a probe's deadline, at least one millisecond (zero would mean no limit).
Result<milliseconds> remaining(steady_clock::time_point deadline) {
  // duration_cast truncates, so less than a millisecond left counts as passed and fails; a
  // returned value is at least 1 ms.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left <= milliseconds(0)) return fail(Errc::upstream, "context deadline exceeded");
  return left;
}

// The calibration file as read: every member that is a whole number, others as 0. valid is false
// when the file is missing or unreadable, not a JSON object, or holds a member of another type.
struct CalibrationFile {
  std::map<std::string, int64_t> values;
  bool valid = false;
};

CalibrationFile readCalibrationFile(const std::string& path) {
  CalibrationFile file;
  if (path.empty()) return file;
  auto content = fs::read_file(path);
  if (!content) return file;
  auto doc = json::parse(*content);
  if (!doc || !doc->is_object()) return file;
  file.valid = true;
  // A member that is not a whole number makes the file invalid for loading but is kept as 0, so
  // saveCalibration writes it back as 0.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    int64_t n = 0;
    if (!json::read_value(it.value(), n, it.key())) {
      file.valid = false;
      n = 0;
    }
    file.values[it.key()] = n;
  }
  return file;
}

}  // namespace

std::string FormatProbes(const std::vector<ProbeResult>& probes) {
  std::string out = "[";
  for (const ProbeResult& p : probes) {
    if (out.size() > 1) out += ' ';
    // Example: two probes give "[{4096 true 812} {8192 false 1500}]": the size, whether it was
    // fully on the GPU, and the latency in ms.
    out += "{" + std::to_string(p.num_ctx) + (p.on_gpu_full ? " true " : " false ") +
           std::to_string(p.latency_ms) + "}";
  }
  return out + "]";
}

Result<bool> OllamaLoadProbe::probeLoad(std::stop_token stop, std::string_view base_url,
                                        std::string_view model, int num_ctx) {
  // The deadline is taken before the load, so the loaded-model query only gets what the load left
  // of the same kProbeLimit.
  auto deadline = steady_clock::now() + kProbeLimit;
  const std::string base = llm::TrimTrailingSlashes(base_url);
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/generate";
  req.headers.set("Content-Type", "application/json");
  req.body = llm::LoadProbeBody(model, num_ctx);
  req.timeout = std::chrono::duration_cast<milliseconds>(kProbeLimit);
  req.stop = stop;
  // Only the status matters; the generated token is dropped as it arrives.
  req.body_sink = [](const net::ClientResponse&, std::string_view) -> Status { return ok(); };
  auto resp = client_.send(req);
  if (!resp) return fail(resp.error());
  // Any status outside 2xx is an error, which CalibrateNumCtx treats as not fully on the GPU.
  if (resp->status < 200 || resp->status > 299) {
    return fail(Errc::upstream, "probe num_ctx=" + std::to_string(num_ctx) + ": status " +
                                    std::to_string(resp->status));
  }
  return modelFullyOnGPU(stop, base, model, deadline);
}

Result<bool> OllamaLoadProbe::modelFullyOnGPU(std::stop_token stop, std::string_view base,
                                              std::string_view model,
                                              steady_clock::time_point deadline) {
  auto left = remaining(deadline);
  if (!left) return fail(left.error());
  auto loaded = llm::ListLoadedModels(client_, std::move(stop), base, *left);
  if (!loaded) return fail(loaded.error());
  return FullyOnGPU(*loaded, model);
}

bool FullyOnGPU(const std::vector<llm::LoadedModel>& loaded, std::string_view model) {
  for (const llm::LoadedModel& m : loaded) {
    // A model matches by its name or by its model field, and the first match decides.
    if (m.name != model && m.model != model) continue;
    // 128 bits: sizes times 100 must not wrap.
    using u128 = unsigned __int128;
    // Fully on the GPU means at least 98% in VRAM. Example: size 10000 with size_vram 9800 gives
    // 980000 >= 980000, true. A size of 0 counts as not loaded.
    return m.size != 0 && u128{m.size_vram} * 100 >= u128{m.size} * 98;
  }
  return false;
}

std::vector<int> ctxCandidates(uint64_t free_bytes) {
  // Example: 8 GiB free is 8589934592 / 262144 = 32768 tokens, giving 4096, 8192, 16384 and 32768,
  // while 0 free still gives 4096. The ladder stops after the first size reaching the ceiling,
  // never goes beyond 131072 and is never empty.
  uint64_t ceiling = std::max<uint64_t>(free_bytes / kBytesPerToken, kSmallestCtx);
  std::vector<int> ladder;
  for (int size = kSmallestCtx; size <= kLargestCtx; size *= 2) {
    ladder.push_back(size);
    if (static_cast<uint64_t>(size) >= ceiling) break;
  }
  return ladder;
}

Calibration CalibrateNumCtx(std::stop_token stop, LoadProbe& probe, std::string_view base_url,
                            std::string_view model, const AccelInfo& accel) {
  std::vector<int> ladder = ctxCandidates(accel.free_bytes);
  Calibration out;
  if (accel.kind == "cpu") {
    // No probe runs on the CPU: the largest ladder size is taken as it is.
    out.num_ctx = ladder.back();
    return out;
  }
  for (int size : ladder) {
    int64_t start = nowMs();
    auto on_gpu = probe.probeLoad(stop, base_url, model, size);
    // A probe error counts as not fully on the GPU, so it ends the climb just as a spill does.
    bool full = on_gpu && *on_gpu;
    out.probes.push_back({size, full, nowMs() - start});
    // The climb stops at the first size that does not fit. num_ctx keeps the last size that did,
    // or 0 when the smallest already failed. Latency is measured on the wall clock.
    if (!full) break;
    out.num_ctx = size;
  }
  return out;
}

std::string calibKey(std::string_view model, const AccelInfo& accel) {
  // Example: model m on an amdgpu card of 16368 MiB gives "m@amdgpu:16368MiB". Free memory is not
  // part of the key, so a stored value holds for every later start on a card of that size.
  return std::string(model) + "@" + accel.kind + ":" + std::to_string(accel.total_bytes / kMiB) +
         "MiB";
}

std::string calibPath() {
  auto home = fs::home_dir();
  // No home folder gives an empty path: loading then finds nothing and saving does nothing.
  if (!home) return "";
  return path::join({*home, ".ludra", "calibration.json"});
}

int64_t loadCalibration(const std::string& path, std::string_view key) {
  CalibrationFile file = readCalibrationFile(path);
  // Any bad member rejects the whole file, so the key is then probed again.
  if (!file.valid) return 0;
  auto it = file.values.find(std::string(key));
  return it == file.values.end() ? 0 : it->second;
}

void saveCalibration(const std::string& path, std::string_view key, int64_t value) {
  if (path.empty()) return;
  // A file that reads badly contributes what could be read; the key is set either way.
  std::map<std::string, int64_t> values = readCalibrationFile(path).values;
  values[std::string(key)] = value;
  mode_t mode = 0600;
  struct stat st {};
  // An existing file keeps its permission bits; a new one is readable only by its user.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The .ludra folder is private to its user, like the configuration beside it.
  if (!fs::make_dirs(path::dir(path), 0700)) return;
  // Another worker program may read or write the file at any moment: replace it in one step.
  (void)fs::write_file_atomic(path, json::encode_indent(values), mode);
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Calibrator::Calibrator(BaseEndpoint base, AccelInfo accel, std::string calib_path,
                       std::unique_ptr<LoadProbe> probe)
    : base_(std::move(base)),
      accel_(std::move(accel)),
      calib_path_(std::move(calib_path)),
      probe_(std::move(probe)) {}

int Calibrator::numCtxFor(std::string_view model) { return NumCtxOn(model, base_.base_url); }

int Calibrator::numCtxFor(std::string_view model, const llm::ModelServer& server) {
  return NumCtxOn(model, server.base_url);
}

// Both overloads share one cache and one file key, and neither names a server, so the first server
// calibrated for a model decides the value for every server.
int Calibrator::NumCtxOn(std::string_view model, std::string_view server_url) {
  if (base_.provider != "ollama" || model.empty()) return 0;
  if (base_.num_ctx > 0) return base_.num_ctx;

  // The lock is held through probing, so concurrent callers, for any model, wait until a running
  // calibration ends.
  std::lock_guard lock(calib_mu_);
  if (auto it = calib_.find(model); it != calib_.end()) return it->second;

  std::string key = calibKey(model, accel_);
  int64_t stored = loadCalibration(calib_path_, key);
  // A stored value is used only from 1 to INT_MAX; 0, or a value too large for int, means the
  // model is probed.
  if (stored > 0 && stored <= INT_MAX) {
    calib_.emplace(model, static_cast<int>(stored));
    return static_cast<int>(stored);
  }

  if (!probe_) probe_ = std::make_unique<OllamaLoadProbe>();
  // A runner being stopped does not cut a calibration short: its result serves the next one.
  Calibration result = CalibrateNumCtx(std::stop_token{}, *probe_, server_url, model, accel_);
  // A result of 0 is cached too, so a failed calibration is not repeated in this process. It is
  // not saved, so a later start probes again.
  calib_.emplace(model, result.num_ctx);
  if (result.num_ctx > 0) {
    saveCalibration(calib_path_, key, result.num_ctx);
    log::line("calibrated num_ctx=" + std::to_string(result.num_ctx) + " for " +
              std::string(model) + " on " + accel_.kind + " (" +
              std::to_string(accel_.total_bytes / kMiB) + " MiB total, " +
              std::to_string(accel_.free_bytes / kMiB) +
              " MiB free); probes=" + FormatProbes(result.probes));
  }
  return result.num_ctx;
}

}  // namespace ludra::runner
