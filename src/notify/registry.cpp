// The target registry and the severity filter: constant tables, read-only, so no lock.
#include <array>

#include "base/fmt.h"
#include "notify/notify.h"

namespace ludra::notify {

namespace {

// Kept in ascending name order, which Supported and the unknown-target text show as is; targets()
// builds in the same order, so index i names both.
constexpr std::array<Registration, 3> kRegistry = {{
    {"slack", make_slack},
    {"teams", make_teams},
    {"webhook", make_webhook},
}};

const std::vector<std::unique_ptr<Target>>& targets() {
  // Built once, on first use, as a function-local static whose initialization C++ makes
  // thread-safe; later calls only read it.
  static const std::vector<std::unique_ptr<Target>> built = [] {
    std::vector<std::unique_ptr<Target>> v;
    for (const Registration& r : kRegistry) v.push_back(r.make());
    return v;
  }();
  return built;
}

}  // namespace

int Rank(std::string_view severity) {
  // Any other word ranks 0: an empty minimum lets every event through, while a minimum of "error"
  // drops a "warn" event.
  if (severity == "warn") return 1;
  if (severity == "error") return 2;
  return 0;
}

bool AtLeast(std::string_view severity, std::string_view min) {
  return Rank(severity) >= Rank(min);
}

std::span<const Registration> Registry() { return kRegistry; }

const Target* Get(std::string_view name) {
  for (size_t i = 0; i < kRegistry.size(); ++i) {
    if (kRegistry[i].name == name) return targets()[i].get();
  }
  return nullptr;
}

std::vector<std::string> Supported() {
  std::vector<std::string> out;
  for (const Registration& r : kRegistry) out.emplace_back(r.name);
  return out;
}

Status Send(std::stop_token stop, const Config& cfg, const Event& event) {
  // The filter runs before the lookup, so an event filtered out succeeds even when the target name
  // is unknown.
  if (!AtLeast(event.severity, cfg.min_severity)) return {};
  const Target* t = Get(cfg.target);
  if (t == nullptr) {
    return fail(Errc::bad_input, "notify: unknown target " + fmt::quote(cfg.target) + " (have " +
                                     fmt::list(Supported()) + ")");
  }
  return t->Send(std::move(stop), cfg, event);
}

}  // namespace ludra::notify
