// Code forges (Forgejo/Gitea, GitHub, GitLab): one stateless provider per forge kind, picked by
// the provider word of a project's forge setting, and the three operations the coordinator needs.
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

namespace ludra::forge {

// The forge setting of one project, handed to every operation with its token in plain text.
struct Config {
  std::string project;     // not read by any provider
  std::string provider;    // a provider word, resolved through normalize
  std::string server_url;  // the forge's web root; for "github" empty selects the public service
  std::string repo;        // "owner/name" (GitLab: the project path or numeric id)
  std::string token;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &Config::project),      json::field("provider", &Config::provider),
        json::field("serverUrl", &Config::server_url), json::field("repo", &Config::repo),
        json::field("token", &Config::token),
    };
  }
};

// One forge kind. Providers hold no state, so one instance serves every thread.
class Provider {
 public:
  virtual ~Provider() = default;

  // Opens an issue in the configured repository; answers its web address.
  [[nodiscard]] virtual Result<std::string> CreateIssue(
      std::stop_token stop, const Config& cfg, std::string_view title, std::string_view body,
      const std::vector<std::string>& labels) const = 0;
  // Opens a pull or merge request from head into base and merges it at once; answers the
  // request's web address.
  [[nodiscard]] virtual Result<std::string> MergeBranch(std::stop_token stop, const Config& cfg,
                                                        std::string_view base,
                                                        std::string_view head,
                                                        std::string_view title) const = 0;
  // Sets the state ("open" or "closed") of the issue whose address ends in its number.
  [[nodiscard]] virtual Status SetIssueState(std::stop_token stop, const Config& cfg,
                                             std::string_view issue_url, std::string_view state,
                                             std::string_view reason) const = 0;
};

// One factory per forge kind, each in its own file.
std::unique_ptr<Provider> make_forgejo();
std::unique_ptr<Provider> make_github();
std::unique_ptr<Provider> make_gitlab();

// The registry: one constant table, names in ascending order.
struct Registration {
  std::string_view name;
  std::unique_ptr<Provider> (*make)();
};
std::span<const Registration> Registry();

// Trims white space and lower-cases; the empty word and "gitea" become "forgejo".
std::string normalize(std::string_view name);

// The provider registered under the normalised name. An unknown word is bad_input
// "unsupported forge provider %q (supported: forgejo, github, gitlab)", quoting name as given.
[[nodiscard]] Result<const Provider*> Get(std::string_view name);

// The registered names, sorted.
std::vector<std::string> Supported();

// Each resolves Get(cfg.provider), answering its error unchanged, and calls the provider's
// operation of the same name. An answered address that is not http or https with a host (a
// "javascript:" one) is answered as "": the operation stands, its address is not kept.
[[nodiscard]] Result<std::string> CreateIssue(std::stop_token stop, const Config& cfg,
                                              std::string_view title, std::string_view body,
                                              const std::vector<std::string>& labels);
[[nodiscard]] Result<std::string> MergeBranch(std::stop_token stop, const Config& cfg,
                                              std::string_view base, std::string_view head,
                                              std::string_view title);
[[nodiscard]] Status SetIssueState(std::stop_token stop, const Config& cfg,
                                   std::string_view issue_url, std::string_view state,
                                   std::string_view reason);

}  // namespace ludra::forge
