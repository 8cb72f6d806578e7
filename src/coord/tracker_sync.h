// The tracker loop: each project's tracker items become "execute-review" pipeline tasks, and the
// items hear of their tasks' progress through comments and status moves.
//
// It keeps nothing between passes: what it has imported and reported lives in the item links,
// keyed by project, provider and item id, so two trackers that number their items alike each
// feed their own project.
#pragma once

#include <cstddef>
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

class TrackerSync {
 public:
  // The most items of one project told of their tasks in a pass; the rest are told on later ones.
  static constexpr size_t kMaxReportsPerPass = 100;

  explicit TrackerSync(store::Store& st) : st_(st) {}

  // One pass over every project's tracker setting: each project's search, then the reports of all
  // projects, one item of each in turn. Fails only when the settings cannot be listed. One
  // project's failures are logged ("tracker sync: ...") and never stop the others.
  [[nodiscard]] Status Tick(std::stop_token stop);

  // Passes every interval until a stop is requested, the first one interval after the start; an
  // interval of zero or less returns at once.
  void Run(std::stop_token stop, SteadyDuration interval);

 private:
  // One item to tell of its task's new status.
  struct Due {
    std::string item_id;
    std::string task_status;
    std::string comment;
    std::string status;  // the tracker status to move it to; "" for none
  };

  // Imports at most tracker::kMaxNewItemsPerPass new items of the setting's search.
  void Inbound(std::stop_token stop, const records::TrackerConfig& setting,
               const tracker::Config& cfg);
  // The setting's items whose tasks moved since they were last told, at most kMaxReportsPerPass.
  std::vector<Due> ReportsDue(const records::TrackerConfig& setting, const tracker::Config& cfg);
  // The comment, then the status move, then the link's record of what was told.
  void Tell(std::stop_token stop, const records::TrackerConfig& setting, const tracker::Config& cfg,
            const Due& due);

  store::Store& st_;
};

}  // namespace ludra::coord
