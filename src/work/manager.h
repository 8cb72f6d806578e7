// The one runner inside the worker app: started and stopped from the control page (and at
// launch), always from the configuration loaded at launch, with the runner channel's self-update
// off (the app updates itself through its own channel).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "runner/config.h"
#include "runner/runner.h"

namespace ludra::work {

// Builds a runner from a configuration (NewRunner with the app's handlers).
using RunnerFactory = std::function<Result<std::unique_ptr<runner::Runner>>(runner::Config cfg)>;

class WorkerManager {
 public:
  // parent is the app's stop (interrupt or terminate); every runner stops with it.
  WorkerManager(runner::Config cfg, std::stop_token parent, RunnerFactory factory);
  // Stops the current runner and waits for every runner thread to end.
  ~WorkerManager();
  WorkerManager(const WorkerManager&) = delete;
  WorkerManager& operator=(const WorkerManager&) = delete;

  // Starts contributing; nothing when already running. A runner stopped just before is waited
  // for first. Error: "create runner: ...".
  [[nodiscard]] Status Start();
  // Cancels the current runner without waiting for it; fine when nothing runs.
  void Stop();
  bool Running() const { return running_.load(); }

  const runner::Config& config() const { return cfg_; }

 private:
  const runner::Config cfg_;
  const std::stop_token parent_;
  const RunnerFactory factory_;

  std::mutex start_mu_;  // one Start at a time
  std::mutex mu_;        // serialises Start and Stop
  // Guarded by mu_.
  std::optional<std::stop_source> current_;
  uint64_t generation_ = 0;
  std::vector<std::jthread> threads_;

  std::atomic<bool> running_{false};
};

}  // namespace ludra::work
