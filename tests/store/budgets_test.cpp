// Budgets: stored values, the month-to-date spend and when a budget blocks frontier work.
#include <ctime>
#include <random>
#include <string>
#include <vector>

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

class SpendTotalsTest : public BudgetsTest {
 protected:
  // The month's spend the slow way: every ledger row of the month joined with its task.
  double Summed(const std::string& project) {
    double v = -1;
    auto st = s().DbForTest().Query(
        "SELECT TOTAL(l.cost) FROM ledger l JOIN tasks t ON t.id = l.task_id WHERE t.project = ? "
        "AND l.ts >= ?",
        {project, MonthStart()}, [&](Row& r) -> Status {
          v = ColReal(r, 0);
          return {};
        });
    EXPECT_TRUE(st) << st.error();
    return v;
  }
};

// The kept totals answer what summing the ledger answers, call after call, while ledger rows are
// added, changed and removed and tasks are moved, removed and made for rows that named them first.
TEST_F(SpendTotalsTest, KeptTotalsMatchTheLedgerUnderEveryWrite) {
  const std::vector<std::string> projects = {"a", "b", "c"};
  std::vector<std::string> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(TaskIn(projects[i % 3]));
  std::vector<std::string> names = tasks;
  for (const char* orphan : {"", "later-1", "later-2"}) names.push_back(orphan);
  const int64_t start = MonthStart();
  const std::vector<Param> times = {Param(start), Param(start - 1), Param(unixNow()),
                                    Param(nullptr), Param(int64_t{1} << 60)};
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto cost = [&]() -> Param {
    if (pick(10) == 0) return Param(nullptr);
    return Param(static_cast<double>(pick(1000)) / 100.0);
  };
  int later = 0;
  for (int step = 0; step < 400; ++step) {
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        Exec("INSERT INTO ledger (task_id, cost, ts) VALUES (?, ?, ?)",
             {names[pick(names.size())], cost(), times[pick(times.size())]});
        break;
      case 3:
        Exec(
            "UPDATE ledger SET cost = ?, ts = ? WHERE id = (SELECT id FROM ledger ORDER BY "
            "random() LIMIT 1)",
            {cost(), times[pick(times.size())]});
        break;
      case 4:
        Exec(
            "UPDATE ledger SET task_id = ? WHERE id = (SELECT id FROM ledger ORDER BY random() "
            "LIMIT 1)",
            {names[pick(names.size())]});
        break;
      case 5:
        Exec("DELETE FROM ledger WHERE id = (SELECT id FROM ledger ORDER BY random() LIMIT 1)");
        break;
      case 6:
        ASSERT_TRUE(s().UpdateTaskProject(tasks[pick(tasks.size())], projects[pick(3)]));
        break;
      case 7:
        if (later < 2 && pick(2) == 0) {
          // A task made under an id that ledger rows named before it existed.
          std::string id = "later-" + std::to_string(++later);
          Exec("INSERT INTO ledger (task_id, cost, ts) VALUES (?, 1.25, ?)", {id, unixNow()});
          Exec(
              "INSERT INTO tasks (id, brief, project, created, updated) VALUES (?, 'late', ?, 1, "
              "1)",
              {id, projects[pick(3)]});
        } else {
          size_t gone = pick(tasks.size());
          Exec("DELETE FROM tasks WHERE id = ?", {tasks[gone]});
          tasks[gone] = TaskIn(projects[pick(3)]);
          names.push_back(tasks[gone]);
        }
        break;
    }
    for (const std::string& p : projects) {
      ASSERT_NEAR(Spend(p), Summed(p), 1e-9) << "step " << step << ", project " << p;
    }
  }
}

// A file from before the totals were kept gets them from the rows it has, once.
TEST_F(BudgetsTest, OldFileGetsTheTotalsOfItsLedger) {
  const std::string now = std::to_string(unixNow());
  OpenOldFile(R"(
    CREATE TABLE tasks (id TEXT PRIMARY KEY, brief TEXT, type TEXT, priority INTEGER,
                        required_caps TEXT, pipeline TEXT, status TEXT DEFAULT 'queued',
                        assigned_worker TEXT, deps TEXT, context_refs TEXT, result_ref TEXT,
                        created INTEGER, updated INTEGER, project TEXT DEFAULT 'default');
    INSERT INTO tasks (id, brief, project, created, updated) VALUES ('t1', 'x', 'a', 1, 1);
    INSERT INTO tasks (id, brief, project, created, updated) VALUES ('t2', 'y', 'b', 1, 1);
    CREATE TABLE ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT, endpoint_id TEXT,
                         stage TEXT, tokens_in INTEGER, tokens_out INTEGER, cost REAL,
                         frontier_equiv_cost REAL, ts INTEGER);
    INSERT INTO ledger (task_id, cost, ts) VALUES ('t1', 1.5, )" +
              now + R"();
    INSERT INTO ledger (task_id, cost, ts) VALUES ('t1', 2, 1);
    INSERT INTO ledger (task_id, cost, ts) VALUES ('t2', 4, )" +
              now + R"();
  )");
  EXPECT_DOUBLE_EQ(Spend("a"), 1.5);
  EXPECT_DOUBLE_EQ(Spend("b"), 4);
  Reopen();
  EXPECT_DOUBLE_EQ(Spend("a"), 1.5);
  Ledger("t1", 1, unixNow());
  EXPECT_DOUBLE_EQ(Spend("a"), 2.5);
}

}  // namespace
}  // namespace ludra::store::testing

namespace ludra::store::testing {
namespace {

// Reported ledger entries are input: whatever a runner relays, the month's spend stays a sum of
// sane costs, a hard stop still trips at its limit and only there, and the cost summary stays a
// finite number.
TEST_F(BudgetsTest, ReportedEntriesCannotTurnBudgetsOrTheSummaryInsane) {
  ASSERT_TRUE(s().SetBudget(Budget{"p", 1, 80, true}));
  ASSERT_TRUE(s().SetBudget(Budget{"q", 1, 80, true}));
  std::string p = TaskIn("p");
  std::string q = TaskIn("q");
  auto entry = [](std::string task, int64_t in, double cost, double frontier) {
    LedgerEntry e;
    e.task_id = std::move(task);
    e.tokens_in = in;
    e.cost = cost;
    e.frontier_equiv_cost = frontier;
    return e;
  };
  struct Case {
    std::string name;
    LedgerEntry entry;
  } cases[] = {
      {"negative count and cost", entry(p, -5000000000000, -5e9, -15e9)},
      {"9e18 count", entry(q, 9000000000000000000, 1.35e14, 2.7e13)},
      {"impossible cost", entry(q, 10, 1e300, 0)},
  };
  for (const Case& c : cases) ASSERT_TRUE(s().AddLedger(c.entry)) << c.name;
  EXPECT_EQ(Spend("p"), 0);
  EXPECT_EQ(Spend("q"), 0);
  EXPECT_FALSE(s().BudgetBlocked("p"));
  EXPECT_FALSE(s().BudgetBlocked("q"));
  auto sum = s().CostSince(0);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(sum->frontier_avoided, 0);
  EXPECT_EQ(sum->frontier_spent, 0);

  // A sane entry still counts, and the stop trips at the limit.
  ASSERT_TRUE(s().AddLedger(entry(p, 1000, 1.5, 0)));
  EXPECT_DOUBLE_EQ(Spend("p"), 1.5);
  EXPECT_TRUE(s().BudgetBlocked("p"));
  EXPECT_FALSE(s().BudgetBlocked("q"));
}

}  // namespace
}  // namespace ludra::store::testing
