// The stored settings of the outside integrations: forges, notification targets and issue
// trackers, and the links between tracker items and the tasks made from them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/url.h"
#include "forge/forge.h"

namespace ludra::records {

// A project's forge setting is the forge's own record, so that it reaches the forge operations as
// it was stored (token opened).
using ForgeConfig = forge::Config;

// The forge of every project without a forge setting of its own; its repository is
// owner + "/" + project.
struct DefaultForge {
  std::string provider;  // stored verbatim; "forgejo" when empty
  std::string server_url;
  std::string owner;
  std::string token;  // sealed inside the stored document

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("provider", &DefaultForge::provider),
        json::field("serverUrl", &DefaultForge::server_url),
        json::field("owner", &DefaultForge::owner),
        json::field("token", &DefaultForge::token),
    };
  }
};

// One notification channel of a project, keyed by (project, target).
struct NotifyTarget {
  std::string project;
  std::string target;  // "slack", "teams" or "webhook"
  std::string url;     // sealed at rest: a Slack or Teams webhook address is its credential
  std::string token;   // optional; sealed at rest
  std::string channel;
  std::string recipients;
  std::string min_severity;  // "info" when empty

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &NotifyTarget::project),
        json::field("target", &NotifyTarget::target),
        json::field("url", &NotifyTarget::url),
        json::field("token", &NotifyTarget::token),
        json::field("channel", &NotifyTarget::channel),
        json::field("recipients", &NotifyTarget::recipients),
        json::field("minSeverity", &NotifyTarget::min_severity),
    };
  }
};

// The form of a target's address that answers may show: "scheme://host" (with its port), or ""
// when the address has no scheme or host. The path and query, which carry a webhook's secret, and
// any user information never appear.
inline std::string MaskedURL(std::string_view address) { return url::origin(address); }

// A project's issue-tracker setting.
struct TrackerConfig {
  std::string project;
  std::string provider;  // one of the tracker registry's keys
  std::string base_url;
  std::string email;
  std::string token;  // sealed at rest
  std::string query;
  std::string label;
  std::string status_start;
  std::string status_done;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &TrackerConfig::project),
        json::field("provider", &TrackerConfig::provider),
        json::field("baseUrl", &TrackerConfig::base_url),
        json::field("email", &TrackerConfig::email),
        json::field("token", &TrackerConfig::token),
        json::field("query", &TrackerConfig::query),
        json::field("label", &TrackerConfig::label),
        json::field("statusStart", &TrackerConfig::status_start),
        json::field("statusDone", &TrackerConfig::status_done),
    };
  }
};

// A tracker item and the task made from it. Trackers number their items independently, so an
// item is known by (project, provider, item id); it never leaves the coordinator.
struct ItemLink {
  std::string project;
  std::string provider;
  std::string item_id;  // as the provider's search wrote it
  std::string task;
  std::string last_status;  // the task status last reported to the tracker; "" when linked
  // The task status whose comment went while its status move still waits; "" for none.
  std::string commented_status = {};
};

}  // namespace ludra::records
