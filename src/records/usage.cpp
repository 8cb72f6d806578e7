/*
 * Checks the token counts and costs of model calls before they are recorded, logging each
 * rejection with its source. Negative numbers become 0 quietly, while a count above its bound
 * voids both counts of the call. A NaN, infinite or too-large cost becomes 0. SaneCallUsage is the
 * core, SaneUsage wraps plain counts, UsageCost prices counts per million tokens, and
 * SaneLedgerEntry applies the same rules in place to a ledger row.
 */
#include "records/usage.h"

#include <cmath>
#include <string>

#include "base/log.h"

namespace ludra::records {

namespace {

// One count made sane; refused says it was beyond the bound.
int64_t SaneCount(int64_t n, int64_t bound, std::string_view what, std::string_view source,
                  bool& refused) {
  // Negative counts become 0 without setting refused or logging.
  if (n < 0) return 0;
  if (n <= bound) return n;
  // refused is only ever set, never cleared, so one flag passed through both counts tells whether
  // either failed.
  refused = true;
  log::line(std::string(source) + ": " + std::string(what) + " count " + std::to_string(n) +
            " is beyond " + std::to_string(bound) + " tokens; recorded as unknown usage (0)");
  return 0;
}

double SaneCost(double cost, std::string_view what, std::string_view source) {
  if (cost == 0) return 0;  // also -0
  if (std::isfinite(cost) && cost > 0 && cost <= kMaxCallCost) return cost;
  // A finite negative cost becomes 0 without a log line; only NaN, infinities and costs above
  // kMaxCallCost are logged.
  if (std::isfinite(cost) && cost < 0) return 0;
  log::line(std::string(source) + ": " + std::string(what) + " " +
            (std::isfinite(cost) ? std::to_string(cost) : std::string("not a number")) +
            " is not a cost a call can have; recorded as 0");
  return 0;
}

// A non-positive or non-finite price makes its term add 0.
double SanePrice(double price) { return std::isfinite(price) && price > 0 ? price : 0; }

}  // namespace

TokenUsage SaneUsage(TokenUsage reported, std::string_view source) {
  return SaneCallUsage({reported.in, {}}, {reported.out, {}}, source).counts;
}

CallUsage SaneCallUsage(const UsageCount& in, const UsageCount& out, std::string_view source) {
  // One count that is no count makes the other one no more believable.
  for (const UsageCount* c : {&in, &out}) {
    // The first count carrying a message wins, and the result is zero counts marked unknown.
    if (c->unknown.empty()) continue;
    log::line(std::string(source) + ": " + c->unknown + "; recorded as unknown usage (0)");
    return CallUsage{{}, true};
  }
  bool refused = false;
  // Both counts are checked even after the first is refused, so each over-bound count gets its own
  // log line.
  TokenUsage sane{SaneCount(in.value, kMaxCallTokens, "prompt token", source, refused),
                  SaneCount(out.value, kMaxCallTokens, "completion token", source, refused)};
  if (refused) return CallUsage{{}, true};
  return CallUsage{sane, false};
}

double UsageCost(TokenUsage usage, double in_per_mtok, double out_per_mtok,
                 std::string_view source) {
  // In double nothing wraps around: sane counts and finite prices give a finite product unless a
  // price is near the largest double, which SaneCost refuses like any impossible cost.
  double cost = SanePrice(in_per_mtok) * (static_cast<double>(usage.in) / 1e6) +
                SanePrice(out_per_mtok) * (static_cast<double>(usage.out) / 1e6);
  return SaneCost(cost, "cost", source);
}

void SaneLedgerEntry(LedgerEntry& entry, std::string_view source) {
  bool refused = false;
  entry.tokens_in = SaneCount(entry.tokens_in, kMaxLedgerTokens, "prompt token", source, refused);
  entry.tokens_out =
      SaneCount(entry.tokens_out, kMaxLedgerTokens, "completion token", source, refused);
  // An over-bound count zeroes all four numbers, costs included.
  if (refused) {
    entry.tokens_in = 0;
    entry.tokens_out = 0;
    entry.cost = 0;
    entry.frontier_equiv_cost = 0;
    return;
  }
  entry.cost = SaneCost(entry.cost, "cost", source);
  entry.frontier_equiv_cost = SaneCost(entry.frontier_equiv_cost, "frontier cost", source);
}

}  // namespace ludra::records

namespace ludra::json {

Status Codec<records::UsageCount>::read(const Value& v, records::UsageCount& out,
                                        std::string_view where) {
  if (v.is_null()) return {};
  int64_t n = 0;
  if (auto st = read_value(v, n, where); !st) {
    // A value that is not an integer still parses; its message travels in unknown for
    // SaneCallUsage to log.
    out = records::UsageCount{0, st.error().message};
    return {};
  }
  out = records::UsageCount{n, {}};
  return {};
}

}  // namespace ludra::json
