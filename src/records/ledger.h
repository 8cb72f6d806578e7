// Cost records, the cost summary and measured model capability scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace ludra::records {

// The header under which a runner names a ledger entry it reports (the IETF Idempotency-Key: a
// structured-field string, quoted); the coordinator writes an entry once under one name.
inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";
// The longest name taken.
inline constexpr size_t kMaxIdempotencyKey = 128;

// One row of the cost ledger. The reporter computes both costs; the store keeps them as given.
struct LedgerEntry {
  int64_t id = 0;  // assigned by the database; ignored on append
  std::string task_id;
  std::string endpoint_id;
  std::string stage;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  double cost = 0;
  double frontier_equiv_cost = 0;
  int64_t ts = 0;  // 0 on append means now
  // The name its reporter gave this entry ("" for none): an entry is written once under a name,
  // however often it is sent. Kept by the store only, never shown.
  std::string report_key;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &LedgerEntry::id),
        json::field("taskId", &LedgerEntry::task_id),
        json::field("endpointId", &LedgerEntry::endpoint_id),
        json::field("stage", &LedgerEntry::stage),
        json::field("tokensIn", &LedgerEntry::tokens_in),
        json::field("tokensOut", &LedgerEntry::tokens_out),
        json::field("cost", &LedgerEntry::cost),
        json::field("frontierEquivCost", &LedgerEntry::frontier_equiv_cost),
        json::field("ts", &LedgerEntry::ts),
    };
  }
};

// Frontier money avoided and spent on one UTC day ("YYYY-MM-DD").
struct DayCost {
  std::string day;
  double avoided = 0;
  double spent = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("day", &DayCost::day),
        json::field("avoided", &DayCost::avoided),
        json::field("spent", &DayCost::spent),
    };
  }
};

struct CostSummary {
  double frontier_avoided = 0;  // frontier-equivalent cost of the free (cost 0) calls
  double frontier_spent = 0;    // cost of all calls
  json::List<DayCost> by_day;   // days ascending; absent (null) when the ledger has no rows

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("frontierAvoided", &CostSummary::frontier_avoided),
        json::field("frontierSpent", &CostSummary::frontier_spent),
        json::field("byDay", &CostSummary::by_day),
    };
  }
};

// The measured pass rate of a model, used to route the chat gateway.
struct ModelCapability {
  std::string model;
  double score = 0;
  int64_t updated = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("model", &ModelCapability::model),
        json::field("score", &ModelCapability::score),
        json::field("updated", &ModelCapability::updated),
    };
  }
};

}  // namespace ludra::records
