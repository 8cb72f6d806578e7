// Usage counts from model servers made sane before money is computed from them.
#include "records/usage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/log_lines.h"

namespace ludra::records {
namespace {

struct UsageCase {
  std::string name;
  int64_t in;
  int64_t out;
  int64_t want_in;
  int64_t want_out;
  bool logged;
};

TEST(SaneUsage, NegativeIsZeroAndBeyondTheBoundIsUnknown) {
  const UsageCase cases[] = {
      {"plain", 1000, 500, 1000, 500, false},
      {"zero", 0, 0, 0, 0, false},
      {"negative prompt", -5000000000000, 7, 0, 7, false},
      {"negative both", -1, std::numeric_limits<int64_t>::min(), 0, 0, false},
      {"at the bound", kMaxCallTokens, kMaxCallTokens, kMaxCallTokens, kMaxCallTokens, false},
      {"just beyond", kMaxCallTokens + 1, 10, 0, 0, true},
      {"9e18 completion", 10, 9000000000000000000, 0, 0, true},
      {"largest", std::numeric_limits<int64_t>::max(), 0, 0, 0, true},
  };
  for (const UsageCase& c : cases) {
    ludra::testing::LogLines logs;
    TokenUsage got = SaneUsage({c.in, c.out}, "test server");
    EXPECT_EQ(got.in, c.want_in) << c.name;
    EXPECT_EQ(got.out, c.want_out) << c.name;
    EXPECT_EQ(!logs.lines().empty(), c.logged) << c.name;
    if (c.logged && !logs.lines().empty()) {
      EXPECT_NE(logs.lines()[0].find("test server: "), std::string::npos) << logs.lines()[0];
      EXPECT_NE(logs.lines()[0].find("unknown usage"), std::string::npos) << logs.lines()[0];
    }
  }
}

TEST(UsageCost, IsFiniteAndNeverNegative) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    TokenUsage usage;
    double in_price;
    double out_price;
    double want;
  } cases[] = {
      {"prices", {1000000, 500000}, 2, 8, 6},
      {"free", {1000000, 1000000}, 0, 0, 0},
      {"negative price", {1000000, 1000000}, -3, 1, 1},
      {"infinite price", {1000000, 1000000}, inf, 1, 1},
      {"not a number", {1000000, 1000000}, nan, nan, 0},
      {"largest price", {kMaxCallTokens, 0}, std::numeric_limits<double>::max(), 0, 0},
      {"beyond the cost bound", {kMaxCallTokens, 0}, 1e8, 0, 0},
      {"at the bound of counts", {kMaxCallTokens, kMaxCallTokens}, 3, 15, 1800},
  };
  for (const Case& c : cases) {
    double got = UsageCost(c.usage, c.in_price, c.out_price, "test");
    EXPECT_TRUE(std::isfinite(got)) << c.name;
    EXPECT_DOUBLE_EQ(got, c.want) << c.name;
  }
}

LedgerEntry Entry(int64_t in, int64_t out, double cost, double frontier) {
  LedgerEntry e;
  e.tokens_in = in;
  e.tokens_out = out;
  e.cost = cost;
  e.frontier_equiv_cost = frontier;
  return e;
}

TEST(SaneLedgerEntry, ReportedEntriesAreBoundedAndCostsOfUnknownUsageDropped) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    LedgerEntry in;
    LedgerEntry want;
  } cases[] = {
      {"sane", Entry(10, 5, 0.5, 1), Entry(10, 5, 0.5, 1)},
      {"negative counts and costs", Entry(-5000000000000, -1, -5e9, -2), Entry(0, 0, 0, 0)},
      // A step of a task sums its turns: beyond one call's bound, within a thousand calls'.
      {"an agent's many turns", Entry(5 * kMaxCallTokens, 0, 7.5, 0),
       Entry(5 * kMaxCallTokens, 0, 7.5, 0)},
      {"9e18 prompt", Entry(9000000000000000000, 3, 1.35e14, 0), Entry(0, 0, 0, 0)},
      {"impossible costs", Entry(1, 0, 1e300, inf), Entry(1, 0, 0, 0)},
  };
  for (Case& c : cases) {
    SaneLedgerEntry(c.in, "test");
    EXPECT_EQ(c.in.tokens_in, c.want.tokens_in) << c.name;
    EXPECT_EQ(c.in.tokens_out, c.want.tokens_out) << c.name;
    EXPECT_DOUBLE_EQ(c.in.cost, c.want.cost) << c.name;
    EXPECT_DOUBLE_EQ(c.in.frontier_equiv_cost, c.want.frontier_equiv_cost) << c.name;
  }
}

// A usage record with the counts a model server wrote.
struct Counts {
  UsageCount prompt_tokens;
  UsageCount completion_tokens;

  static constexpr auto json_fields() {
    return std::tuple{json::field("prompt_tokens", &Counts::prompt_tokens),
                      json::field("completion_tokens", &Counts::completion_tokens)};
  }
};

// Counts that do not decode leave the record readable: the usage is unknown (0 for both, one log
// line naming the source), never an error that would throw the answer around it away.
TEST(UsageCount, ACountThatDoesNotDecodeIsUnknownUsage) {
  struct Case {
    std::string name;
    std::string usage;
    int64_t want_in;
    int64_t want_out;
    bool unknown;
  } cases[] = {
      {"plain", R"({"prompt_tokens":12,"completion_tokens":7})", 12, 7, false},
      {"absent and null", R"({"completion_tokens":null})", 0, 0, false},
      {"negative", R"({"prompt_tokens":-3,"completion_tokens":7})", 0, 7, false},
      {"1e300", R"({"prompt_tokens":1e300,"completion_tokens":7})", 0, 0, true},
      {"2^63", R"({"prompt_tokens":1,"completion_tokens":9223372036854775808})", 0, 0, true},
      {"a fraction", R"({"prompt_tokens":12.7,"completion_tokens":7})", 0, 0, true},
      {"a whole number written as a fraction", R"({"prompt_tokens":12.0})", 0, 0, true},
      {"a string", R"({"prompt_tokens":"12","completion_tokens":7})", 0, 0, true},
      {"an object", R"({"prompt_tokens":{},"completion_tokens":7})", 0, 0, true},
      {"beyond the bound", R"({"prompt_tokens":100000001,"completion_tokens":7})", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts;
    ASSERT_TRUE(json::decode(c.usage, counts));
    ludra::testing::LogLines logs;
    CallUsage got = SaneCallUsage(counts.prompt_tokens, counts.completion_tokens, "test server");
    EXPECT_EQ(got.counts.in, c.want_in);
    EXPECT_EQ(got.counts.out, c.want_out);
    EXPECT_EQ(got.unknown, c.unknown);
    ASSERT_EQ(logs.lines().size(), c.unknown ? 1u : 0u);
    if (c.unknown) {
      EXPECT_NE(logs.lines()[0].find("test server: "), std::string::npos) << logs.lines()[0];
      EXPECT_NE(logs.lines()[0].find("unknown usage (0)"), std::string::npos) << logs.lines()[0];
    }
  }
}

}  // namespace
}  // namespace ludra::records
