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
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "runner/config.h"
#include "runner/runner.h"

namespace ludra::work {

// Builds a runner from a configuration (NewRunner with the app's handlers).
using RunnerFactory = std::function<Result<std::unique_ptr<runner::Runner>>(runner::Config cfg)>;

// What the machine lacks for the runner's work, as the page shows it ("" when nothing): asked at
// each start, so that a mended machine stops being told.
using SetupCheck = std::function<std::string(const runner::Config& cfg)>;

class WorkerManager {
 public:
  // parent is the app's stop (interrupt or terminate); every runner stops with it.
  WorkerManager(runner::Config cfg, std::stop_token parent, RunnerFactory factory,
                SetupCheck check = {});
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
  // What the setup check said at the last start; "" before one.
  std::string Notice() const;

 private:
  const runner::Config cfg_;
  const std::stop_token parent_;
  const RunnerFactory factory_;
  const SetupCheck check_;

  std::mutex start_mu_;  // one Start at a time
  std::mutex mu_;        // serialises Start and Stop
  // Guarded by mu_.
  std::optional<std::stop_source> current_;
  uint64_t generation_ = 0;
  std::vector<std::jthread> threads_;

  std::atomic<bool> running_{false};

  mutable std::mutex notice_mu_;
  std::string notice_;  // guarded by notice_mu_
};

}  // namespace ludra::work
