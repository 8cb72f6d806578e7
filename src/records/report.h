// Bug reports and feature requests, with the address of the forge issue they are mirrored to.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace ludra::records {

struct Report {
  std::string id;
  std::string kind;  // "bug" or "feature"
  std::string title;
  std::string body;
  std::string status;  // "open", "triaged", "done" or "wontfix"
  std::string reporter;
  std::string project;
  int64_t created = 0;
  int64_t updated = 0;  // the last status change; equal to created until then
  std::string gh_url;   // the mirrored forge issue; "" when none

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Report::id),           json::field("kind", &Report::kind),
        json::field("title", &Report::title),     json::field("body", &Report::body),
        json::field("status", &Report::status),   json::field("reporter", &Report::reporter),
        json::field("project", &Report::project), json::field("created", &Report::created),
        json::field("updated", &Report::updated), json::field("ghUrl", &Report::gh_url),
    };
  }
};

}  // namespace ludra::records
