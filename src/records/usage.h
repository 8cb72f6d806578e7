// Token counts reported by model servers, and the money computed from them. A count is input from
// outside (a server, or a runner relaying one): it is made sane here, once, by every path that
// records usage, before any money is computed from it.
#pragma once

#include <cstdint>
#include <string_view>

#include "records/ledger.h"

namespace ludra::records {

// No model call carries more tokens than this; a count beyond it is not usage but a fault.
inline constexpr int64_t kMaxCallTokens = 100'000'000;
// A ledger entry may sum the calls of one step of a task (an agent's turns): a thousand calls at
// the bound above.
inline constexpr int64_t kMaxLedgerTokens = 1000 * kMaxCallTokens;
// No call costs more than this (dollars); a cost beyond it, or not a number, is not a cost.
inline constexpr double kMaxCallCost = 1e9;

struct TokenUsage {
  int64_t in = 0;
  int64_t out = 0;
};

// The counts made sane: a negative count is 0; a count beyond kMaxCallTokens makes the call's
// usage unknown, recorded as 0 (both counts), with a log line naming source and the count.
TokenUsage SaneUsage(TokenUsage reported, std::string_view source);

// The money of usage (sane counts) at prices per million tokens. A price below 0 or not finite
// counts as 0, and the result is a finite number from 0 to kMaxCallCost (beyond it: unknown, 0,
// logged).
double UsageCost(TokenUsage usage, double in_per_mtok, double out_per_mtok,
                 std::string_view source);

// A ledger entry as reported, made sane before it is stored: its counts as SaneUsage does, bounded
// by kMaxLedgerTokens, and its two
// costs each from 0 to kMaxCallCost (a negative one is 0; one not finite or too large is 0,
// logged). When a count was refused as unknown, the costs computed from it mean nothing and are 0
// too.
void SaneLedgerEntry(LedgerEntry& entry, std::string_view source);

}  // namespace ludra::records
