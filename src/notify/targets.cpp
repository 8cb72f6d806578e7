// The three targets and their payloads; each payload's keys are in ascending order.
#include <string>
#include <tuple>

#include "base/json.h"
#include "notify/notify.h"

namespace ludra::notify {

namespace {

// Slack body; an empty channel is left out of the JSON rather than sent as an empty string.
struct SlackPayload {
  std::string channel;  // only when set
  std::string text;
  static constexpr auto json_fields() {
    return std::tuple{json::field_omitempty("channel", &SlackPayload::channel),
                      json::field("text", &SlackPayload::text)};
  }
};

// Teams card; the two fixed keys come from member defaults, and json_fields lists the keys in
// ascending order.
struct MessageCard {
  std::string context = "https://schema.org/extensions";
  std::string type = "MessageCard";
  std::string summary, text, theme_color, title;
  static constexpr auto json_fields() {
    return std::tuple{json::field("@context", &MessageCard::context),
                      json::field("@type", &MessageCard::type),
                      json::field("summary", &MessageCard::summary),
                      json::field("text", &MessageCard::text),
                      json::field("themeColor", &MessageCard::theme_color),
                      json::field("title", &MessageCard::title)};
  }
};

// Members are declared in key order, and the brace initialization in Webhook::Send relies on that
// same order.
struct WebhookPayload {
  std::string body, kind, project, severity, title, url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("body", &WebhookPayload::body),
                      json::field("kind", &WebhookPayload::kind),
                      json::field("project", &WebhookPayload::project),
                      json::field("severity", &WebhookPayload::severity),
                      json::field("title", &WebhookPayload::title),
                      json::field("url", &WebhookPayload::url)};
  }
};

// Any severity other than "warn" or "error", the empty one too, gets the last color, just as Rank
// gives such words 0.
std::string SeverityColor(std::string_view severity) {
  if (severity == "warn") return "E0A32E";
  if (severity == "error") return "D64541";
  return "2FA96B";
}

class Slack final : public Target {
 public:
  std::string_view Name() const override { return "slack"; }
  Status Send(std::stop_token stop, const Config& cfg, const Event& e) const override {
    if (cfg.url.empty()) return fail(Errc::bad_input, "slack: url (incoming webhook) required");
    // With title "Deploy", project "web", body "done" and url "u" the text is "*Deploy*
    // _(web)_\ndone\n<u|open>"; each optional part is dropped when empty.
    std::string text = "*" + e.title + "*";
    if (!e.project.empty()) text += "  _(" + e.project + ")_";
    if (!e.body.empty()) text += "\n" + e.body;
    if (!e.url.empty()) text += "\n<" + e.url + "|open>";
    // The braces fill channel, then text, matching SlackPayload's member order.
    return PostJSON(std::move(stop), cfg.url, json::encode(SlackPayload{cfg.channel, text}));
  }
};

class Teams final : public Target {
 public:
  std::string_view Name() const override { return "teams"; }
  Status Send(std::stop_token stop, const Config& cfg, const Event& e) const override {
    if (cfg.url.empty()) return fail(Errc::bad_input, "teams: url (incoming webhook) required");
    MessageCard card;
    card.summary = e.title;
    card.title = e.title;
    card.theme_color = SeverityColor(e.severity);
    card.text = e.body;
    // A project replaces the plain body with a bold project line, a blank line, then the body; the
    // link goes last either way, so project "web" and url "u" with an empty body give "Project:
    // **web**\n\n\n\n[Open](u)".
    if (!e.project.empty()) card.text = "Project: **" + e.project + "**\n\n" + e.body;
    if (!e.url.empty()) card.text += "\n\n[Open](" + e.url + ")";
    return PostJSON(std::move(stop), cfg.url, json::encode(card));
  }
};

class Webhook final : public Target {
 public:
  std::string_view Name() const override { return "webhook"; }
  Status Send(std::stop_token stop, const Config& cfg, const Event& e) const override {
    if (cfg.url.empty()) return fail(Errc::bad_input, "webhook: url required");
    net::Headers extra;
    // Only this target forwards the token, as an Authorization bearer header, and only when it is
    // set.
    if (!cfg.token.empty()) extra.set("Authorization", "Bearer " + cfg.token);
    return PostJSON(
        std::move(stop), cfg.url,
        json::encode(WebhookPayload{e.body, e.kind, e.project, e.severity, e.title, e.url}), extra);
  }
};

}  // namespace

// Each call makes a new instance; the registry calls each factory once and keeps the results.
std::unique_ptr<Target> make_slack() { return std::make_unique<Slack>(); }
std::unique_ptr<Target> make_teams() { return std::make_unique<Teams>(); }
std::unique_ptr<Target> make_webhook() { return std::make_unique<Webhook>(); }

}  // namespace ludra::notify
