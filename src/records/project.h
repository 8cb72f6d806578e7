// Per-project records: the project registry, the data-handling policy and the monthly budget.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace ludra::records {

struct Project {
  std::string name;
  int64_t created = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("name", &Project::name),
        json::field("created", &Project::created),
    };
  }
};

struct ProjectPolicy {
  std::string project;
  bool local_only = false;  // frontier-cost work is neither created nor dispatched

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &ProjectPolicy::project),
        json::field("localOnly", &ProjectPolicy::local_only),
    };
  }
};

struct Budget {
  std::string project;
  double monthly_limit = 0;  // per UTC calendar month; 0 or below is no limit
  int64_t alert_pct = 0;
  bool hard_stop = false;  // hold frontier work once the month's spend reaches the limit

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &Budget::project),
        json::field("monthlyLimit", &Budget::monthly_limit),
        json::field("alertPct", &Budget::alert_pct),
        json::field("hardStop", &Budget::hard_stop),
    };
  }
};

}  // namespace ludra::records
