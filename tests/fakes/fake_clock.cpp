/*
 * Keeps a fake wall-clock time and a steady time under one mutex; set() moves only the wall time,
 * while advance() moves both by the same amount.
 */
#include "fake_clock.h"

namespace ludra::fakes {

FakeClock::FakeClock(int64_t unix_seconds)
    : unix_(unix_seconds), steady_(std::chrono::steady_clock::now()) {}

int64_t FakeClock::now() const {
  std::lock_guard lock(mu_);
  return unix_;
}

SteadyTime FakeClock::steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::set(int64_t unix_seconds) {
  std::lock_guard lock(mu_);
  unix_ = unix_seconds;
}

void FakeClock::advance(std::chrono::seconds d) {
  std::lock_guard lock(mu_);
  unix_ += d.count();
  steady_ += d;
}

}  // namespace ludra::fakes
