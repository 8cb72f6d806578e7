// GitHub, public or self-hosted: the REST base is the public service's, or server/api/v3.
#include <string>
#include <tuple>

#include "base/json.h"
#include "forge/forge.h"
#include "forge/http.h"

namespace ludra::forge {

namespace {

// This base is used only when server_url is empty. A self-hosted server gets server_url +
// "/api/v3" instead (see RepoRoot).
constexpr std::string_view kPublicAPI = "https://api.github.com";

// Request bodies: keys in ascending order.
struct IssueBody {
  std::string body;
  json::List<std::string> labels;  // null when the caller gives none
  std::string title;
  static constexpr auto json_fields() {
    return std::tuple{json::field("body", &IssueBody::body),
                      json::field("labels", &IssueBody::labels),
                      json::field("title", &IssueBody::title)};
  }
};
struct StateBody {
  // state_reason is omitted when reason is empty, so a caller with no reason sends only the state.
  std::string state, state_reason;
  static constexpr auto json_fields() {
    return std::tuple{json::field("state", &StateBody::state),
                      json::field_omitempty("state_reason", &StateBody::state_reason)};
  }
};

class GitHub final : public Provider {
 public:
  Result<std::string> CreateIssue(std::stop_token stop, const Config& cfg, std::string_view title,
                                  std::string_view body,
                                  const std::vector<std::string>& labels) const override {
    IssueBody b{std::string(body), {}, std::string(title)};
    // Labels are copied into the list only when there are some, which is what leaves the field
    // null for a call without labels rather than an empty list.
    if (!labels.empty()) b.labels = json::List<std::string>(labels);
    auto resp =
        detail::Send(stop, "POST", RepoRoot(cfg) + "/issues", Headers(cfg), json::encode(b));
    if (!resp) return fail(resp.error());
    // Only 201 is success. The result is the html_url decoded through the IssueAnswer shared with
    // Forgejo.
    if (resp->status != 201) return fail(detail::StatusError("github issue create", resp->status));
    detail::IssueAnswer a;
    if (auto st = json::decode(resp->body, a); !st) return fail(st.error());
    return a.html_url;
  }

  // This follows the same two steps as Forgejo: OpenPull, then a merge addressed by the pull
  // number, here a PUT with no body. Only 200 counts as merged, and on failure the opened pull
  // request is left as it is.
  Result<std::string> MergeBranch(std::stop_token stop, const Config& cfg, std::string_view base,
                                  std::string_view head, std::string_view title) const override {
    const std::string root = RepoRoot(cfg);
    auto pull = detail::OpenPull(stop, root, Headers(cfg), base, head, title, "github merge");
    if (!pull) return fail(pull.error());

    auto merged = detail::Send(
        stop, "PUT", root + "/pulls/" + std::to_string(pull->number) + "/merge", Headers(cfg));
    if (!merged) return fail(wrap("github merge", merged.error()));
    if (merged->status != 200) return fail(detail::StatusError("github merge", merged->status));
    return pull->html_url;
  }

  // Unlike the Forgejo and GitLab providers, this one forwards reason as state_reason. The number
  // is the escaped last segment of issue_url, and an address ending in "/" fails locally as bad
  // input before any request is sent.
  Status SetIssueState(std::stop_token stop, const Config& cfg, std::string_view issue_url,
                       std::string_view state, std::string_view reason) const override {
    auto number = detail::IssueNumber(issue_url);
    if (!number) return fail(number.error());
    auto resp = detail::Send(stop, "PATCH", RepoRoot(cfg) + "/issues/" + *number, Headers(cfg),
                             json::encode(StateBody{std::string(state), std::string(reason)}));
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(detail::StatusError("github issue state", resp->status));
    return {};
  }

 private:
  static std::string RepoRoot(const Config& cfg) {
    std::string base =
        cfg.server_url.empty() ? std::string(kPublicAPI) : detail::Root(cfg.server_url) + "/api/v3";
    return base + "/repos/" + detail::RepoPath(cfg.repo);
  }
  // Every request carries all four, the body-less merge too.
  static net::Headers Headers(const Config& cfg) {
    net::Headers h;
    // GitHub takes the token as a Bearer credential. Accept and X-GitHub-Api-Version ask for the
    // versioned JSON format.
    h.set("Authorization", "Bearer " + cfg.token);
    h.set("Accept", "application/vnd.github+json");
    h.set("X-GitHub-Api-Version", "2022-11-28");
    h.set("Content-Type", "application/json");
    return h;
  }
};

}  // namespace

std::unique_ptr<Provider> make_github() { return std::make_unique<GitHub>(); }

}  // namespace ludra::forge
