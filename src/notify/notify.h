// Notification targets (Slack and Microsoft Teams incoming webhooks, a generic JSON webhook): one
// stateless target per kind, a severity filter, and Send, which hands an event to the target a
// setting names.
#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/headers.h"

namespace ludra::notify {

// Severity words rank "info" 0, "warn" 1, "error" 2; any other word, the empty one too, ranks 0.
int Rank(std::string_view severity);
// True when severity ranks at or above min.
bool AtLeast(std::string_view severity, std::string_view min);

// One target setting as the senders use it: the stored setting without its project.
struct Config {
  std::string target;      // a registry name, matched exactly
  std::string url;         // where the payload goes; for Slack and Teams it is the credential
  std::string token;       // bearer token; only the webhook target sends it
  std::string channel;     // Slack channel override
  std::string recipients;  // carried along; no target reads it
  std::string min_severity;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("target", &Config::target),
        json::field("url", &Config::url),
        json::field("token", &Config::token),
        json::field("channel", &Config::channel),
        json::field("recipients", &Config::recipients),
        json::field("minSeverity", &Config::min_severity),
    };
  }
};

// One notification; each target renders it into its own payload.
struct Event {
  std::string kind;
  std::string title;
  std::string body;     // may be empty
  std::string project;  // may be empty
  std::string url;      // a link for the reader; may be empty
  std::string severity;
};

class Target {
 public:
  virtual ~Target() = default;
  virtual std::string_view Name() const = 0;
  [[nodiscard]] virtual Status Send(std::stop_token stop, const Config& cfg,
                                    const Event& event) const = 0;
};

std::unique_ptr<Target> make_slack();
std::unique_ptr<Target> make_teams();
std::unique_ptr<Target> make_webhook();

// The registry: one constant table, names in ascending order.
struct Registration {
  std::string_view name;
  std::unique_ptr<Target> (*make)();
};
std::span<const Registration> Registry();

// The target registered under exactly this name; null when there is none.
const Target* Get(std::string_view name);
// The registered names, sorted.
std::vector<std::string> Supported();

// Sends event through the target cfg names, unless it ranks below cfg's minimum severity (then
// nothing is looked up or sent and the answer is success). An unknown name fails with
// `notify: unknown target "x" (have [slack teams webhook])`.
[[nodiscard]] Status Send(std::stop_token stop, const Config& cfg, const Event& event);

// Posts payload (JSON text) to address with "Content-Type: application/json" plus extra on the
// shared notification client (15 s). A 2xx answer is success; any other fails with
// "POST scheme://host: status N: <trimmed body, cut to 180 bytes and …>". No failure text holds
// the address's path or query, its user information or a header.
[[nodiscard]] Status PostJSON(std::stop_token stop, std::string_view address, std::string payload,
                              const net::Headers& extra = {});

}  // namespace ludra::notify
