// A clock that moves only when a test tells it to, for code that takes the clock seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/cancel.h"

namespace ludra::fakes {

// Both of its times advance together.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t unix_seconds = 1700000000);
  int64_t now() const override;
  SteadyTime steady() const override;
  void set(int64_t unix_seconds);
  void advance(std::chrono::seconds d);

 private:
  mutable std::mutex mu_;
  int64_t unix_;
  SteadyTime steady_;
};

}  // namespace ludra::fakes
