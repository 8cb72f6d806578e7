// GitLab: the project travels as one escaped path segment under server/api/v4/projects/.
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/url.h"
#include "forge/forge.h"
#include "forge/http.h"

namespace ludra::forge {

namespace {

// Request bodies: keys in ascending order.
struct IssueBody {
  // GitLab names the issue text "description", not "body".
  std::string description, title;
  static constexpr auto json_fields() {
    return std::tuple{json::field("description", &IssueBody::description),
                      json::field("title", &IssueBody::title)};
  }
};
struct StateBody {
  // GitLab changes state through an event word, "close" or "reopen", not through the state itself.
  std::string state_event;
  static constexpr auto json_fields() {
    return std::tuple{json::field("state_event", &StateBody::state_event)};
  }
};
struct MergeRequestBody {
  // source_branch is head and target_branch is base. Because the members follow key order, the
  // aggregate in MergeBranch takes head before base.
  std::string source_branch, target_branch, title;
  static constexpr auto json_fields() {
    return std::tuple{json::field("source_branch", &MergeRequestBody::source_branch),
                      json::field("target_branch", &MergeRequestBody::target_branch),
                      json::field("title", &MergeRequestBody::title)};
  }
};

// Answer fields read.
struct IssueAnswer {
  // GitLab answers web_url where Forgejo and GitHub answer html_url, so it has answer types of its
  // own.
  std::string web_url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("web_url", &IssueAnswer::web_url)};
  }
};
struct MergeRequestAnswer {
  // The iid is the request's number within the project, and the merge call addresses it.
  int64_t iid = 0;
  std::string web_url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("iid", &MergeRequestAnswer::iid),
                      json::field("web_url", &MergeRequestAnswer::web_url)};
  }
};

class GitLab final : public Provider {
 public:
  // Labels are dropped here too. Unlike the other two providers, every failure, decode included,
  // is wrapped under kWhat.
  Result<std::string> CreateIssue(std::stop_token stop, const Config& cfg, std::string_view title,
                                  std::string_view body,
                                  const std::vector<std::string>&) const override {
    constexpr std::string_view kWhat = "gitlab issue create";
    auto resp = detail::Send(stop, "POST", ProjectRoot(cfg) + "/issues", Headers(cfg, true),
                             json::encode(IssueBody{std::string(body), std::string(title)}));
    if (!resp) return fail(wrap(kWhat, resp.error()));
    if (resp->status != 201) return fail(detail::StatusError(kWhat, resp->status));
    IssueAnswer a;
    if (auto st = json::decode(resp->body, a); !st) return fail(wrap(kWhat, st.error()));
    return a.web_url;
  }

  // The method creates the merge request, decodes its iid and web_url, then PUTs the merge at
  // /merge_requests/<iid>/merge. Failures at either step are wrapped under "gitlab merge", and a
  // failed merge leaves the created request open.
  Result<std::string> MergeBranch(std::stop_token stop, const Config& cfg, std::string_view base,
                                  std::string_view head, std::string_view title) const override {
    const std::string root = ProjectRoot(cfg);
    // The order is positional: head fills source_branch and base fills target_branch.
    auto made = detail::Send(
        stop, "POST", root + "/merge_requests", Headers(cfg, true),
        json::encode(MergeRequestBody{std::string(head), std::string(base), std::string(title)}));
    if (!made) return fail(wrap("gitlab merge", made.error()));
    if (made->status != 201) return fail(detail::StatusError("gitlab merge", made->status));
    MergeRequestAnswer mr;
    if (auto st = json::decode(made->body, mr); !st) return fail(wrap("gitlab merge", st.error()));

    auto merged =
        detail::Send(stop, "PUT", root + "/merge_requests/" + std::to_string(mr.iid) + "/merge",
                     Headers(cfg, false));
    if (!merged) return fail(wrap("gitlab merge", merged.error()));
    if (merged->status != 200) return fail(detail::StatusError("gitlab merge", merged->status));
    return mr.web_url;
  }

  Status SetIssueState(std::stop_token stop, const Config& cfg, std::string_view issue_url,
                       std::string_view state, std::string_view) const override {
    constexpr std::string_view kWhat = "gitlab set issue state";
    // No local check: an address ending in "/" names the empty iid and the forge answers it.
    std::string_view iid = issue_url.substr(issue_url.rfind('/') + 1);
    auto resp = detail::Send(stop, "PUT", ProjectRoot(cfg) + "/issues/" + url::path_segment(iid),
                             Headers(cfg, true),
                             json::encode(StateBody{state == "closed" ? "close" : "reopen"}));
    if (!resp) return fail(wrap(kWhat, resp.error()));
    if (resp->status != 200) return fail(detail::StatusError(kWhat, resp->status));
    return {};
  }

 private:
  static std::string ProjectRoot(const Config& cfg) {
    // The whole repo, slashes included, is escaped as one segment, so "group/sub/app" or a numeric
    // id each stays a single path part. This differs from RepoPath, which the other providers use.
    return detail::Root(cfg.server_url) + "/api/v4/projects/" + url::path_segment(cfg.repo);
  }
  static net::Headers Headers(const Config& cfg, bool with_body) {
    net::Headers h;
    // GitLab reads the token from the PRIVATE-TOKEN header rather than from Authorization.
    h.set("PRIVATE-TOKEN", cfg.token);
    if (with_body) h.set("Content-Type", "application/json");
    return h;
  }
};

}  // namespace

std::unique_ptr<Provider> make_gitlab() { return std::make_unique<GitLab>(); }

}  // namespace ludra::forge
