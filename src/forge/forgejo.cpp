// Forgejo and Gitea: the repository's REST root is server/api/v1/repos/owner/name.
#include <string>
#include <tuple>

#include "base/json.h"
#include "forge/forge.h"
#include "forge/http.h"

namespace ludra::forge {

namespace {

// Request bodies: keys in ascending order.
struct IssueBody {
  std::string body, title;
  static constexpr auto json_fields() {
    return std::tuple{json::field("body", &IssueBody::body),
                      json::field("title", &IssueBody::title)};
  }
};
struct StateBody {
  std::string state;
  static constexpr auto json_fields() {
    return std::tuple{json::field("state", &StateBody::state)};
  }
};
struct MergeBody {
  // Forgejo reads the merge style from the key "Do", and a default-built MergeBody always asks for
  // a plain "merge".
  std::string how = "merge";
  static constexpr auto json_fields() { return std::tuple{json::field("Do", &MergeBody::how)}; }
};

class Forgejo final : public Provider {
 public:
  // The labels are taken and dropped, because the issue body carries only title and body. Only 201
  // counts as created. The html_url of the decoded answer is the result, and a failed send or
  // decode is passed up without a prefix.
  Result<std::string> CreateIssue(std::stop_token stop, const Config& cfg, std::string_view title,
                                  std::string_view body,
                                  const std::vector<std::string>&) const override {
    auto resp = detail::Send(stop, "POST", RepoRoot(cfg) + "/issues", Headers(cfg),
                             json::encode(IssueBody{std::string(body), std::string(title)}));
    if (!resp) return fail(resp.error());
    if (resp->status != 201) return fail(detail::StatusError("forgejo issue create", resp->status));
    detail::IssueAnswer a;
    if (auto st = json::decode(resp->body, a); !st) return fail(st.error());
    return a.html_url;
  }

  // Two requests run in order: OpenPull opens the pull request, and its number then addresses the
  // merge call. If the merge step fails, the pull request from the first step stays open on the
  // forge and no address is answered.
  Result<std::string> MergeBranch(std::stop_token stop, const Config& cfg, std::string_view base,
                                  std::string_view head, std::string_view title) const override {
    const std::string root = RepoRoot(cfg);
    auto pull = detail::OpenPull(stop, root, Headers(cfg), base, head, title, "forgejo merge");
    if (!pull) return fail(pull.error());

    auto merged =
        detail::Send(stop, "POST", root + "/pulls/" + std::to_string(pull->number) + "/merge",
                     Headers(cfg), json::encode(MergeBody{}));
    if (!merged) return fail(wrap("forgejo merge", merged.error()));
    // Forgejo's merge counts as done on either 200 or 201.
    if (merged->status != 200 && merged->status != 201) {
      return fail(detail::StatusError("forgejo merge", merged->status));
    }
    return pull->html_url;
  }

  // The reason is ignored, so Forgejo gets only the state word as given. The number is the escaped
  // text after the last "/" of issue_url: an address ending in "issues/42" patches RepoRoot +
  // "/issues/42".
  Status SetIssueState(std::stop_token stop, const Config& cfg, std::string_view issue_url,
                       std::string_view state, std::string_view) const override {
    auto number = detail::IssueNumber(issue_url);
    if (!number) return fail(number.error());
    auto resp = detail::Send(stop, "PATCH", RepoRoot(cfg) + "/issues/" + *number, Headers(cfg),
                             json::encode(StateBody{std::string(state)}));
    if (!resp) return fail(resp.error());
    if (resp->status != 200 && resp->status != 201) {
      return fail(detail::StatusError("forgejo issue state", resp->status));
    }
    return {};
  }

 private:
  static std::string RepoRoot(const Config& cfg) {
    // Root strips trailing slashes first, so a server_url ending in "/" still yields a single "/"
    // before "api/v1". A repo of "me/tool" ends the root in "/repos/me/tool".
    return detail::Root(cfg.server_url) + "/api/v1/repos/" + detail::RepoPath(cfg.repo);
  }
  static net::Headers Headers(const Config& cfg) {
    net::Headers h;
    // Forgejo reads the token after the word "token", not after "Bearer".
    h.set("Authorization", "token " + cfg.token);
    h.set("Content-Type", "application/json");
    return h;
  }
};

}  // namespace

std::unique_ptr<Provider> make_forgejo() { return std::make_unique<Forgejo>(); }

}  // namespace ludra::forge
