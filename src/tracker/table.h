// Providers whose every operation is one request: each is a row of small functions that build
// the request and read the answer; one generic provider runs any row over httpJSON.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tracker/http.h"
#include "tracker/tracker.h"

namespace ludra::tracker {

struct Call {
  std::string method;
  std::string url;
  std::optional<json::Value> body;
};

struct Row {
  std::string_view name;
  // The base address; its failure ends the operation before anything is sent.
  Result<std::string> (*base)(const Config& cfg);
  // The credentials; nullptr for a provider that carries them in the address.
  AuthHook (*auth)(const Config& cfg);
  // The settings Search needs, tested before the base and before anything is sent.
  Status (*check)(const Config& cfg);
  Result<Call> (*search)(const Config& cfg, const std::string& base);
  // The member of the search answer that lists the items; "" when the answer is the list itself.
  std::string_view list_key;
  std::vector<Item> (*items)(const json::Value& answer);
  Result<Call> (*comment)(const Config& cfg, const std::string& base, std::string_view id,
                          std::string_view text);
  Result<Call> (*status)(const Config& cfg, const std::string& base, std::string_view id,
                         std::string_view word);
};

// The rows, one per provider, each defined beside its provider's requests.
Row AsanaRow();
Row BugzillaRow();
Row ClickUpRow();
Row GitHubRow();
Row GitLabRow();
Row NotionRow();
Row TeamworkRow();
Row TrelloRow();
Row WrikeRow();
Row YouTrackRow();
Row ZendeskRow();

std::unique_ptr<Provider> MakeTableProvider(const Row& row);

// Whether a status word means the item is finished: the setting's done status, or "closed",
// "close" or "done" in any case. The start status is never one, so starting work cannot close.
bool DoneWord(const Config& cfg, std::string_view word);

}  // namespace ludra::tracker
