/*
 * Stoppable waiting: sleep_until blocks on a private condition variable until the deadline or a
 * stop, Ticker builds fixed-interval waits on it, and run_every drives a periodic pass with a
 * Ticker, reporting failures through on_error.
 */
#include "base/cancel.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "base/run_slots.h"

namespace ludra {

// True when the deadline passed unstopped; a stop, even one arriving after the deadline, makes it
// false.
bool sleep_until(std::stop_token stop, SteadyTime deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  BlockingWait blocked;
  std::unique_lock lock(mu);
  // Nothing notifies cv but the stop itself, so the predicate only needs to see the stop.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(std::stop_token stop, SteadyDuration d) {
  return sleep_until(std::move(stop), std::chrono::steady_clock::now() + d);
}

Ticker::Ticker(SteadyDuration interval)
    : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

bool Ticker::wait(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  auto now = std::chrono::steady_clock::now();
  // Example: interval 10 s, next_ 100 s, now 125 s: behind is 25/10+1 = 3, next_ becomes 130 s and
  // the late tick returns at once.
  if (next_ <= now) {
    // One tick has been pending since the caller fell behind; the next lies on the grid.
    auto behind = (now - next_) / interval_ + 1;
    next_ += behind * interval_;
    return true;
  }
  if (!sleep_until(std::move(stop), next_)) return false;
  next_ += interval_;
  return true;
}

void run_every(std::stop_token stop, SteadyDuration interval, const std::function<Status()>& pass,
               const std::function<void(const Error&)>& on_error, FirstRun first) {
  Ticker ticker(interval);
  auto run_pass = [&] {
    Status st;
    // An exception from pass becomes an Errc::other error, so the loop keeps running; on_error may
    // be empty.
    try {
      st = pass();
    } catch (const std::exception& e) {
      st = fail(Errc::other, e.what());
    }
    if (!st && on_error) on_error(st.error());
  };
  // Otherwise the first pass waits one full interval.
  if (first == FirstRun::immediately && !stop.stop_requested()) run_pass();
  while (ticker.wait(stop)) run_pass();
}

namespace {

class RealClock : public Clock {
 public:
  int64_t now() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace ludra
