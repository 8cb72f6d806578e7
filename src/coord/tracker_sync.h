// The tracker loop: each project's tracker items become "execute-review" pipeline tasks, and the
// items hear of their tasks' progress through comments and status moves.
//
// It keeps nothing between passes: what it has imported and reported lives in the item links,
// keyed by project, provider and item id, so two trackers that number their items alike each
// feed their own project.
#pragma once

#include <stop_token>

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
  explicit TrackerSync(store::Store& st) : st_(st) {}

  // One pass over every project's tracker setting; fails only when the settings cannot be listed.
  // One project's failures are logged ("tracker sync: ...") and never stop the others.
  [[nodiscard]] Status Tick(std::stop_token stop);

  // Passes every interval until a stop is requested, the first one interval after the start; an
  // interval of zero or less returns at once.
  void Run(std::stop_token stop, SteadyDuration interval);

 private:
  void Inbound(std::stop_token stop, const records::TrackerConfig& setting,
               const tracker::Config& cfg);
  void Outbound(std::stop_token stop, const records::TrackerConfig& setting,
                const tracker::Config& cfg);

  store::Store& st_;
};

}  // namespace ludra::coord
