// Issue trackers: eighteen stateless adapters ("providers") found by name in one constant table,
// and the three operations the tracker loop calls through it.
#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ludra::tracker {

// One project's tracker setting as the adapters read it, token in plain text.
struct Config {
  std::string provider;  // a registry key, matched exactly
  std::string base_url;  // API base or site root, as each provider defines it
  std::string email;
  std::string token;
  std::string query;  // what to search: a project, list, board or query text
  std::string label;  // an extra filter; may be empty
  std::string status_start;
  std::string status_done;
};

// One search result.
struct Item {
  std::string id;  // as the provider's own comment and status calls take it back
  std::string title;
  std::string status;  // as the tracker names it; may be empty

  friend bool operator==(const Item&, const Item&) = default;
};

// One tracker kind. Providers hold no state, so one instance serves every thread. Failure texts
// never hold the token, a password or an address that carries them.
class Provider {
 public:
  virtual ~Provider() = default;

  virtual std::string_view Name() const = 0;
  // The items the setting's query and label select, in the tracker's order; one request or page.
  [[nodiscard]] virtual Result<std::vector<Item>> Search(std::stop_token stop,
                                                         const Config& cfg) const = 0;
  [[nodiscard]] virtual Status AddComment(std::stop_token stop, const Config& cfg,
                                          std::string_view id, std::string_view text) const = 0;
  // Moves the item to the tracker state the word names; each provider maps the word itself.
  [[nodiscard]] virtual Status SetStatus(std::stop_token stop, const Config& cfg,
                                         std::string_view id, std::string_view status) const = 0;
};

// The provider registered under name: exact match, no trimming or case folding. nullptr when none.
const Provider* Get(std::string_view name);

// The registered names in ascending byte order; a new list on every call.
std::vector<std::string> Supported();

// Whether an item id can name its item in later requests: not empty, and not "." or "..", which
// a server that decodes a path before it resolves it would read as a step, however escaped.
bool UsableID(std::string_view id);

// The most new items one pass of the tracker loop takes from a search: the page the adapters ask
// for (GitHub, GitLab and monday.com 100). Whatever a tracker answers beyond it waits for later
// passes, so that no answer becomes more pipelines at once than a page would.
inline constexpr size_t kMaxNewItemsPerPass = 100;

// The longest brief an item becomes by default, in bytes: a tracker's answer may hold titles of
// any length up to its size cap, and every brief is stored twice and shown on every board.
inline constexpr size_t kDefaultBriefMaxBytes = 64 << 10;

// Each finds the provider named by cfg.provider and calls its operation. An unknown name fails
// with "tracker: unknown provider %q (have [a b ...])" from Search and with the shorter
// "tracker: unknown provider %q" from the other two.
[[nodiscard]] Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg);
[[nodiscard]] Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                                std::string_view text);
[[nodiscard]] Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                               std::string_view status);

}  // namespace ludra::tracker
