// Budgets: stored values, the month-to-date spend and when a budget blocks frontier work.
#include <ctime>

#include "core_fixture.h"

namespace ludra::store::testing {
namespace {

class BudgetsTest : public CoreStoreTest {
 protected:
  // 00:00:00 UTC on the first day of the current month.
  static int64_t MonthStart() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return static_cast<int64_t>(timegm(&tm));
  }

  std::string TaskIn(const std::string& project) {
    return NewTask(MakeTask("t", 1, {}, {}, project));
  }

  void Ledger(const std::string& task_id, double cost, int64_t ts) {
    Exec("INSERT INTO ledger (task_id, cost, frontier_equiv_cost, ts) VALUES (?, ?, 1000, ?)",
         {task_id, cost, ts});
  }

  double Spend(const std::string& project) {
    auto spend = s().SpendForProjectMTD(project);
    EXPECT_TRUE(spend) << spend.error();
    return spend ? *spend : -1;
  }
};

TEST_F(BudgetsTest, StoredValues) {
  struct Case {
    int64_t alert_in;
    int64_t alert_stored;
  } cases[] = {{0, 80}, {-5, 80}, {1, 1}, {150, 150}};
  for (const auto& c : cases) {
    ASSERT_TRUE(s().SetBudget({"p", -3, c.alert_in, true}));
    auto b = s().GetBudget("p");
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->alert_pct, c.alert_stored) << c.alert_in;
    EXPECT_EQ((*b)->monthly_limit, -3);
    EXPECT_TRUE((*b)->hard_stop);
  }
  auto missing = s().GetBudget("none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(s().DeleteBudget("none"));

  auto refused = s().SetBudget({"", 10, 80, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "project is required");

  ASSERT_TRUE(s().SetBudget({"q", 1, 50, false}));
  EXPECT_EQ(s().AllBudgets()->size(), 2u);
  ASSERT_TRUE(s().DeleteBudget("p"));
  auto all = s().AllBudgets();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].project, "q");
}

TEST_F(BudgetsTest, SpendCountsThisUtcMonthOfTheProjectsTasks) {
  int64_t start = MonthStart();
  std::string a = TaskIn("a");
  std::string b = TaskIn("b");
  EXPECT_EQ(Spend("a"), 0);
  Ledger(a, 1.25, start);   // the first second of the month counts
  Ledger(a, 2, start - 1);  // the last second of the previous month does not
  Ledger(a, 0.5, unixNow());
  Ledger(b, 4, unixNow());
  Ledger("", 8, unixNow());  // gateway rows name no task
  Ledger("gone", 16, unixNow());
  EXPECT_DOUBLE_EQ(Spend("a"), 1.75);
  EXPECT_DOUBLE_EQ(Spend("b"), 4);

  // A task moved to another project takes its ledger rows with it.
  ASSERT_TRUE(s().UpdateTaskProject(b, "a"));
  EXPECT_DOUBLE_EQ(Spend("a"), 5.75);
  EXPECT_DOUBLE_EQ(Spend("b"), 0);
}

TEST_F(BudgetsTest, BlockedOnlyWithHardStopAndALimitReached) {
  struct Case {
    std::string name;
    double limit;
    bool hard_stop;
    double spend;
    bool blocked;
  } cases[] = {
      {"at the limit", 10, true, 10.00, true}, {"below the limit", 10, true, 9.99, false},
      {"over the limit", 10, true, 12, true},  {"no hard stop", 10, false, 50, false},
      {"zero limit", 0, true, 50, false},      {"negative limit", -1, true, 50, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string project = "p" + std::to_string(i++);
    ASSERT_TRUE(s().SetBudget({project, c.limit, 80, c.hard_stop}));
    Ledger(TaskIn(project), c.spend, unixNow());
    EXPECT_EQ(s().BudgetBlocked(project), c.blocked) << c.name;
  }
  EXPECT_FALSE(s().BudgetBlocked("no budget"));

  // Spend from last month no longer counts.
  ASSERT_TRUE(s().SetBudget({"old", 10, 80, true}));
  Ledger(TaskIn("old"), 10, MonthStart() - 60);
  EXPECT_FALSE(s().BudgetBlocked("old"));
}

}  // namespace
}  // namespace ludra::store::testing
