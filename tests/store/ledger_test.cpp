/*
 * Exercises the store's cost ledger, model capability scores and endpoint table. A fixture builds
 * ledger entries with fixed token counts and inserts endpoint rows through raw SQL. The tests
 * cover how appends are timestamped and ordered, deduplication by report key under concurrent
 * calls, and the split of costs into avoided and spent totals per UTC day. They also cover score
 * upserts and ordering, cached reads that must track writes made by the store or directly on the
 * tables, and endpoint selection by tier and price.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/core_fixture.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;

// 2023-11-15 00:00:00 UTC.
constexpr int64_t kMidnight = 1700006400;

class LedgerTest : public CoreStoreTest {
 protected:
  // Entries differ only in cost, frontier-equivalent cost, timestamp and report key, and an empty
  // key means no key.
  static LedgerEntry Entry(double cost, double equiv, int64_t ts, std::string report_key = "") {
    LedgerEntry e;
    e.task_id = "t";
    e.endpoint_id = "ep";
    e.stage = "draft";
    e.tokens_in = 100;
    e.tokens_out = 50;
    e.cost = cost;
    e.frontier_equiv_cost = equiv;
    e.ts = ts;
    e.report_key = std::move(report_key);
    return e;
  }
  void add(double cost, double equiv, int64_t ts) {
    ASSERT_TRUE(s().AddLedger(Entry(cost, equiv, ts)));
  }

  // Writes the row directly and skips the store's write path, so any cache the store keeps is not
  // told about it.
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
  // A timestamp of zero is replaced by the current time, so it must fall between the two readings
  // taken around the call; nonzero past and future times are kept as given.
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
  // Ids follow append order, not timestamps, since the past entry comes after the stamped one.
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
}

// An entry sent again under its report key is written once, even when both copies reach one
// commit; equal entries without a key, or under keys of their own, are separate calls and each
// is written.
TEST_F(LedgerTest, AnEntryIsWrittenOnceUnderItsReportKey) {
  auto entry = [](std::string key) { return Entry(1, 0, 0, std::move(key)); };
  auto rows = [&] { return QueryInt("SELECT COUNT(*) FROM ledger"); };
  ASSERT_TRUE(s().AddLedger(entry("k1")));
  // The repeated key adds no row, yet the call still succeeds. Keyless entries are never merged,
  // so the count becomes 1 + 1 + 2 = 4.
  ASSERT_TRUE(s().AddLedger(entry("k1")));
  EXPECT_EQ(rows(), 1);
  ASSERT_TRUE(s().AddLedger(entry("k2")));
  ASSERT_TRUE(s().AddLedger(entry("")));
  ASSERT_TRUE(s().AddLedger(entry("")));
  EXPECT_EQ(rows(), 4);

  std::vector<std::thread> twins;
  // Eight threads append the same keyed entry at once, and only one row may result.
  for (int i = 0; i < 8; ++i) {
    twins.emplace_back([&] { EXPECT_TRUE(s().AddLedger(entry("k3"))); });
  }
  for (std::thread& t : twins) t.join();
  EXPECT_EQ(rows(), 5);
  auto sum = s().CostSince(0);
  ASSERT_TRUE(sum) << sum.error();
  // Every entry costs 1, so five rows give five spent, which shows the concurrent copies were not
  // summed.
  EXPECT_EQ(sum->frontier_spent, 5);
}

TEST_F(LedgerTest, EmptyLedgerSummaryHasNoDays) {
  auto sum = s().CostSince(0);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(sum->frontier_avoided, 0);
  EXPECT_EQ(sum->frontier_spent, 0);
  EXPECT_EQ(json::encode(*sum), R"({"frontierAvoided":0,"frontierSpent":0,"byDay":null})");
}

TEST_F(LedgerTest, FreeCallsCountAsAvoidedPaidOnesAsSpentSplitAtUtcMidnight) {
  // A zero-cost entry adds its frontier-equivalent cost to avoided; a paid one adds its actual
  // cost to spent. The cut-off an hour before midnight admits the entry one second before midnight
  // but not the one a day earlier.
  add(0, 0.5, kMidnight - 1);    // 2023-11-14 23:59:59: avoided 0.5
  add(0.2, 0.5, kMidnight);      // 2023-11-15 00:00:00: spent 0.2
  add(0, 0.25, kMidnight + 60);  // 2023-11-15: avoided 0.25
  add(7, 9, kMidnight - 86400);  // 2023-11-14 00:00:00: before the cut-off below

  auto sum = s().CostSince(kMidnight - 3600);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_DOUBLE_EQ(sum->frontier_avoided, 0.75);
  EXPECT_DOUBLE_EQ(sum->frontier_spent, 0.2);
  // Days are bucketed by UTC date in ascending order, and a day with no paid entries shows spent
  // 0.
  EXPECT_EQ(json::encode(*sum), R"({"frontierAvoided":0.75,"frontierSpent":0.2,"byDay":[)"
                                R"({"day":"2023-11-14","avoided":0.5,"spent":0},)"
                                R"({"day":"2023-11-15","avoided":0.25,"spent":0.2}]})");

  auto all = s().CostSince(0);
  ASSERT_TRUE(all) << all.error();
  // From time zero the earlier paid entry joins the first day, so spent is 7 + 0.2 = 7.2. Its
  // frontier-equivalent 9 is not added to avoided.
  EXPECT_DOUBLE_EQ(all->frontier_spent, 7.2);
  ASSERT_EQ(all->by_day.size(), 2u);
  EXPECT_EQ(all->by_day[0].day, "2023-11-14");
  EXPECT_DOUBLE_EQ(all->by_day[0].spent, 7);
  EXPECT_DOUBLE_EQ(all->by_day[0].avoided, 0.5);
}

TEST_F(LedgerTest, CapabilityScoresUpsertAndListByScore) {
  EXPECT_EQ(s().ModelCapabilityScore("never"), 0);
  ASSERT_TRUE(s().SetModelCapability("m", 0.4));
  // A second write for "m" replaces its score instead of adding a row, so three models are listed,
  // highest score first.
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

// The endpoint list and the scores are answered from memory between writes; after each kind of
// write, by the store or by hand, they must equal what the table holds.
TEST_F(LedgerTest, EndpointAndScoreReadsShowEveryWrite) {
  auto tableEndpoints = [&] {
    std::string out;
    auto st = s().DbForTest().Query(
        "SELECT id, address, cost_out_per_mtok, available FROM endpoints ORDER BY id", {},
        [&](Row& r) -> Status {
          out += ColText(r, 0) + " " + ColText(r, 1) + " " + std::to_string(ColReal(r, 2)) + " " +
                 std::to_string(ColInt(r, 3)) + ";";
          return {};
        });
    EXPECT_TRUE(st) << st.error();
    return out;
  };
  auto listed = [&] {
    auto list = s().ListEndpoints();
    EXPECT_TRUE(list) << list.error();
    std::string out;
    for (const Endpoint& e : list.value_or(json::List<Endpoint>())) {
      out += e.id + " " + e.address + " " + std::to_string(e.cost_out_per_mtok) + " " +
             std::to_string(e.available ? 1 : 0) + ";";
    }
    return out;
  };
  // Gives zero when the model has no row, the same answer the store must give for an unscored
  // model.
  auto tableScore = [&](const std::string& model) {
    double score = 0;
    (void)s().DbForTest().QueryOne("SELECT score FROM model_capability WHERE model = ?", {model},
                                   [&](Row& r) -> Status {
                                     score = ColReal(r, 0);
                                     return {};
                                   });
    return score;
  };

  const Endpoint gpu{"", "ollama", "http://gpu:11434", "qwen", 0, 1, 2, 8192, "gpu", true};
  std::string id;
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"endpoint added",
       [&] {
         auto added = s().AddEndpoint(gpu);
         ASSERT_TRUE(added) << added.error();
         // Later cases act on this id, so the cases must run in order.
         id = *added;
       }},
      {"endpoint repriced",
       [&] {
         Endpoint e = gpu;
         e.cost_out_per_mtok = 9;
         ASSERT_TRUE(s().AddEndpoint(e));
       }},
      {"endpoint unavailable", [&] { ASSERT_TRUE(s().SetEndpointAvailable(id, false)); }},
      {"endpoint moved by hand",
       [&] { Exec("UPDATE endpoints SET address = 'http://cpu:11434' WHERE id = ?", {id}); }},
      {"second endpoint by hand", [&] { addEndpoint("zz", 3, 1, true); }},
      {"endpoint deleted", [&] { ASSERT_TRUE(s().DeleteEndpoint(id)); }},
      {"model scored", [&] { ASSERT_TRUE(s().SetModelCapability("qwen", 0.7)); }},
      {"score changed", [&] { ASSERT_TRUE(s().SetModelCapability("qwen", 0.2)); }},
      {"other model scored", [&] { ASSERT_TRUE(s().SetModelCapability("m", 0.9)); }},
      {"score deleted by hand", [&] { Exec("DELETE FROM model_capability WHERE model = 'qwen'"); }},
  };
  // Some writes go through Exec and bypass the store, so its cached answers must also notice
  // changes made outside it.
  for (const Case& c : cases) {
    // Read twice first, so that the second answer comes from memory.
    (void)listed();
    EXPECT_EQ(listed(), tableEndpoints()) << "before " << c.name;
    // Priming both scores before the write means a stale cached value shows up as a mismatch
    // afterwards.
    for (const char* model : {"qwen", "m"}) (void)s().ModelCapabilityScore(model);
    c.write();
    EXPECT_EQ(listed(), tableEndpoints()) << c.name;
    for (const char* model : {"qwen", "m", "unscored"}) {
      EXPECT_EQ(s().ModelCapabilityScore(model), tableScore(model)) << c.name << " " << model;
    }
  }
}

TEST_F(LedgerTest, PickEndpointTakesTheCheapestQualifyingLowerIdOnTies) {
  addEndpoint("a-off", 0.1, 5, false);  // cheapest, unavailable
  addEndpoint("b-low", 0.2, 1, true);   // below the tier
  addEndpoint("d-tie", 2, 3, true);
  addEndpoint("c-tie", 2, 4, true);
  addEndpoint("e-dear", 9, 5, true);

  // Expected pick: a-off is unavailable and b-low is below tier 3. d-tie and c-tie share the
  // lowest price of 2, and the lower id, c-tie, wins.
  auto ep = s().PickEndpoint(3);
  ASSERT_TRUE(ep) << ep.error();
  EXPECT_EQ(ep->id, "c-tie");
  EXPECT_EQ(ep->capability_tier, 4);
  EXPECT_EQ(ep->context, 8192);
  EXPECT_TRUE(ep->available);

  auto top = s().PickEndpoint(5);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->id, "e-dear");

  // No endpoint reaches tier 6, so the result is a not-found error whose message carries the
  // requested tier.
  auto none = s().PickEndpoint(6);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_not_found());
  EXPECT_EQ(none.error().message, "pick endpoint (minTier 6): not found");
}

}  // namespace
}  // namespace ludra::store
