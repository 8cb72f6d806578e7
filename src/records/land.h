// A project's landing gate and the answer to "may this principal land now".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "records/codecs.h"

namespace ludra::records {

struct LandPolicy {
  std::string project;
  int64_t min_approvers = 0;  // distinct approvals required; at least 1 as stored
  StrList allowed_landers;    // principal names or role words; empty allows any

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &LandPolicy::project),
        json::field("minApprovers", &LandPolicy::min_approvers),
        json::field("allowedLanders", &LandPolicy::allowed_landers),
    };
  }
};

// The answer of LandAllowed: a refusal carries its reason; an allowed land has none.
struct LandDecision {
  bool allowed = false;
  std::string reason;
};

}  // namespace ludra::records
