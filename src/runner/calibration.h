// Context-size calibration for models served by a local Ollama server: the largest context size,
// from a fixed ladder, at which the loaded model still sits wholly in graphics memory. Results
// are kept in memory for a runner's life and in ~/.ludra/calibration.json, shared by every
// worker program on the machine, so a model is measured once per machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/ollama_local.h"
#include "net/http_client.h"
#include "runner/accel.h"

namespace ludra::llm {
struct ModelServer;
}  // namespace ludra::llm

namespace ludra::runner {

// One load at one context size.
struct ProbeResult {
  int num_ctx = 0;
  bool on_gpu_full = false;
  int64_t latency_ms = 0;

  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// "{4096 true 812}" for one probe; "[{4096 true 812} {8192 false 1503}]" for a list.
std::string FormatProbes(const std::vector<ProbeResult>& probes);

// Loads a model at one context size on the Ollama server at base_url and tells whether it landed
// wholly in graphics memory. An error (the server refused or could not be reached) ends the
// ladder like a spill does.
class LoadProbe {
 public:
  virtual ~LoadProbe() = default;
  [[nodiscard]] virtual Result<bool> probeLoad(std::stop_token stop, std::string_view base_url,
                                               std::string_view model, int num_ctx) = 0;
};

// The real probe: a one-token generation at the size, then the server's list of loaded models.
class OllamaLoadProbe : public LoadProbe {
 public:
  static constexpr std::chrono::seconds kProbeLimit{120};

  [[nodiscard]] Result<bool> probeLoad(std::stop_token stop, std::string_view base_url,
                                       std::string_view model, int num_ctx) override;

 private:
  [[nodiscard]] Result<bool> modelFullyOnGPU(std::stop_token stop, std::string_view base,
                                             std::string_view model,
                                             std::chrono::steady_clock::time_point deadline);

  net::HttpClient client_{};  // no time-out of its own: each probe carries its deadline
};

// Whether model (by "name" or "model", the first entry that matches) holds at least 98 % of its
// size in graphics memory; a model not listed is not on it.
bool FullyOnGPU(const std::vector<llm::LoadedModel>& loaded, std::string_view model);

// The context sizes to try for free_bytes of free memory (256 KiB per context token), rising
// from 4096 by doubling up to 131072, cut after the first that reaches the memory's ceiling.
std::vector<int> ctxCandidates(uint64_t free_bytes);

struct Calibration {
  int num_ctx = 0;  // the largest size fully on the GPU; 0 when none was
  std::vector<ProbeResult> probes;
};

// Probes the ladder in rising order on the server at base_url and stops at the first error or
// spill. On the CPU nothing is probed: the largest size of the ladder is the answer.
Calibration CalibrateNumCtx(std::stop_token stop, LoadProbe& probe, std::string_view base_url,
                            std::string_view model, const AccelInfo& accel);

// "model@kind:NMiB", the key of a calibration in the file.
std::string calibKey(std::string_view model, const AccelInfo& accel);

// "calibration.json" in the .ludra folder of the home folder; "" when there is no home folder.
std::string calibPath();

// The stored size for key; 0 when the path is empty, the file unreadable or not a valid document,
// or the key absent.
int64_t loadCalibration(const std::string& path, std::string_view key);

// Sets key to value in the file, keeping every other key. The file is replaced in one step
// (temporary file and rename) so a reader in another program never sees half of it; it keeps its
// mode, 0600 when new. Failures are ignored: the next runner measures again.
void saveCalibration(const std::string& path, std::string_view key, int64_t value);

// The current time as Unix milliseconds.
int64_t nowMs();

// The base endpoint as calibration needs it.
struct BaseEndpoint {
  std::string provider;
  std::string base_url;
  int num_ctx = 0;  // the configured size; above 0 it applies to every model
};

// One runner's context sizes per model. Thread-safe: one lock guards the cache and the file's
// read-modify-write and is held through a whole calibration, so a second request waits. Lock
// order: a holder of the provider-cache lock may call numCtxFor; nothing here calls back out.
class Calibrator {
 public:
  // With probe null, models are probed with an OllamaLoadProbe.
  Calibrator(BaseEndpoint base, AccelInfo accel, std::string calib_path,
             std::unique_ptr<LoadProbe> probe = nullptr);

  // The context size to ask for model; 0 leaves the choice to the server. Never fails; may take
  // minutes the first time a model is seen on this machine. A model is probed on the base
  // endpoint's server.
  int numCtxFor(std::string_view model);
  // The same for a model found on server (another configured Ollama server, or the base one):
  // it is probed where it is served. Whether to calibrate still follows the base endpoint.
  int numCtxFor(std::string_view model, const llm::ModelServer& server);

  const AccelInfo& accel() const { return accel_; }
  const std::string& calib_path() const { return calib_path_; }

 private:
  int NumCtxOn(std::string_view model, std::string_view server_url);

  // Set at construction.
  const BaseEndpoint base_;
  const AccelInfo accel_;
  const std::string calib_path_;

  std::mutex calib_mu_;
  // Guarded by calib_mu_.
  std::unique_ptr<LoadProbe> probe_;
  std::map<std::string, int, std::less<>> calib_;
};

}  // namespace ludra::runner
