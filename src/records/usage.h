// Token counts reported by model servers, and the money computed from them. A count is input from
// outside (a server, or a runner relaying one): it is made sane here, once, by every path that
// records usage, before any money is computed from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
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

// A token count as a model server wrote it, for the usage fields of answers' records. Reading one
// never fails, so the answer around it is still read: a value that is not a whole number within
// 64 bits (1e300, 2^63, 12.7, "12", {}) leaves the count 0 and says why in unknown. An absent or
// null count is 0, and known.
struct UsageCount {
  int64_t value = 0;
  std::string unknown;  // the reader's complaint; empty when the count was read
};

// A call's usage as its answer reported it, made sane: the counts as SaneUsage makes them, and
// unknown set when a count did not decode or was beyond kMaxCallTokens. Unknown usage is 0 for
// both counts and is logged once, naming source and why.
struct CallUsage {
  TokenUsage counts;
  bool unknown = false;
};
CallUsage SaneCallUsage(const UsageCount& in, const UsageCount& out, std::string_view source);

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

namespace ludra::json {

template <>
struct Codec<records::UsageCount> {
  static void write(Writer& w, const records::UsageCount& c) { w.number(c.value); }
  static Status read(const Value& v, records::UsageCount& out, std::string_view where);
};

}  // namespace ludra::json
