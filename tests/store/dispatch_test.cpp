// Dispatch: who gets which task, in which order, what holds a task back, and giving tasks back.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>

#include "core_fixture.h"
#include "store/task_rows.h"

namespace ludra::store::testing {
namespace {

// A fixture over CoreStoreTest with three helpers. Next claims through the store and checks the
// claim's status and worker. SetCreated rewrites a task's creation time so that age order can be
// set by hand. Spend books ledger cost against a project.
class DispatchTest : public CoreStoreTest {
 protected:
  // The brief of the task the worker gets, or "" when it gets none.
  std::string Next(const std::string& worker, std::string_view project = "") {
    // ClaimNext answers in two layers. A failed result is an error. A successful result holding no
    // task means nothing was eligible.
    auto t = s().ClaimNext(worker, project);
    // EXPECT rather than ASSERT, so an error fails the test but still returns "" to the caller,
    // which reads it as no task.
    EXPECT_TRUE(t) << t.error();
    if (!t || !*t) return "";
    // A task handed out must already be marked claimed for the polling worker, not merely found.
    EXPECT_EQ((*t)->status, "claimed");
    EXPECT_EQ((*t)->assigned_worker, worker);
    return (*t)->brief;
  }

  void SetCreated(const std::string& id, int64_t created) {
    // Written straight to the row, past the store, so a test can fix age order whatever the real
    // insert times were.
    Exec("UPDATE tasks SET created = ? WHERE id = ?", {created, id});
  }

  // Adds ledger cost for a project this month.
  void Spend(const std::string& project, double cost) {
    // The ledger row names a task, so a task is made in the project to carry the cost. It is
    // completed at once, so it is never queued and never competes with the tasks under test.
    std::string id = NewTask(MakeTask("spent", 4, {}, {}, project));
    ASSERT_TRUE(s().CompleteTask(id, "ok"));
    // The timestamp is now, so the cost counts against the current month.
    Exec("INSERT INTO ledger (task_id, cost, ts) VALUES (?, ?, ?)", {id, cost, unixNow()});
  }
};

// A poll reads the queue's indexes alone, never a task's row: a brief of megabytes in the queue
// costs a poll nothing. Only the claimed task's row is read whole.
TEST_F(DispatchTest, APollReadsTheIndexesNeverATasksRow) {
  // DispatchReadsSql gives the statements a poll runs. Each statement's query plan is checked on
  // its own.
  for (const std::string& sql : DispatchReadsSql()) {
    SCOPED_TRACE(sql);
    std::string plan;
    // EXPLAIN QUERY PLAN yields one row per step, with the step's text in the fourth column (index
    // 3). The steps are joined so that the whole plan can be searched and printed on failure.
    auto st = s().DbForTest().Query("EXPLAIN QUERY PLAN " + sql, {}, [&](Row& r) -> Status {
      plan += ColText(r, 3) + "\n";
      return {};
    });
    ASSERT_TRUE(st) << st.error();
    // A covering index answers the query from the index alone, without visiting the table row that
    // holds the brief.
    EXPECT_NE(plan.find("USING COVERING INDEX idx_tasks_queue"), std::string::npos) << plan;
    // Any SCAN step would walk a whole table or index. Every step must therefore be a SEARCH.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
}

// A new task's row is written once: its insert fills the dispatch columns as the insert trigger
// would, so the trigger updates nothing (an update writes the whole row again, a brief of
// megabytes included); and the columns are what the triggers make of the row when they run.
TEST_F(DispatchTest, ANewTasksRowIsWrittenOnceWithItsDispatchColumns) {
  // A temp counter of row updates on tasks. It lets the test see whether the insert trigger
  // rewrote the new row.
  Exec("CREATE TEMP TABLE row_writes (n INTEGER)");
  Exec("INSERT INTO row_writes VALUES (0)");
  // The trigger names main.tasks explicitly, because a temp trigger watches a table in the main
  // database.
  Exec(
      "CREATE TEMP TRIGGER count_row_writes AFTER UPDATE ON main.tasks BEGIN "
      "UPDATE row_writes SET n = n + 1; END");
  // One finished task and one queued task serve as dependencies in the cases below. Their states
  // should give different pending counts.
  const std::string done = NewTask(MakeTask("done", 1));
  ASSERT_TRUE(s().CompleteTask(done, "ok"));
  const std::string queued = NewTask(MakeTask("queued", 1));
  struct Case {
    std::string name;
    StrList caps;
    StrList deps;
    std::string pipeline;
    std::string id;  // empty: made by the store
  };
  // The cases cover each trigger's input: no inputs, done, queued, missing and repeated
  // dependencies, a task depending on itself, capabilities no worker has, and a template pipeline.
  const Case cases[] = {
      {"nothing", {}, {}, "", ""},
      {"a done dependency", {}, {done}, "", ""},
      {"a queued dependency", {}, {queued}, "", ""},
      {"a dependency naming no task", {}, {"no-such-task"}, "", ""},
      {"one dependency twice and a done one", {}, {queued, queued, done}, "", ""},
      {"itself", {}, {"self-made"}, "", "self-made"},
      {"capabilities never seen", {"gpu", "docker"}, {}, "", ""},
      {"a template's parent", {}, {}, "draft-review", ""},
  };
  // Reads the three dispatch columns as one "caps_set/deps_pending/parent_hold" string. The values
  // before and after the recomputation can then be compared in one check.
  auto columns = [&](const std::string& id) {
    return std::to_string(QueryInt("SELECT caps_set FROM tasks WHERE id = ?", {id})) + "/" +
           std::to_string(QueryInt("SELECT deps_pending FROM tasks WHERE id = ?", {id})) + "/" +
           std::to_string(QueryInt("SELECT parent_hold FROM tasks WHERE id = ?", {id}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is reset per case, so a write left by an earlier case cannot hide or fake one in
    // this case.
    Exec("UPDATE row_writes SET n = 0");
    Task t = MakeTask("brief", 2, c.caps, c.deps);
    t.pipeline = c.pipeline;
    t.id = c.id;
    const std::string id = NewTask(std::move(t));
    ASSERT_FALSE(id.empty());
    // Zero updates means the insert alone stored the final dispatch columns, and the trigger found
    // nothing to change.
    EXPECT_EQ(QueryInt("SELECT n FROM row_writes"), 0);
    // The stored values are kept before the triggers are made to run again.
    const std::string made = columns(id);
    // Each column's own trigger computes it again from the stored row.
    Exec(
        "UPDATE tasks SET required_caps = required_caps, deps = deps, pipeline = pipeline "
        "WHERE id = ?",
        {id});
    // The self-assignment fires each column's update trigger. Any difference between the insert's
    // values and the triggers' values shows up here.
    EXPECT_EQ(made, columns(id));
  }
}

TEST_F(DispatchTest, UnknownWorkerIsNotFound) {
  auto t = s().ClaimNext("ghost", "");
  ASSERT_FALSE(t);
  // Polling by a worker id the store does not know is an error, not an empty answer. The message
  // names the worker.
  EXPECT_TRUE(t.error().is_not_found());
  EXPECT_EQ(t.error().message, "load worker \"ghost\": not found");
}

TEST_F(DispatchTest, NothingToClaimIsNoTaskAndNoError) {
  std::string w = NewWorker("w", L({"can-code"}));
  // An empty queue answers with no task and no error.
  EXPECT_EQ(Next(w), "");
  // A task whose capability the worker lacks leaves the answer empty as well.
  NewTask(MakeTask("needs gpu", 1, L({"gpu-render"})));
  EXPECT_EQ(Next(w), "");
}

TEST_F(DispatchTest, WorkerMustOfferEveryRequiredCapability) {
  // Offered capabilities must cover the required ones. Order does not matter, comparison is
  // case-sensitive, and a task requiring nothing suits any worker.
  struct Case {
    StrList offered;
    StrList required;
    bool claimed;
  } cases[] = {
      {L({}), L({}), true},
      {L({"can-code"}), L({}), true},
      {L({"can-code"}), L({"can-code"}), true},
      {L({"can-code", "can-review"}), L({"can-review", "can-code"}), true},
      {L({"can-code"}), L({"can-code", "can-review"}), false},
      {L({"Can-Code"}), L({"can-code"}), false},
      {L({}), L({"image-gen"}), false},
  };
  // The counter gives each case its own worker and brief, so an answer can only come from this
  // case's task.
  int i = 0;
  for (const auto& c : cases) {
    std::string w = NewWorker("w" + std::to_string(i), c.offered);
    std::string brief = "task" + std::to_string(i++);
    std::string id = NewTask(MakeTask(brief, 1, c.required));
    EXPECT_EQ(Next(w), c.claimed ? brief : "") << json::encode(c.required);
    // Failing the task takes it out of the queue whether or not it was claimed. The next case's
    // worker therefore sees only its own task.
    ASSERT_TRUE(s().FailTask(id, "clear the queue"));
  }
}

TEST_F(DispatchTest, FrontierGate) {
  // Mode "off" holds frontier work. "on" and "auto" dispatch it unless the project is local-only
  // or its budget blocks it.
  struct Case {
    std::string mode;
    bool local_only;
    bool budget_blocks;
    bool dispatched;
  } cases[] = {
      {"off", false, false, false}, {"on", false, false, true},   {"auto", false, false, true},
      {"on", true, false, false},   {"auto", true, false, false}, {"on", false, true, false},
      {"auto", false, true, false},
  };
  // The worker offers both capabilities, so only the gate decides between the two tasks.
  std::string w = NewWorker("w", L({"can-code", "frontier"}));
  int i = 0;
  for (const auto& c : cases) {
    // A project per case keeps one case's policy and budget from reaching the next case.
    std::string project = "p" + std::to_string(i++);
    ASSERT_TRUE(s().SetFrontierMode(c.mode));
    // Queued before the policy: a local-only project refuses new frontier work outright.
    std::string frontier =
        NewTask(MakeTask("frontier", 1, L({"can-code", "frontier"}), {}, project));
    // The plain task has priority 2, behind the frontier task's 1. It is claimed only when the
    // frontier task is held.
    std::string plain = NewTask(MakeTask("plain", 2, L({"can-code"}), {}, project));
    if (c.local_only) {
      ASSERT_TRUE(s().SetProjectPolicy({project, true}));
    }
    if (c.budget_blocks) {
      // Spend books 10 against a budget of 10, and the case expects this to block frontier work.
      ASSERT_TRUE(s().SetBudget({project, 10, 80, true}));
      Spend(project, 10);
    }
    SCOPED_TRACE(c.mode + (c.local_only ? " local-only" : "") +
                 (c.budget_blocks ? " blocked" : ""));
    // Work behind a held frontier task is still dispatched.
    EXPECT_EQ(Next(w, project), c.dispatched ? "frontier" : "plain");
    // Both tasks are completed whether claimed or held, so nothing from this case stays queued.
    for (const auto& id : {frontier, plain}) ASSERT_TRUE(s().CompleteTask(id, "clear"));
  }
}

TEST_F(DispatchTest, HeldFrontierWorkIsReleasedWhenThePolicyOrBudgetChanges) {
  std::string w = NewWorker("w", L({"frontier"}));
  ASSERT_TRUE(s().SetProjectPolicy({"p", true}));
  // The row is inserted by raw SQL because a local-only project would refuse the task through the
  // store, as the earlier test notes.
  Exec(
      "INSERT INTO tasks (id, brief, required_caps, status, priority, created, project) "
      "VALUES ('held', 'held', '[\"frontier\"]', 'queued', 1, 1, 'p')");
  // The local-only policy holds the only task.
  EXPECT_EQ(Next(w), "");
  // With the policy gone, a budget of 5 against a spend of 6 still holds the task.
  ASSERT_TRUE(s().DeleteProjectPolicy("p"));
  ASSERT_TRUE(s().SetBudget({"p", 5, 0, true}));
  Spend("p", 6);
  EXPECT_EQ(Next(w), "");
  // Raising the budget to 7 puts the spend of 6 under it. The empty answer from the last poll must
  // not be reused.
  ASSERT_TRUE(s().SetBudget({"p", 7, 0, true}));
  EXPECT_EQ(Next(w), "held");
}

// A claim takes the task its look found without looking again only while nothing could have
// changed the answer: what is written between the look and the claim is seen.
TEST_F(DispatchTest, WhatChangesBetweenTheLookAndTheClaimIsSeen) {
  struct Case {
    std::string name;
    // When set, only the first task needs "frontier", so the policy change in a case can hold it
    // back.
    bool frontier;  // the first task is frontier work
    std::function<void(const std::string& project)> between;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", false, [](const std::string&) {}, "first"},
      {"the task taken by another worker", false,
       [&](const std::string& project) {
         // Another worker claims "first" while our claim is pending. Ours must fall through to
         // "second".
         std::string other = NewWorker("other-" + project, L({"can-code", "frontier"}));
         EXPECT_EQ(Next(other, project), "first");
       },
       "second"},
      {"a more urgent task queued", false,
       [&](const std::string& project) {
         // A priority-0 task arriving mid-claim outranks the task the look had found.
         NewTask(MakeTask("urgent", 0, L({"can-code"}), {}, project));
       },
       "urgent"},
      {"frontier work, its project made local-only", true,
       [&](const std::string& project) {
         // The policy written mid-claim holds the frontier task, so the claim goes to "second".
         ASSERT_TRUE(s().SetProjectPolicy({project, true}));
       },
       "second"},
      {"frontier work, nothing", true, [](const std::string&) {}, "first"},
  };
  // Mode "on" makes frontier work eligible unless a policy or budget intervenes.
  ASSERT_TRUE(s().SetFrontierMode("on"));
  std::string w = NewWorker("w", L({"can-code", "frontier"}));
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "p" + std::to_string(i++);
    // "first" has priority 1 and "second" has priority 2, so an untouched look picks "first".
    NewTask(MakeTask("first", 1, c.frontier ? L({"frontier"}) : L({"can-code"}), {}, project));
    NewTask(MakeTask("second", 2, L({"can-code"}), {}, project));
    // The hook runs inside ClaimNext after the look has chosen a task and before that task is
    // claimed. Each case replaces the previous hook.
    s().SetBetweenLookAndClaimForTest([&] { c.between(project); });
    EXPECT_EQ(Next(w, project), c.want);
  }
}

TEST_F(DispatchTest, UnreadablePolicyHoldsFrontierWorkOnly) {
  std::string w = NewWorker("w", L({"frontier", "can-code"}));
  NewTask(MakeTask("frontier", 1, L({"frontier"})));
  NewTask(MakeTask("plain", 2, L({"can-code"})));
  // Dropping the policy table makes the local-only check fail to read. Frontier work is then held,
  // and plain work still goes out.
  Exec("DROP TABLE project_policy");
  EXPECT_EQ(Next(w), "plain");
  // The frontier task remains held on a later poll, not only on the first one.
  EXPECT_EQ(Next(w), "");
}

TEST_F(DispatchTest, ModeSourceGovernsDispatchOverTheStoredMode) {
  // A tenant's store follows the main store's mode, whatever its own settings table says.
  std::string w = NewWorker("w", L({"frontier"}));
  NewTask(MakeTask("frontier", 1, L({"frontier"})));
  ASSERT_TRUE(s().SetFrontierMode("on"));
  std::string main_mode = "off";
  // The source is called with main_mode captured by reference. A change to the variable reaches
  // the next poll without any write to this store.
  s().SetFrontierModeSource([&]() -> Result<std::string> { return main_mode; });
  // The source says "off", which overrides the stored "on".
  EXPECT_EQ(Next(w), "");
  main_mode = "auto";
  // "auto" from the source releases the task, so the earlier empty answer was not reused.
  EXPECT_EQ(Next(w), "frontier");
}

// A poll that found nothing is answered again from memory until a write could change the answer;
// each case leaves a worker with nothing, then makes one such write.
TEST_F(DispatchTest, AnEmptyAnswerLastsOnlyUntilSomethingItReadChanges) {
  struct Case {
    std::string name;
    StrList worker_caps;
    std::function<void(const std::string& project)> before;
    std::function<void(const std::string& project, const std::string& worker)> change;
  };
  // A second worker that offers everything the cases need. It claims the tasks the cases must
  // hold.
  std::string other = NewWorker("other", L({"frontier", "gpu"}));
  auto frontier_task = [&](const std::string& p) {
    NewTask(MakeTask("want", 1, L({"frontier"}), {}, p));
  };
  std::string task;  // a task a case keeps for its change
  // Queues frontier work in p and pushes p over budget: a spend of 6 against 5. It records the
  // spent task, which is the newest ledger row, for cases that later change that spend.
  auto over_budget = [&](const std::string& p) {
    frontier_task(p);
    ASSERT_TRUE(s().SetBudget({p, 5, 0, true}));
    Spend(p, 6);
    task = QueryText("SELECT task_id FROM ledger ORDER BY rowid DESC LIMIT 1");
  };
  const std::vector<Case> cases = {
      {"a task is queued",
       {},
       [](const std::string&) {},
       [&](const std::string& p, const std::string&) { NewTask(MakeTask("want", 1, {}, {}, p)); }},
      {"a claimed task is given back",
       {},
       [&](const std::string& p) {
         task = NewTask(MakeTask("want", 1, {}, {}, p));
         // The double value() unwraps the result and then the task. The claim must be of the task
         // just made, so nothing else is in p.
         ASSERT_EQ(s().ClaimNext(other, p).value().value().id, task);
       },
       [&](const std::string&, const std::string&) { ASSERT_TRUE(s().Release(task, other)); }},
      {"a dependency finishes",
       {},
       [&](const std::string& p) {
         // The dependency is claimed, not done, so "want" waits on it.
         task = NewTask(MakeTask("dep", 1, {}, {}, p));
         ASSERT_EQ(s().ClaimNext(other, p).value().value().id, task);
         NewTask(MakeTask("want", 1, {}, L({task}), p));
       },
       [&](const std::string&, const std::string&) { ASSERT_TRUE(s().CompleteTask(task, "ok")); }},
      {"the reactor starts a parent",
       {},
       [&](const std::string& p) {
         // Under the reactor, a parent with a template pipeline is held until its pipelines row
         // exists.
         s().SetReactorDriven(true);
         Task t = MakeTask("want", 1, {}, {}, p);
         t.pipeline = "execute-review";
         task = NewTask(t);
       },
       [&](const std::string&, const std::string&) {
         // The pipelines row marks the parent as started, which should release it.
         Exec("INSERT INTO pipelines (parent_task, template) VALUES (?, 'execute-review')", {task});
       }},
      {"the reactor stops",
       {},
       [&](const std::string& p) {
         // This parent is held only while the reactor runs. Turning the reactor off is the change
         // that frees it.
         s().SetReactorDriven(true);
         Task t = MakeTask("want", 1, {}, {}, p);
         t.pipeline = "draft-review";
         NewTask(t);
       },
       [&](const std::string&, const std::string&) { s().SetReactorDriven(false); }},
      {"the worker gains a capability",
       {},
       [&](const std::string& p) { NewTask(MakeTask("want", 1, L({"gpu"}), {}, p)); },
       [&](const std::string&, const std::string& w) {
         // The worker is registered again under its own name with "gpu". The case expects the
         // existing worker to gain the capability.
         std::string name = QueryText("SELECT name FROM workers WHERE id = ?", {w});
         ASSERT_TRUE(s().RegisterWorker(name, L({"gpu"})));
       }},
      {"the frontier mode opens", L({"frontier"}),
       [&](const std::string& p) {
         // Mode "off" holds the frontier task. The change later opens it with "auto".
         ASSERT_TRUE(s().SetFrontierMode("off"));
         frontier_task(p);
       },
       [&](const std::string&, const std::string&) { ASSERT_TRUE(s().SetFrontierMode("auto")); }},
      {"a local-only policy goes", L({"frontier"}),
       [&](const std::string& p) {
         frontier_task(p);
         ASSERT_TRUE(s().SetProjectPolicy({p, true}));
       },
       [&](const std::string& p, const std::string&) { ASSERT_TRUE(s().DeleteProjectPolicy(p)); }},
      {"a local-only policy is turned off", L({"frontier"}),
       [&](const std::string& p) {
         frontier_task(p);
         ASSERT_TRUE(s().SetProjectPolicy({p, true}));
       },
       [&](const std::string& p, const std::string&) {
         // The policy row stays, but with local-only false. That must release the task just as
         // deleting the row does.
         ASSERT_TRUE(s().SetProjectPolicy({p, false}));
       }},
      {"a budget is raised", L({"frontier"}),
       [&](const std::string& p) {
         frontier_task(p);
         ASSERT_TRUE(s().SetBudget({p, 5, 0, true}));
         Spend(p, 6);
       },
       [&](const std::string& p, const std::string&) {
         // A budget of 7 is above the 6 spent.
         ASSERT_TRUE(s().SetBudget({p, 7, 0, true}));
       }},
      {"a budget is removed", L({"frontier"}),
       [&](const std::string& p) {
         frontier_task(p);
         ASSERT_TRUE(s().SetBudget({p, 5, 0, true}));
         Spend(p, 6);
       },
       [&](const std::string& p, const std::string&) { ASSERT_TRUE(s().DeleteBudget(p)); }},
      {"spend is taken back", L({"frontier"}),
       [&](const std::string& p) {
         frontier_task(p);
         ASSERT_TRUE(s().SetBudget({p, 5, 0, true}));
         Spend(p, 6);
       },
       [&](const std::string& p, const std::string&) {
         // Removing the project's ledger rows brings its spend back to zero.
         Exec("DELETE FROM ledger WHERE task_id IN (SELECT id FROM tasks WHERE project = ?)", {p});
       }},
      {"a refund is booked", L({"frontier"}), over_budget,
       [&](const std::string&, const std::string&) {
         // A cost of -2 brings the spend from 6 down to 4, under the budget of 5.
         Exec("INSERT INTO ledger (task_id, cost, ts) VALUES (?, -2, ?)", {task, unixNow()});
       }},
      {"spend is corrected", L({"frontier"}), over_budget,
       [&](const std::string&, const std::string&) {
         // Correcting the cost from 6 to 1 puts p under its budget.
         Exec("UPDATE ledger SET cost = 1 WHERE task_id = ?", {task});
       }},
      {"spent work is deleted", L({"frontier"}), over_budget,
       [&](const std::string&, const std::string&) {
         // Once the spent task is deleted, its cost must stop counting against p.
         Exec("DELETE FROM tasks WHERE id = ?", {task});
       }},
      {"the stored frontier mode is cleared", L({"frontier"}),
       [&](const std::string& p) {
         ASSERT_TRUE(s().SetFrontierMode("off"));
         frontier_task(p);
       },
       [&](const std::string&, const std::string&) { Exec("DELETE FROM settings"); }},
      {"spent work moves to another project", L({"frontier"}), over_budget,
       [&](const std::string& p, const std::string&) {
         // Moving the spent task to another project carries its cost out of p.
         ASSERT_TRUE(s().UpdateTaskProject(task, p + "-elsewhere"));
       }},
      {"queued work moves into the project",
       {},
       [&](const std::string& p) { task = NewTask(MakeTask("want", 1, {}, {}, p + "-elsewhere")); },
       [&](const std::string& p, const std::string&) {
         ASSERT_TRUE(s().UpdateTaskProject(task, p));
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own project and worker, so answers kept from earlier cases cannot serve
    // this one.
    std::string p = "p" + std::to_string(i);
    std::string w = NewWorker("w" + std::to_string(i++), c.worker_caps);
    c.before(p);
    // Twice: the second answer comes from memory.
    EXPECT_EQ(Next(w, p), "");
    EXPECT_EQ(Next(w, p), "");
    // A single write that could change the answer. The next poll must look again instead of
    // reusing the empty answer.
    c.change(p, w);
    EXPECT_EQ(Next(w, p), "want");
    // The reactor and mode are reset, because some cases change them and later cases assume the
    // defaults.
    s().SetReactorDriven(false);
    ASSERT_TRUE(s().SetFrontierMode("auto"));
  }
  // A worker removed after an empty answer is unknown at its next poll.
  std::string gone = NewWorker("gone", {});
  EXPECT_EQ(Next(gone), "");
  // The worker row is deleted by raw SQL after an empty answer. The next poll must still report
  // the worker as not found rather than reuse that answer.
  Exec("DELETE FROM workers WHERE id = ?", {gone});
  auto t = s().ClaimNext(gone, "");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is_not_found());
}

TEST_F(DispatchTest, DependenciesMustAllBeDone) {
  std::string w = NewWorker("w", {});
  // "dep" has priority 3, the lowest here, yet it is claimed first because every other task waits
  // on a dependency.
  std::string dep = NewTask(MakeTask("dep", 3));
  std::string failed = NewTask(MakeTask("failed", 3));
  ASSERT_TRUE(s().FailTask(failed, "no"));
  // A dependency naming no task never counts as done, so this task stays queued.
  NewTask(MakeTask("on missing", 1, {}, L({"no-such-task"})));
  // A failed dependency is not done either.
  NewTask(MakeTask("on failed", 1, {}, L({failed})));
  NewTask(MakeTask("on dep", 1, {}, L({dep})));
  EXPECT_EQ(Next(w), "dep");  // the others wait
  EXPECT_EQ(Next(w), "");
  ASSERT_TRUE(s().CompleteTask(dep, "ok"));
  EXPECT_EQ(Next(w), "on dep");
  EXPECT_EQ(Next(w), "");

  auto done = s().DepsDone(L({dep}));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  // An empty dependency list counts as done.
  EXPECT_TRUE(*s().DepsDone({}));
  // A single missing dependency makes the whole list not done.
  EXPECT_FALSE(*s().DepsDone(L({dep, "no-such-task"})));
}

TEST_F(DispatchTest, PriorityThenAge) {
  std::string w = NewWorker("w", {});
  // Tasks are inserted out of order, then given creation times. Only priority and age decide the
  // order.
  std::string newer1 = NewTask(MakeTask("newer p1", 1));
  std::string older2 = NewTask(MakeTask("older p2", 2));
  std::string older1 = NewTask(MakeTask("older p1", 1));
  std::string zero = NewTask(MakeTask("p0", 0));
  SetCreated(newer1, 300);
  SetCreated(older2, 100);
  SetCreated(older1, 200);
  SetCreated(zero, 400);
  // Lower priority numbers go first, then older tasks. p0 goes first although it is newest (400).
  // The two p1 tasks follow as 200, then 300. p2 comes last, and then nothing.
  for (const char* want : {"p0", "older p1", "newer p1", "older p2", ""}) {
    EXPECT_EQ(Next(w), want);
  }
}

TEST_F(DispatchTest, LongQueuesAreWalkedPastManyIneligibleTasksInOrder) {
  // More ineligible tasks than fit in one page, then equal keys across a page boundary: the
  // claims follow the insertion order among equal priority and creation time.
  std::string w = NewWorker("w", {});
  // One hundred gpu tasks at priority 1 sit ahead of all the claimable work, and the worker offers
  // no capabilities.
  for (int i = 0; i < 100; ++i) NewTask(MakeTask("gpu", 1, L({"gpu-render"})));
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) ids.push_back(NewTask(MakeTask("t" + std::to_string(i), 2)));
  // Every task gets the same creation time, so among equal priorities only insertion order
  // separates them.
  Exec("UPDATE tasks SET created = 1000");
  for (int i = 0; i < 70; ++i) {
    auto t = s().ClaimNext(w, "");
    ASSERT_TRUE(t && *t);
    // The i-th claim must be the i-th task inserted.
    EXPECT_EQ((*t)->id, ids[i]) << i;
  }
  EXPECT_EQ(Next(w), "");
}

TEST_F(DispatchTest, ProjectArgumentLimitsTheCandidates) {
  std::string w = NewWorker("w", {});
  // Unfiltered, "in b" would go first with priority 1. The filter to "a" leaves only "in a".
  NewTask(MakeTask("in a", 2, {}, {}, "a"));
  NewTask(MakeTask("in b", 1, {}, {}, "b"));
  EXPECT_EQ(Next(w, "a"), "in a");
  EXPECT_EQ(Next(w, "a"), "");
  // An empty project means any project.
  EXPECT_EQ(Next(w, ""), "in b");
}

TEST_F(DispatchTest, PipelineParentWaitsForTheReactorOnlyWhereItRuns) {
  struct Case {
    bool reactor_driven;
    std::string pipeline;
    bool started;
    bool dispatched;
  };
  // Each case shows one way a parent goes out without waiting: no reactor, a started pipeline, a
  // name that is not a template (the check is case-sensitive), or no pipeline at all.
  std::vector<Case> cases = {
      {false, "execute-review", false, true},
      {true, "execute-review", true, true},
      {true, "my-own", false, true},
      {true, "Draft-Review", false, true},
      {true, "", false, true},
  };
  // Every template name, with the reactor on and no pipelines row, must be held.
  for (std::string_view name : kPipelineTemplates)
    cases.push_back({true, std::string(name), false, false});
  std::string w = NewWorker("w", {});
  for (const auto& c : cases) {
    s().SetReactorDriven(c.reactor_driven);
    Task t = MakeTask("parent", 1);
    t.pipeline = c.pipeline;
    std::string id = NewTask(t);
    // A pipelines row for the parent is what counts as started.
    if (c.started)
      Exec("INSERT INTO pipelines (parent_task, template) VALUES (?, ?)", {id, c.pipeline});
    EXPECT_EQ(Next(w), c.dispatched ? "parent" : "")
        << c.pipeline << (c.reactor_driven ? " reactor-driven" : "");
    // Setting the task to blocked takes it off the queue, claimed or held, so each case polls only
    // its own parent.
    ASSERT_TRUE(s().SetTaskStatus(id, "blocked"));
  }
}

TEST_F(DispatchTest, ReleaseRules) {
  std::string w1 = NewWorker("w1", {});
  std::string w2 = NewWorker("w2", {});
  std::string id = NewTask(MakeTask("x", 1));
  ASSERT_EQ(Next(w1), "x");

  // Only the worker holding the task can give it back. Any other worker gets not found, with a
  // message naming the task and the worker.
  auto other = s().Release(id, w2);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is_not_found());
  EXPECT_EQ(other.error().message, "release task \"" + id + "\" by \"" + w2 + "\": not found");

  // Release is expected to leave the task's updated time as it was.
  int64_t updated = s().GetTask(id)->updated;
  ASSERT_TRUE(s().Release(id, w1));
  auto t = s().GetTask(id);
  EXPECT_EQ(t->status, "queued");
  EXPECT_EQ(t->assigned_worker, "");
  EXPECT_EQ(t->updated, updated);
  auto ev = s().EventsSince(0);
  // The last event records the release, naming the worker that gave the task back.
  EXPECT_EQ(ev->back().kind, "task.released");
  EXPECT_EQ(ev->back().worker_id, w1);

  // A finished task stays finished.
  ASSERT_EQ(Next(w1), "x");
  ASSERT_TRUE(s().CompleteTask(id, "result"));
  // Releasing a done task is not found and leaves it done. Nothing goes back to the queue.
  auto late = s().Release(id, w1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_not_found());
  EXPECT_EQ(s().GetTask(id)->status, "done");
  EXPECT_EQ(Next(w2), "");
}

TEST_F(DispatchTest, ClaimWritesTheAssignedEvent) {
  std::string w = NewWorker("w", {});
  std::string id = NewTask(MakeTask("x", 1));
  ASSERT_EQ(Next(w), "x");
  auto ev = s().EventsSince(0);
  EXPECT_EQ(ev->back().kind, "task.assigned");
  EXPECT_EQ(ev->back().task_id, id);
  EXPECT_EQ(ev->back().worker_id, w);
  // The assigned event carries the task and worker ids and no data.
  EXPECT_EQ(ev->back().data, "");
}

TEST_F(DispatchTest, ConcurrentClaimsHandOutEveryTaskExactlyOnce) {
  constexpr int kTasks = 500;
  constexpr int kDispatchers = 12;
  constexpr int kByName = 4;
  std::vector<std::string> ids;
  // Priorities cycle through 1 to 4, so the dispatchers walk a queue that mixes priorities.
  for (int i = 0; i < kTasks; ++i) ids.push_back(NewTask(MakeTask("t", 1 + i % 4)));
  std::vector<std::string> workers;
  for (int i = 0; i < kDispatchers; ++i) workers.push_back(NewWorker("w" + std::to_string(i), {}));

  std::mutex mu;
  std::vector<std::string> handed;
  std::vector<std::thread> threads;
  for (int i = 0; i < kDispatchers; ++i) {
    // Each dispatcher claims until its poll finds nothing queued.
    threads.emplace_back([&, i] {
      while (true) {
        auto t = s().ClaimNext(workers[i], "");
        // A failed ASSERT leaves only this thread's lambda.
        ASSERT_TRUE(t) << t.error();
        if (!*t) return;
        std::lock_guard lock(mu);
        handed.push_back((*t)->id);
      }
    });
  }
  // Claims by name race the dispatchers without the dispatch lock.
  for (int i = 0; i < kByName; ++i) {
    threads.emplace_back([&, i] {
      // Claimer i tries indexes 499-i, 495-i, and so on, counting down. The four claimers together
      // try every index once, from the opposite end to the dispatchers.
      for (int k = kTasks - 1 - i; k >= 0; k -= kByName) {
        // ClaimTaskAs fails on a task already taken, so only a successful claim is recorded.
        if (s().ClaimTaskAs(ids[k], "board")) {
          std::lock_guard lock(mu);
          handed.push_back(ids[k]);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::sort(handed.begin(), handed.end());
  // After sorting, no two adjacent ids may be equal: no task went out twice.
  EXPECT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end());
  std::sort(ids.begin(), ids.end());
  // The handed-out ids must equal all created ids: every task went out.
  EXPECT_EQ(handed, ids);
  // Each claim marks one task claimed and writes one event, so both counts equal kTasks.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks WHERE status = 'claimed'"), kTasks);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM events WHERE kind IN ('task.assigned', 'task.claimed')"),
            kTasks);
}

// Workers of different capabilities claim from one mixed queue while finishing their tasks frees
// the tasks waiting on them: every task is handed out once, and all of them are.
TEST_F(DispatchTest, ConcurrentClaimsOverAMixedQueueHandOutEveryTaskOnce) {
  const std::vector<StrList> caps = {{}, L({"gpu"}), L({"can-code"}), L({"gpu", "can-code"})};
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) {
    StrList deps;
    // From i = 4 on, every third task depends on the task at half its index, which already exists.
    // For example, task 6 waits on task 3. No dependency cycle can form.
    if (i >= 4 && i % 3 == 0) deps = L({ids[static_cast<size_t>(i / 2)]});
    // Capability sets cycle with the index. Odd tasks go to project "a" and even tasks to "b".
    ids.push_back(NewTask(MakeTask("t", 1 + i % 4, caps[static_cast<size_t>(i) % caps.size()], deps,
                                   i % 2 ? "a" : "b")));
  }
  std::vector<std::string> workers;
  for (int i = 0; i < 12; ++i)
    workers.push_back(NewWorker("w" + std::to_string(i), caps[static_cast<size_t>(i) % 4]));
  std::mutex mu;
  std::vector<std::string> handed;
  std::vector<std::thread> threads;
  std::atomic<size_t> done{0};
  std::atomic<int> idle_rounds{0};
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      // Stops when all are handed out, or, should some never be, after many empty polls in a row.
      while (done.load() < ids.size() && idle_rounds.load() < 100000) {
        // Every third worker polls project "a" only. The others poll all projects.
        auto t = s().ClaimNext(workers[static_cast<size_t>(i)], i % 3 == 0 ? "a" : "");
        ASSERT_TRUE(t) << t.error();
        if (!*t) {
          // Empty polls count toward the shared idle limit, and yielding lets the other threads
          // finish the tasks that hold dependents back.
          idle_rounds.fetch_add(1);
          std::this_thread::yield();
          continue;
        }
        // A claim resets the idle count, so only a long run with no claims stops the threads
        // early.
        idle_rounds.store(0);
        // Completing the task at once frees the tasks that depend on it.
        ASSERT_TRUE(s().CompleteTask((*t)->id, "ok"));
        std::lock_guard lock(mu);
        handed.push_back((*t)->id);
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(handed, ids);
}

// The task a plain walk of the whole queue in (priority, created) order would hand the worker, or
// "" for none; it claims nothing.
std::string WalkPick(Store& s, const StrList& caps, const std::string& project) {
  std::vector<std::string> queued;
  std::string sql = "SELECT id FROM tasks WHERE status = 'queued'";
  if (!project.empty()) sql += " AND project = ?";
  // rowid breaks ties in insertion order, matching the order the dispatch claims follow.
  sql += " ORDER BY priority, created, rowid";
  auto on_row = [&](Row& r) -> Status {
    queued.push_back(ColText(r, 0));
    return {};
  };
  auto st = project.empty() ? s.DbForTest().Query(sql, {}, on_row)
                            : s.DbForTest().Query(sql, {project}, on_row);
  EXPECT_TRUE(st) << st.error();
  auto mode = s.FrontierMode();
  EXPECT_TRUE(mode);
  // Tasks are tested one by one in queue order. The first task that passes every hold is the
  // expected pick.
  for (const std::string& id : queued) {
    auto t = s.GetTask(id);
    EXPECT_TRUE(t) << t.error();
    if (!t) return "<error>";
    bool offered = std::all_of(t->required_caps.begin(), t->required_caps.end(),
                               [&](const std::string& c) { return Contains(caps, c); });
    // The worker must offer every required capability.
    if (!offered) continue;
    // Frontier work needs a mode other than "off", a readable policy that is not local-only, and a
    // budget that does not block.
    if (Contains(t->required_caps, "frontier")) {
      if (*mode == "off") continue;
      auto local = s.LocalOnly(t->project);
      if (!local || *local || s.BudgetBlocked(t->project)) continue;
    }
    // Under the reactor, a template parent waits until a pipelines row names it.
    if (s.ReactorDriven() && IsPipelineTemplate(t->pipeline)) {
      int64_t started = 0;
      auto q = s.DbForTest().Query("SELECT COUNT(*) FROM pipelines WHERE parent_task = ?", {id},
                                   [&](Row& r) -> Status {
                                     started = ColInt(r, 0);
                                     return {};
                                   });
      EXPECT_TRUE(q);
      if (started == 0) continue;
    }
    auto done = s.DepsDone(t->deps);
    EXPECT_TRUE(done);
    // A dependency-check error counts as waiting.
    if (!done || !*done) continue;
    return id;
  }
  return "";
}

// Mixed queues under every kind of change: each poll must pick what the plain walk picks.
TEST_F(DispatchTest, PicksWhatAWalkOfTheWholeQueuePicks) {
  // A fixed seed makes a failing run repeat the same steps.
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<StrList> task_caps = {{},
                                          L({"can-code"}),
                                          L({"gpu"}),
                                          L({"can-code", "frontier"}),
                                          L({"frontier"}),
                                          L({"gpu", "can-code"}),
                                          L({"can-code", "gpu"}),
                                          L({"quantum"})};
  const std::vector<StrList> worker_caps = {
      {}, L({"can-code"}), L({"can-code", "gpu", "frontier"}), L({"frontier", "can-code"})};
  const std::vector<std::string> projects = {"a", "b", "c"};
  // Empty appears three times among six entries, so half of the new tasks have no pipeline.
  const std::vector<std::string> pipelines = {"",      "", "", "execute-review", "draft-review",
                                              "my-own"};
  std::vector<std::string> workers;
  for (size_t i = 0; i < worker_caps.size(); ++i)
    workers.push_back(NewWorker("w" + std::to_string(i), worker_caps[i]));
  std::vector<std::string> ids;
  // Tracks who holds which task, so completions and releases act only on held tasks and name the
  // right worker.
  std::map<std::string, std::string> claimed;  // task -> worker
  int picks = 0, empty = 0;

  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Out of 100 draws: 30 create, 28 poll, 12 finish, 5 release, 5 set a status, 3 set the mode,
    // 4 change a policy, 3 change a budget, 5 touch pipelines, 2 toggle the reactor and 3 write
    // raw rows. With nothing claimed, finish and release draws fall to the status change.
    int op = static_cast<int>(rng() % 100);
    if (op < 30 || ids.empty()) {
      Task t = MakeTask("t" + std::to_string(step), 1 + static_cast<int64_t>(pick(4)),
                        task_caps[pick(task_caps.size())], {}, projects[pick(projects.size())]);
      std::vector<std::string> deps;
      for (size_t k = pick(4); k > 0 && !ids.empty(); --k) {
        // One dependency in ten names no task, so that task waits forever.
        deps.push_back(pick(10) == 0 ? "missing" : ids[pick(ids.size())]);
      }
      t.deps = StrList(deps);
      t.pipeline = pipelines[pick(pipelines.size())];
      // A refused create is skipped and keeps no id.
      auto id = s().CreateTask(t);  // a local-only project refuses frontier work
      if (!id) continue;
      ids.push_back(*id);
      // Creation times from 0 to 49 make ties common, so insertion order gets tested too.
      SetCreated(*id, static_cast<int64_t>(pick(50)));
    } else if (op < 58) {
      size_t w = pick(workers.size());
      std::string project = pick(3) == 0 ? projects[pick(projects.size())] : "";
      // The expected pick is computed before the claim, from the same state the claim sees.
      std::string want = WalkPick(s(), worker_caps[w], project);
      auto got = s().ClaimNext(workers[w], project);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(*got ? (*got)->id : "", want) << "worker " << w << " project " << project;
      if (*got) {
        claimed[(*got)->id] = workers[w];
        ++picks;
      } else {
        ++empty;
      }
    } else if (op < 70 && !claimed.empty()) {
      auto it = std::next(claimed.begin(), static_cast<long>(pick(claimed.size())));
      // Three times in four the task completes, otherwise it fails. Either way it leaves the held
      // set.
      ASSERT_TRUE(pick(4) ? s().CompleteTask(it->first, "ok") : s().FailTask(it->first, "no"));
      claimed.erase(it);
    } else if (op < 75 && !claimed.empty()) {
      auto it = std::next(claimed.begin(), static_cast<long>(pick(claimed.size())));
      ASSERT_TRUE(s().Release(it->first, it->second));
      claimed.erase(it);
    } else if (op < 80) {
      std::string id = ids[pick(ids.size())];
      static const char* states[] = {"done", "queued", "blocked", "failed"};
      // The status is set directly, so the task is no longer treated as held.
      ASSERT_TRUE(s().SetTaskStatus(id, states[pick(4)]));
      claimed.erase(id);
    } else if (op < 83) {
      static const char* modes[] = {"off", "on", "auto"};
      ASSERT_TRUE(s().SetFrontierMode(modes[pick(3)]));
    } else if (op < 87) {
      std::string p = projects[pick(projects.size())];
      if (pick(2)) {
        ASSERT_TRUE(s().SetProjectPolicy({p, true}));
      } else {
        ASSERT_TRUE(s().DeleteProjectPolicy(p));
      }
    } else if (op < 90) {
      std::string p = projects[pick(projects.size())];
      // Budgets of 0, 5 or 10, with the last field drawn at random.
      ASSERT_TRUE(s().SetBudget({p, static_cast<double>(pick(3)) * 5, 80, pick(2) == 0}));
      if (pick(2)) Spend(p, 4);
    } else if (op < 95) {
      // Mostly the reactor starting a queued parent of a template.
      std::string id = QueryText(
          "SELECT id FROM tasks WHERE status = 'queued' AND pipeline IN ('execute-review', "
          "'draft-review') ORDER BY rowid LIMIT 1 OFFSET ?",
          {static_cast<int64_t>(pick(4))});
      // QueryText answers "<no row>" when the offset passes the end. A quarter of the time any id
      // is chosen instead.
      if (id == "<no row>" || pick(4) == 0) id = ids[pick(ids.size())];
      if (pick(3)) {
        // INSERT OR IGNORE, because the parent may already have a row.
        Exec("INSERT OR IGNORE INTO pipelines (parent_task, template) VALUES (?, 'x')", {id});
      } else {
        Exec("DELETE FROM pipelines WHERE parent_task = ?", {id});
      }
    } else if (op < 97) {
      s().SetReactorDriven(pick(2) == 0);
    } else {
      // Rows written around the operations: new dependencies, capabilities, ids and deletions.
      std::string id = ids[pick(ids.size())];
      std::string other = ids[pick(ids.size())];
      // Raw writes change dispatch inputs past the store, so the triggers must keep the dispatch
      // columns right.
      switch (pick(4)) {
        case 0:
          Exec("UPDATE tasks SET deps = ? WHERE id = ?",
               {pick(2) ? "[]" : "[\"" + other + "\"]", id});
          break;
        case 1:
          Exec("UPDATE tasks SET required_caps = ? WHERE id = ?",
               {pick(2) ? "[\"gpu\"]" : "[]", id});
          break;
        case 2:
          Exec("UPDATE tasks SET pipeline = ? WHERE id = ?",
               {pipelines[pick(pipelines.size())], id});
          break;
        default:
          Exec("DELETE FROM tasks WHERE id = ?", {id});
          // The deleted id leaves the lists. A refill keeps ids non-empty for the draws that index
          // it.
          ids.erase(std::find(ids.begin(), ids.end(), id));
          claimed.erase(id);
          if (ids.empty()) ids.push_back(NewTask(MakeTask("refill", 4)));
          break;
      }
    }
  }
  // The run must have exercised both answers many times.
  EXPECT_GT(picks, 100);
  EXPECT_GT(empty, 30);
}

// The counts and flags dispatch relies on are filled in for rows an older coordinator left.
TEST_F(DispatchTest, RowsOfAnOlderFileAreDispatchedAfterTheUpgrade) {
  // The old schema has none of the dispatch columns. Opening it must fill them in for the rows
  // already there.
  OpenOldFile(R"(CREATE TABLE tasks (id TEXT PRIMARY KEY, brief TEXT, type TEXT,
  priority INTEGER, required_caps TEXT, pipeline TEXT, status TEXT DEFAULT 'queued',
  assigned_worker TEXT, deps TEXT, context_refs TEXT, result_ref TEXT, created INTEGER,
  updated INTEGER, project TEXT DEFAULT 'default');
INSERT INTO tasks (id, brief, priority, required_caps, pipeline, status, deps, created) VALUES
  ('dep', 'dep', 1, '[]', '', 'claimed', '[]', 1),
  ('waits', 'waits', 1, '["gpu"]', '', 'queued', '["dep"]', 2),
  ('parent', 'parent', 1, '[]', 'execute-review', 'queued', '[]', 3),
  ('plain', 'plain', 2, '["gpu"]', '', 'queued', '[]', 4);)");
  std::string w = NewWorker("w", L({"gpu"}));
  // With the reactor on, the execute-review parent has no pipelines row and is held.
  s().SetReactorDriven(true);
  // "waits" needs the claimed "dep" and "parent" is held, so "plain" is claimed despite its
  // priority 2.
  EXPECT_EQ(Next(w), "plain");
  ASSERT_TRUE(s().CompleteTask("dep", "ok"));
  // Completing "dep" frees "waits", whose dependency count came from the upgrade.
  EXPECT_EQ(Next(w), "waits");
  Exec("INSERT INTO pipelines (parent_task, template) VALUES ('parent', 'execute-review')");
  // The pipelines row releases the upgraded parent.
  EXPECT_EQ(Next(w), "parent");
}

}  // namespace
}  // namespace ludra::store::testing
