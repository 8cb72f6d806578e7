#include "work/manager.h"

#include <utility>

#include "base/log.h"

namespace ludra::work {

WorkerManager::WorkerManager(runner::Config cfg, std::stop_token parent, RunnerFactory factory,
                             SetupCheck check)
    : cfg_(std::move(cfg)),
      parent_(std::move(parent)),
      factory_(std::move(factory)),
      check_(std::move(check)) {}

std::string WorkerManager::Notice() const {
  std::lock_guard lock(notice_mu_);
  return notice_;
}

WorkerManager::~WorkerManager() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    if (current_) current_->request_stop();
    threads = std::move(threads_);
  }
  for (std::jthread& t : threads) {
    if (t.joinable()) t.join();
  }
}

Status WorkerManager::Start() {
  std::lock_guard starting(start_mu_);
  std::vector<std::jthread> stopped;
  {
    std::lock_guard lock(mu_);
    if (running_) return {};
    stopped = std::move(threads_);
  }
  // A stopped runner holds its report spool until its thread ends: the next one takes it then.
  // Not under mu_, which the ending thread takes last.
  for (std::jthread& t : stopped) {
    if (t.joinable()) t.join();
  }
  if (check_) {
    std::string notice = check_(cfg_);
    std::lock_guard lock(notice_mu_);
    notice_ = std::move(notice);
  }
  std::lock_guard lock(mu_);
  runner::Config cfg = cfg_;
  cfg.update_check_interval_sec = -1;  // the app's executable follows its own channel only
  auto built = factory_(std::move(cfg));
  if (!built) return fail(wrap("create runner", built.error()));

  std::stop_source own;
  const uint64_t generation = ++generation_;
  current_ = own;
  running_ = true;
  std::shared_ptr<runner::Runner> r(std::move(*built));
  threads_.emplace_back([this, r, own, generation, parent = parent_]() mutable {
    std::stop_callback follow(parent, [&own] { own.request_stop(); });
    log::line("contributing compute \u2192 coordinator=" + cfg_.coordinator + " name=" + cfg_.name);
    Status st = r->Run(own.get_token());
    if (!st && !own.stop_requested()) log::line("runner stopped: " + st.error().message);
    std::lock_guard lock(mu_);
    // A newer start owns the flag now; only this runner's own end clears it.
    if (generation_ == generation) {
      running_ = false;
      current_.reset();
    }
  });
  return {};
}

void WorkerManager::Stop() {
  std::lock_guard lock(mu_);
  if (current_) {
    current_->request_stop();
    current_.reset();
  }
  ++generation_;  // the stopped runner's end leaves a later start's flag alone
  running_ = false;
  log::line("stopped contributing compute");
}

}  // namespace ludra::work
