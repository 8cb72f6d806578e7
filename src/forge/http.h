// What the three providers share: one HTTP client, the request plumbing and the parts of an address
// they build. Internal to the forge area.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "net/headers.h"
#include "net/http_client.h"

namespace ludra::forge::detail {

// Sends one request on the providers' shared client (15 s per call, pooled connections); body,
// when given, is sent as it stands. Fails when no answer came or the answer passes 4 MiB, with the
// client's text, which names the address without user information or query and never a header.
[[nodiscard]] Result<net::ClientResponse> Send(std::stop_token stop, std::string_view method,
                                               std::string url, net::Headers headers,
                                               std::optional<std::string> body = std::nullopt);

// server_url without its trailing "/"s.
std::string Root(std::string_view server_url);

// "owner/name" as two escaped path segments: the owner is the text before the first "/", the name
// the rest (escaped whole, so a further "/" stays inside it); a repo without "/" is one segment.
std::string RepoPath(std::string_view repo);

// The issue number of an issue address, escaped as a path segment: the text after its last "/".
// An address without "/" or ending in one fails with "bad issue url %q".
[[nodiscard]] Result<std::string> IssueNumber(std::string_view issue_url);

// "<prefix>: status N", an upstream error.
Error StatusError(std::string_view prefix, int status);

// The answer fields Forgejo and GitHub share (Gitea's API follows GitHub's).
struct IssueAnswer {
  std::string html_url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("html_url", &IssueAnswer::html_url)};
  }
};
struct PullAnswer {
  int64_t number = 0;
  std::string html_url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("number", &PullAnswer::number),
                      json::field("html_url", &PullAnswer::html_url)};
  }
};

// Opens a pull request from head into base at repo_root + "/pulls" (Forgejo and GitHub alike);
// anything but 201 and an answer that does not decode fail under prefix.
[[nodiscard]] Result<PullAnswer> OpenPull(std::stop_token stop, const std::string& repo_root,
                                          net::Headers headers, std::string_view base,
                                          std::string_view head, std::string_view title,
                                          std::string_view prefix);

}  // namespace ludra::forge::detail
