// The notification loop: every pass derives the alerts that need a person from the store (a
// change waiting to land, a failed run, a draft waiting for review, a budget's alert level or
// limit reached) and sends each one once to its project's notification targets. Sent-alert keys
// are marked before sending, so an alert reaches a target at most once, also across restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "store/store.h"

namespace ludra::coord {

struct NotifySyncOptions {
  // The time one project's sends may take in a pass. Once it is spent, the project's alerts not
  // yet sent wait, unmarked, for the next pass. A send under way is never cut (its alert is marked
  // first, so a cut would lose it for that target): a project overruns by at most one alert's
  // sends, each within the send's own time-out.
  SteadyDuration turn_budget = std::chrono::seconds(10);
};

class NotifySync {
 public:
  // clock gives the month of the budget alerts.
  explicit NotifySync(store::Store& st, const Clock& clock = real_clock(),
                      NotifySyncOptions options = {});

  // Passes every interval until a stop is requested; the first one interval after the start. A
  // failed pass is logged "notify sync: ..." and the next starts afresh.
  void Run(std::stop_token stop, SteadyDuration interval);

  // One pass: the projects' alerts go one of each project in turn, each project within its turn's
  // time. Fails when one of the reads fails; sends carry stop.
  [[nodiscard]] Status Tick(std::stop_token stop = {});

 private:
  store::Store& st_;
  const Clock& clock_;
  NotifySyncOptions options_;
};

// The UTC month of unix_seconds as "YYYY-MM".
std::string monthKey(int64_t unix_seconds);

}  // namespace ludra::coord
