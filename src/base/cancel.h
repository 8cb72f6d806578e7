// Cancellation on std::stop_token: sleeps that end at once on a stop, a periodic ticker for
// background loops, and the clock seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "base/error.h"

namespace ludra {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// Waits for d; returns false as soon as a stop is requested (at once if it already was).
bool sleep_for(std::stop_token stop, SteadyDuration d);
bool sleep_until(std::stop_token stop, SteadyTime deadline);

// A periodic ticker: ticks fall on start + k * interval. A tick missed while the caller was busy
// is delivered at once on the next wait, further missed ticks are dropped, so passes never
// overlap and are never made up.
class Ticker {
 public:
  explicit Ticker(SteadyDuration interval);  // interval must be positive

  // Waits for the next tick; false when a stop is requested first.
  bool wait(std::stop_token stop);

 private:
  SteadyDuration interval_;
  SteadyTime next_;
};

enum class FirstRun { after_interval, immediately };

// Runs pass on every tick of a Ticker until a stop is requested. A failing pass (an error or an
// exception) is handed to on_error when given, and the loop goes on.
void run_every(std::stop_token stop, SteadyDuration interval, const std::function<Status()>& pass,
               const std::function<void(const Error&)>& on_error = nullptr,
               FirstRun first = FirstRun::after_interval);

// The clock seam: wall time in Unix seconds and a monotonic time for intervals. Tests put a clock
// of their own in its place.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now() const = 0;  // Unix seconds, UTC
  virtual SteadyTime steady() const = 0;
};

// The real clock; one instance for the program.
const Clock& real_clock();

}  // namespace ludra
