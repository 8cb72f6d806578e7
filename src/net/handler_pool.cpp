#include "net/handler_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace ludra::net {

HandlerPool::HandlerPool(size_t limit, size_t running, std::chrono::milliseconds retire_after)
    : limit_(limit == 0 ? 1 : limit),
      slots_(running),
      retire_after_(retire_after),
      backlog_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HandlerPool::~HandlerPool() {
  stop();
  if (backlog_fd_ >= 0) ::close(backlog_fd_);
}

void HandlerPool::set_backlog(bool on) {
  if (backlog_.load(std::memory_order_relaxed) == on) return;
  backlog_.store(on, std::memory_order_relaxed);
  if (backlog_fd_ < 0) return;
  uint64_t value = 1;
  if (on) {
    (void)!::write(backlog_fd_, &value, sizeof value);
  } else {
    (void)!::read(backlog_fd_, &value, sizeof value);
  }
}

bool HandlerPool::post(std::function<void()> job, std::string party) {
  std::unique_lock lock(mu_);
  jobs_.push_back({std::move(job), std::move(party)});
  // A waiting thread takes it; else a new thread, up to the limit; else it waits its turn.
  if (idle_ >= jobs_.size() || threads_ >= limit_) {
    if (idle_ < jobs_.size()) set_backlog(true);
    work_.notify_one();
    return true;
  }
  ++threads_;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    --threads_;
    log::line(std::string("http: cannot start a handler thread: ") + e.what());
    if (threads_ > 0) {
      set_backlog(true);
      return true;  // a running thread takes it in turn
    }
    jobs_.pop_back();
    return false;
  }
  return true;
}

void HandlerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken = work_.wait_for(lock, retire_after_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // nothing to do for a while: retire
      continue;
    }
    Job job = next_job();
    if (jobs_.size() <= idle_) set_backlog(false);
    if (!job.party.empty()) ++running_[job.party];
    lock.unlock();
    try {
      RunSlots::Held held(slots_);
      job.run();
    } catch (const std::exception& e) {
      // Out of memory and the like: lose this job, not the thread's others.
      log::line(std::string("http: handler job: ") + e.what());
    }
    job.run = nullptr;  // what it holds goes before the next job is taken
    lock.lock();
    if (auto it = running_.find(job.party); it != running_.end() && --it->second == 0) {
      running_.erase(it);
    }
  }
  --threads_;
  gone_.notify_all();
}

HandlerPool::Job HandlerPool::next_job() {
  // Among the first jobs queued, the first of the party holding fewest threads; a look that goes
  // no further keeps a long queue cheap.
  constexpr size_t kLook = 256;
  auto holding = [&](const Job& j) {
    if (j.party.empty() || running_.empty()) return size_t{0};
    auto it = running_.find(j.party);
    return it == running_.end() ? size_t{0} : it->second;
  };
  auto best = jobs_.begin();
  size_t least = holding(*best);
  const auto end = jobs_.begin() + static_cast<std::ptrdiff_t>(std::min(kLook, jobs_.size()));
  for (auto it = std::next(best); it != end && least > 0; ++it) {
    if (size_t h = holding(*it); h < least) {
      best = it;
      least = h;
    }
  }
  Job job = std::move(*best);
  jobs_.erase(best);
  return job;
}

void HandlerPool::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace ludra::net
