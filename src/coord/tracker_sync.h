// The tracker loop: each project's tracker items become "execute-review" pipeline tasks, and the
// items hear of their tasks' progress through comments and status moves.
//
// It keeps nothing between passes: what it has imported and reported lives in the item links,
// keyed by project, provider and item id, so two trackers that number their items alike each
// feed their own project.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "store/store.h"
#include "tracker/tracker.h"

namespace ludra::coord {

// The comments posted on an item as its task moves.
inline constexpr std::string_view kTrackerStartComment =
    "LudraVarn picked up this item and started work.";
inline constexpr std::string_view kTrackerDoneComment =
    "LudraVarn landed the change for this item.";
inline constexpr std::string_view kTrackerFailedComment =
    "LudraVarn could not complete this item automatically — a human should take it.";

// The setting as the adapters read it: the stored record without its project.
tracker::Config TrackerConfigOf(const records::TrackerConfig& setting);

// The brief of an item: "[id] title", cut to max_bytes (at a character's end) with a line that
// says how long it was.
std::string BriefOf(const tracker::Item& item, size_t max_bytes);

struct TrackerSyncOptions {
  // The time one project's tracker calls (its search and its reports) may take in a pass: a call
  // still running then is stopped, and what is left of the project's work waits for the next
  // pass. So a slow tracker delays the other projects by at most this much a pass.
  SteadyDuration turn_budget = std::chrono::seconds(30);
  // The longest brief an item makes, in bytes: a longer title is cut, and the brief says so.
  size_t brief_max_bytes = tracker::kDefaultBriefMaxBytes;
};

class TrackerSync {
 public:
  // The most items of one project told of their tasks in a pass; the rest are told on later ones.
  static constexpr size_t kMaxReportsPerPass = 100;

  explicit TrackerSync(store::Store& st, TrackerSyncOptions options = {})
      : st_(st), options_(options) {}

  // One pass over every project's tracker setting: each project's search, then the reports of all
  // projects, one item of each in turn, each project within its turn's budget. Fails only when
  // the settings cannot be listed. One project's failures are logged ("tracker sync: ...") and
  // never stop the others.
  [[nodiscard]] Status Tick(std::stop_token stop);

  // Replaces the wait for a turn's budget to run out (sleep_until: true once the deadline has
  // passed, false when the call ended first and stopped it).
  void SetBudgetWaitForTest(std::function<bool(std::stop_token, SteadyTime)> wait) {
    budget_wait_ = std::move(wait);
  }

  // Passes every interval until a stop is requested, the first one interval after the start; an
  // interval of zero or less returns at once.
  void Run(std::stop_token stop, SteadyDuration interval);

 private:
  // One item to tell of its task's new status.
  struct Due {
    std::string item_id;
    std::string task_status;
    std::string comment;
    std::string status;      // the tracker status to move it to; "" for none
    bool commented = false;  // the comment went on an earlier pass; the move still waits
  };

  class Turn;

  // Imports at most tracker::kMaxNewItemsPerPass new items of the setting's search.
  void Inbound(Turn& turn, const records::TrackerConfig& setting, const tracker::Config& cfg);
  // The setting's items whose tasks moved since they were last told, at most kMaxReportsPerPass.
  std::vector<Due> ReportsDue(const records::TrackerConfig& setting, const tracker::Config& cfg);
  // The comment (unless it went on an earlier pass), then the status move, then the link's record
  // of what was told. A move the turn's time skips or cuts stays due, its comment recorded as
  // posted. Whether the report was told whole.
  bool Tell(Turn& turn, const records::TrackerConfig& setting, const tracker::Config& cfg,
            const Due& due);

  store::Store& st_;
  TrackerSyncOptions options_;
  std::function<bool(std::stop_token, SteadyTime)> budget_wait_;  // empty: sleep_until
};

}  // namespace ludra::coord
