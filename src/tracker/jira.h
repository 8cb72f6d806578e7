// A small client of the Jira Cloud REST API (version 3): search by JQL, comment, list and apply
// workflow transitions. Every client has its own HTTP client with a 30 s time-out.
#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace ludra::tracker::jira {

struct Issue {
  std::string key;
  std::string summary;
  std::string status;
};

class Client {
 public:
  // base is the site's root; the API paths are appended after its trailing "/" are removed.
  Client(std::string base, std::string email, std::string token);

  [[nodiscard]] Result<std::vector<Issue>> Search(std::stop_token stop, std::string_view jql) const;
  // The whole text, line feeds included, is one text node of a one-paragraph document.
  [[nodiscard]] Status AddComment(std::stop_token stop, std::string_view key,
                                  std::string_view text) const;
  // Transition ids by ASCII-lower-cased name; a later duplicate name wins.
  [[nodiscard]] Result<std::map<std::string, std::string>> Transitions(std::stop_token stop,
                                                                       std::string_view key) const;
  [[nodiscard]] Status Transition(std::stop_token stop, std::string_view key,
                                  std::string_view id) const;
  // Applies the transition whose name equals name ignoring ASCII case; none fails with
  // "jira: no transition %q available on KEY" and posts nothing.
  [[nodiscard]] Status TransitionByName(std::stop_token stop, std::string_view key,
                                        std::string_view name) const;

 private:
  // One call; a status outside 2xx fails with "jira METHOD PATH: status N: SNIPPET", naming only
  // the path, so neither the site nor the credentials show.
  [[nodiscard]] Result<std::string> Do(std::stop_token stop, std::string_view method,
                                       const std::string& path, const std::string* body) const;

  std::string base_;
  std::string auth_;
  net::HttpClient http_;
};

}  // namespace ludra::tracker::jira
