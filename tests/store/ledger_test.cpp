#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/core_fixture.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;

// 2023-11-15 00:00:00 UTC.
constexpr int64_t kMidnight = 1700006400;

class LedgerTest : public CoreStoreTest {
 protected:
  void add(double cost, double equiv, int64_t ts) {
    LedgerEntry e;
    e.task_id = "t";
    e.endpoint_id = "ep";
    e.stage = "draft";
    e.tokens_in = 100;
    e.tokens_out = 50;
    e.cost = cost;
    e.frontier_equiv_cost = equiv;
    e.ts = ts;
    ASSERT_TRUE(s().AddLedger(e));
  }

  void addEndpoint(const std::string& id, double out_price, int tier, bool available) {
    Exec(
        "INSERT INTO endpoints (id, provider, address, model, cost_in_per_mtok, "
        "cost_out_per_mtok, capability_tier, context, machine, available) "
        "VALUES (?, 'ollama', 'http://h:11434', 'm', 1, ?, ?, 8192, 'box', ?)",
        {id, out_price, tier, available});
  }
};

TEST_F(LedgerTest, AppendKeepsAGivenTimeAndStampsZeroWithNow) {
  int64_t before = unixNow();
  add(0.1, 0.5, 0);
  int64_t after = unixNow();
  add(0.1, 0.5, 1000);                // past
  add(0.1, 0.5, after + 10 * 86400);  // future

  std::vector<int64_t> ts;
  std::vector<int64_t> ids;
  auto st =
      s().DbForTest().Query("SELECT id, ts FROM ledger ORDER BY id", {}, [&](Row& r) -> Status {
        ids.push_back(ColInt(r, 0));
        ts.push_back(ColInt(r, 1));
        return {};
      });
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_GE(ts[0], before);
  EXPECT_LE(ts[0], after);
  EXPECT_EQ(ts[1], 1000);
  EXPECT_EQ(ts[2], after + 10 * 86400);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
}

TEST_F(LedgerTest, EmptyLedgerSummaryHasNoDays) {
  auto sum = s().CostSince(0);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(sum->frontier_avoided, 0);
  EXPECT_EQ(sum->frontier_spent, 0);
  EXPECT_EQ(json::encode(*sum), R"({"frontierAvoided":0,"frontierSpent":0,"byDay":null})");
}

TEST_F(LedgerTest, FreeCallsCountAsAvoidedPaidOnesAsSpentSplitAtUtcMidnight) {
  add(0, 0.5, kMidnight - 1);    // 2023-11-14 23:59:59: avoided 0.5
  add(0.2, 0.5, kMidnight);      // 2023-11-15 00:00:00: spent 0.2
  add(0, 0.25, kMidnight + 60);  // 2023-11-15: avoided 0.25
  add(7, 9, kMidnight - 86400);  // 2023-11-14 00:00:00: before the cut-off below

  auto sum = s().CostSince(kMidnight - 3600);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_DOUBLE_EQ(sum->frontier_avoided, 0.75);
  EXPECT_DOUBLE_EQ(sum->frontier_spent, 0.2);
  EXPECT_EQ(json::encode(*sum), R"({"frontierAvoided":0.75,"frontierSpent":0.2,"byDay":[)"
                                R"({"day":"2023-11-14","avoided":0.5,"spent":0},)"
                                R"({"day":"2023-11-15","avoided":0.25,"spent":0.2}]})");

  auto all = s().CostSince(0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_DOUBLE_EQ(all->frontier_spent, 7.2);
  ASSERT_EQ(all->by_day.size(), 2u);
  EXPECT_EQ(all->by_day[0].day, "2023-11-14");
  EXPECT_DOUBLE_EQ(all->by_day[0].spent, 7);
  EXPECT_DOUBLE_EQ(all->by_day[0].avoided, 0.5);
}

TEST_F(LedgerTest, CapabilityScoresUpsertAndListByScore) {
  EXPECT_EQ(s().ModelCapabilityScore("never"), 0);
  ASSERT_TRUE(s().SetModelCapability("m", 0.4));
  ASSERT_TRUE(s().SetModelCapability("m", 0.9));
  ASSERT_TRUE(s().SetModelCapability("low", 0.1));
  ASSERT_TRUE(s().SetModelCapability("mid", 0.5));
  EXPECT_DOUBLE_EQ(s().ModelCapabilityScore("m"), 0.9);

  auto list = s().ListModelCapability();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].model, "m");
  EXPECT_DOUBLE_EQ((*list)[0].score, 0.9);
  EXPECT_GT((*list)[0].updated, 0);
  EXPECT_EQ((*list)[1].model, "mid");
  EXPECT_EQ((*list)[2].model, "low");

  auto empty = s().SetModelCapability("", 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "model is required");
}

TEST_F(LedgerTest, PickEndpointTakesTheCheapestQualifyingLowerIdOnTies) {
  addEndpoint("a-off", 0.1, 5, false);  // cheapest, unavailable
  addEndpoint("b-low", 0.2, 1, true);   // below the tier
  addEndpoint("d-tie", 2, 3, true);
  addEndpoint("c-tie", 2, 4, true);
  addEndpoint("e-dear", 9, 5, true);

  auto ep = s().PickEndpoint(3);
  ASSERT_TRUE(ep) << ep.error();
  EXPECT_EQ(ep->id, "c-tie");
  EXPECT_EQ(ep->capability_tier, 4);
  EXPECT_EQ(ep->context, 8192);
  EXPECT_TRUE(ep->available);

  auto top = s().PickEndpoint(5);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->id, "e-dear");

  auto none = s().PickEndpoint(6);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_not_found());
  EXPECT_EQ(none.error().message, "pick endpoint (minTier 6): not found");
}

}  // namespace
}  // namespace ludra::store
