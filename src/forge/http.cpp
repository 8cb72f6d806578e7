/*
 * Implements the request plumbing the three forge providers share. Every request goes through Send
 * on one process-wide client, with a 15 second timeout and a 4 MiB cap on answers. The helpers
 * build the parts of an address (server root, escaped repo path, issue number) and the common
 * status error. OpenPull combines Send, StatusError and JSON decoding into the pull-request
 * creation that Forgejo and GitHub share. Beyond the static client, nothing here keeps state.
 */
#include "forge/http.h"

#include <chrono>

#include "base/fmt.h"
#include "base/url.h"

namespace ludra::forge::detail {

namespace {

const net::HttpClient& Client() {
  // Providers are stateless; the one client only keeps connections open between calls.
  static const net::HttpClient client(std::chrono::seconds(15));
  return client;
}

// The providers read one issue or pull request at a time; an answer past this is no such thing.
constexpr size_t kMaxAnswerBytes = 4 << 20;

}  // namespace

Result<net::ClientResponse> Send(std::stop_token stop, std::string_view method, std::string url,
                                 net::Headers headers, std::optional<std::string> body) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  // When no body is given the request goes out with none, as the GitHub and GitLab merge calls do.
  if (body) req.body = std::move(*body);
  req.stop = std::move(stop);
  req.max_answer_bytes = kMaxAnswerBytes;
  return Client().send(req);
}

std::string Root(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url);
}

std::string RepoPath(std::string_view repo) {
  size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return url::path_segment(repo);
  return url::path_segment(repo.substr(0, slash)) + "/" + url::path_segment(repo.substr(slash + 1));
}

Result<std::string> IssueNumber(std::string_view issue_url) {
  size_t slash = issue_url.rfind('/');
  // Both npos and a final "/" are rejected. An address ending in "issues/42" yields "42", escaped.
  if (slash == std::string_view::npos || slash + 1 == issue_url.size()) {
    return fail(Errc::bad_input, "bad issue url " + fmt::quote(issue_url));
  }
  return url::path_segment(issue_url.substr(slash + 1));
}

Error StatusError(std::string_view prefix, int status) {
  return Error::upstream(std::string(prefix) + ": status " + std::to_string(status));
}

namespace {
struct PullBody {
  std::string base, head, title;
  static constexpr auto json_fields() {
    return std::tuple{json::field("base", &PullBody::base), json::field("head", &PullBody::head),
                      json::field("title", &PullBody::title)};
  }
};
}  // namespace

Result<PullAnswer> OpenPull(std::stop_token stop, const std::string& repo_root,
                            net::Headers headers, std::string_view base, std::string_view head,
                            std::string_view title, std::string_view prefix) {
  auto made =
      Send(stop, "POST", repo_root + "/pulls", std::move(headers),
           json::encode(PullBody{std::string(base), std::string(head), std::string(title)}));
  // A send failure, a status other than 201 and a decode failure each come back under prefix, so
  // the caller's name starts every error.
  if (!made) return fail(wrap(std::string(prefix), made.error()));
  if (made->status != 201) return fail(StatusError(prefix, made->status));
  PullAnswer pull;
  if (auto st = json::decode(made->body, pull); !st)
    return fail(wrap(std::string(prefix), st.error()));
  return pull;
}

}  // namespace ludra::forge::detail
