// The tracker registry: one constant table, read-only, so look-ups need no lock.
#include <algorithm>
#include <array>

#include "base/fmt.h"
#include "tracker/providers.h"
#include "tracker/table.h"

namespace ludra::tracker {

namespace {

// Pairs a provider name with a plain factory function.
struct Registration {
  std::string_view name;
  std::unique_ptr<Provider> (*make)();
};

// Captureless lambdas convert to function pointers, so the table can be constexpr. Get matches on
// each built provider's Name(), but Supported lists the name field here, so the two must be equal
// for a listed name to be found.
constexpr std::array<Registration, 18> kRegistry = {{
    {"asana", [] { return MakeTableProvider(AsanaRow()); }},
    {"azuredevops", MakeAzureDevOps},
    {"bugzilla", [] { return MakeTableProvider(BugzillaRow()); }},
    {"clickup", [] { return MakeTableProvider(ClickUpRow()); }},
    {"github", [] { return MakeTableProvider(GitHubRow()); }},
    {"gitlab", [] { return MakeTableProvider(GitLabRow()); }},
    {"jira", MakeJira},
    {"linear", MakeLinear},
    {"monday", MakeMonday},
    {"notion", [] { return MakeTableProvider(NotionRow()); }},
    {"redmine", MakeRedmine},
    {"servicenow", MakeServiceNow},
    {"shortcut", MakeShortcut},
    {"teamwork", [] { return MakeTableProvider(TeamworkRow()); }},
    {"trello", [] { return MakeTableProvider(TrelloRow()); }},
    {"wrike", [] { return MakeTableProvider(WrikeRow()); }},
    {"youtrack", [] { return MakeTableProvider(YouTrackRow()); }},
    {"zendesk", [] { return MakeTableProvider(ZendeskRow()); }},
}};

// Each provider is built once, on first use, in table order.
const std::vector<std::unique_ptr<Provider>>& Providers() {
  // A function-local static is initialized exactly once, even with concurrent first callers. Every
  // factory runs then, and later calls reuse the same providers.
  static const std::vector<std::unique_ptr<Provider>> built = [] {
    std::vector<std::unique_ptr<Provider>> v;
    for (const Registration& r : kRegistry) v.push_back(r.make());
    return v;
  }();
  return built;
}

// Wraps UsableID with an error that quotes the rejected id.
Status CheckID(std::string_view id) {
  if (UsableID(id)) return {};
  return fail(Errc::bad_input, "tracker: item id " + fmt::quote(id) + " cannot name an item");
}

}  // namespace

// Rejects only "", "." and "..". Any other string, such as " " or "a/b", passes.
bool UsableID(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

// A linear scan with exact, case-sensitive matching; for example "Jira" finds nothing and returns
// nullptr.
const Provider* Get(std::string_view name) {
  for (const auto& p : Providers()) {
    if (p->Name() == name) return p.get();
  }
  return nullptr;
}

// Returns a sorted copy of the table names; the table itself is never reordered.
std::vector<std::string> Supported() {
  std::vector<std::string> names;
  for (const Registration& r : kRegistry) names.emplace_back(r.name);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) {
  const Provider* p = Get(cfg.provider);
  // Only Search lists the supported names in its error. AddComment and SetStatus report just the
  // unknown name.
  if (!p) {
    return fail(Errc::bad_input, "tracker: unknown provider " + fmt::quote(cfg.provider) +
                                     " (have " + fmt::list(Supported()) + ")");
  }
  return p->Search(std::move(stop), cfg);
}

Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                  std::string_view text) {
  const Provider* p = Get(cfg.provider);
  if (!p) return fail(Errc::bad_input, "tracker: unknown provider " + fmt::quote(cfg.provider));
  // The provider is checked before the id, so an unknown provider is reported even when the id is
  // also bad.
  if (Status st = CheckID(id); !st) return st;
  return p->AddComment(std::move(stop), cfg, id, text);
}

Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                 std::string_view status) {
  const Provider* p = Get(cfg.provider);
  if (!p) return fail(Errc::bad_input, "tracker: unknown provider " + fmt::quote(cfg.provider));
  // The status word is passed on unchecked; each provider decides what it means.
  if (Status st = CheckID(id); !st) return st;
  return p->SetStatus(std::move(stop), cfg, id, status);
}

}  // namespace ludra::tracker
