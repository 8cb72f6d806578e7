// Task records: creation defaults, the local-only refusal, reads, lists and changes.
#include <string>
#include <vector>

#include "core_fixture.h"
#include "store/task_rows.h"

namespace ludra::store::testing {
namespace {

// Uses CoreStoreTest as it is; the tests rely on its helpers MakeTask, NewTask, L, EventKinds,
// Exec and the Query functions.
class TasksTest : public CoreStoreTest {};

TEST_F(TasksTest, CreateFillsDefaultsAndRecordsTheEvent) {
  Task t = MakeTask("do it", 2, L({"can-code"}));
  // Creation ignores a created time set by the caller, so the stored value must be later than 7.
  t.created = 7;  // ignored: creation time is the store's
  std::string id = NewTask(t);
  ASSERT_EQ(id.size(), 16u);
  auto got = s().GetTask(id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "queued");
  EXPECT_EQ(got->project, "default");
  EXPECT_GT(got->created, 7);
  // At creation, created and updated hold the same time.
  EXPECT_EQ(got->created, got->updated);
  // Empty deps are "[]" both in the decoded task and in the stored column, not null.
  EXPECT_EQ(json::encode(got->deps), "[]");
  EXPECT_EQ(QueryText("SELECT deps FROM tasks WHERE id = ?", {id}), "[]");
  auto ev = s().EventsSince(0);
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ((*ev)[0].kind, "task.created");
  EXPECT_EQ((*ev)[0].task_id, id);
  EXPECT_EQ((*ev)[0].data, "prompt");
}

TEST_F(TasksTest, CreateWithAnExistingIdFails) {
  Task t = MakeTask("x", 1);
  t.id = "fixed";
  NewTask(t);
  auto again = s().CreateTask(t);
  ASSERT_FALSE(again);
  // rfind(prefix, 0) == 0 checks that the message starts with "create task: ".
  EXPECT_EQ(again.error().message.rfind("create task: ", 0), 0u) << again.error().message;
  // The failed insert records no event, so only the first creation's event exists.
  EXPECT_EQ(EventKinds().size(), 1u);
}

TEST_F(TasksTest, LocalOnlyProjectsRefuseFrontierWork) {
  ASSERT_TRUE(s().SetProjectPolicy({"p", true}));
  // The refusal is an exact, case-sensitive match on "frontier" in the caps of a local-only
  // project. "Frontier" passes, and so do other projects and the empty project.
  struct Case {
    StrList caps;
    std::string project;
    bool created;
  } cases[] = {
      {L({"frontier"}), "p", false}, {L({"can-code", "frontier"}), "p", false},
      {L({"Frontier"}), "p", true},  {L({"can-code"}), "p", true},
      {L({"frontier"}), "q", true},  {L({"frontier"}), "", true},
  };
  for (const auto& c : cases) {
    auto id = s().CreateTask(MakeTask("x", 1, c.caps, {}, c.project));
    EXPECT_EQ(id.has_value(), c.created) << json::encode(c.caps) << " in " << c.project;
    if (!id) {
      EXPECT_EQ(id.error().message,
                "project \"p\" is local-only: frontier-cost work is not permitted");
    }
  }
  // Four of the six cases are created, and the refused ones leave neither a task nor an event.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks"), 4);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM events"), 4);
}

TEST_F(TasksTest, UnreadablePolicyRefusesFrontierWork) {
  // With the policy table dropped, the policy of "p" cannot be read.
  Exec("DROP TABLE project_policy");
  auto refused = s().CreateTask(MakeTask("x", 1, L({"frontier"}), {}, "p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("create task: check policy of \"p\": ", 0), 0u)
      << refused.error().message;
  // A task without frontier caps is still created, so the failed policy read blocks only frontier
  // work.
  EXPECT_TRUE(s().CreateTask(MakeTask("x", 1, L({"can-code"}), {}, "p")));
}

TEST_F(TasksTest, ListFiltersAndOrders) {
  auto empty = s().ListTasks({});
  ASSERT_TRUE(empty);
  // An empty list encodes as null, not [].
  EXPECT_EQ(json::encode(*empty), "null");

  std::string old2 = NewTask(MakeTask("old2", 2, {}, {}, "p"));
  std::string new2 = NewTask(MakeTask("new2", 2, {}, {}, "p"));
  std::string zero = NewTask(MakeTask("zero", 0, {}, {}, "p"));
  std::string other = NewTask(MakeTask("other", 1, {}, {}, "q"));
  std::string done = NewTask(MakeTask("done", 1, {}, {}, "p"));
  // Explicit created times make the order certain. Sorting by priority ascending, then by created,
  // gives: zero(0), other(1,150), done(1,160), old2(2,100), new2(2,200).
  Exec("UPDATE tasks SET created = 100 WHERE id = ?", {old2});
  Exec("UPDATE tasks SET created = 200 WHERE id = ?", {new2});
  Exec("UPDATE tasks SET created = 150 WHERE id = ?", {other});
  Exec("UPDATE tasks SET created = 160 WHERE id = ?", {done});
  ASSERT_TRUE(s().CompleteTask(done, "ok"));
  ASSERT_TRUE(s().ClaimTaskAs(other, "w9"));

  auto ids = [&](const TaskFilter& f) {
    std::vector<std::string> out;
    auto list = s().ListTasks(f);
    EXPECT_TRUE(list) << list.error();
    if (list) {
      for (const auto& t : *list) out.push_back(t.brief);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Status, worker and project filters combine. "done" is dropped here because it is completed,
  // and "other" because it is claimed and in project q.
  EXPECT_EQ(ids({"queued", "", "p"}), (V{"zero", "old2", "new2"}));
  EXPECT_EQ(ids({}), (V{"zero", "other", "done", "old2", "new2"}));
  EXPECT_EQ(ids({"", "w9", ""}), (V{"other"}));
  // No task matches, so the list is empty.
  EXPECT_EQ(ids({"done", "", "q"}), V{});
}

TEST_F(TasksTest, QueuedPipelineParentsAreTheQueuedParentsOfEveryTemplate) {
  auto parent = [&](std::string brief, std::string_view pipeline, int64_t priority) {
    Task t = MakeTask(std::move(brief), priority);
    t.pipeline = std::string(pipeline);
    return NewTask(std::move(t));
  };
  // Listed backwards, so that the answer's order comes from the priorities.
  std::vector<std::string> want;
  // Templates are created in reverse with priority equal to their index, so a result in template
  // order shows that the ordering comes from priority and not from creation.
  for (size_t i = kPipelineTemplates.size(); i-- > 0;) {
    parent(std::string(kPipelineTemplates[i]), kPipelineTemplates[i], static_cast<int64_t>(i));
  }
  for (std::string_view name : kPipelineTemplates) want.emplace_back(name);
  parent("plain", "", 0);
  parent("other pipeline", "my-own", 0);
  // A pipeline name differing only in case is not treated as a template.
  parent("other case", "Draft-Review", 0);
  // Blocked and claimed parents of a real template are excluded, because only queued parents
  // count.
  ASSERT_TRUE(s().SetTaskStatus(parent("blocked", kPipelineTemplates[0], 0), "blocked"));
  ASSERT_TRUE(s().ClaimTaskAs(parent("claimed", kPipelineTemplates[0], 0), "w"));

  auto got = s().QueuedPipelineParents();
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> briefs;
  for (const Task& t : *got) briefs.push_back(t.brief);
  EXPECT_EQ(briefs, want);
}

TEST_F(TasksTest, QueuedPipelineParentsReadThroughThePartialIndex) {
  // The partial index is usable only while the statement's terms imply its condition.
  std::string plan;
  auto st = s().DbForTest().Query("EXPLAIN QUERY PLAN " + QueuedPipelineParentsSql(), {},
                                  [&](Row& r) -> Status {
                                    // Column 3 of SQLite's EXPLAIN QUERY PLAN output is the detail
                                    // text, which names the index being used.
                                    plan += ColText(r, 3) + "\n";
                                    return {};
                                  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_NE(plan.find("USING INDEX idx_tasks_pipeline_parents"), std::string::npos) << plan;
}

TEST_F(TasksTest, ChangesAndTheirEvents) {
  std::string id = NewTask(MakeTask("x", 1));
  ASSERT_TRUE(s().FailTask(id, "broke"));
  // Completion is accepted from the failed state.
  ASSERT_TRUE(s().CompleteTask(id, "fixed anyway"));  // from any state
  auto t = s().GetTask(id);
  EXPECT_EQ(t->status, "done");
  EXPECT_EQ(t->result_ref, "fixed anyway");

  // Only a queued task can be claimed by name.
  auto claim = s().ClaimTaskAs(id, "board:alice");
  // The task is done, not queued, so the claim reports not found.
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().is_not_found());
  EXPECT_EQ(claim.error().message, "claim task \"" + id + "\": not found");

  ASSERT_TRUE(s().SetTaskStatus(id, "queued"));
  ASSERT_TRUE(s().ClaimTaskAs(id, "board:alice"));
  ASSERT_TRUE(s().SetTaskContextRefs(id, L({"continue=abc"})));
  ASSERT_TRUE(s().UpdateTaskProject(id, "moved"));
  t = s().GetTask(id);
  EXPECT_EQ(t->status, "claimed");
  EXPECT_EQ(t->assigned_worker, "board:alice");
  // Re-queueing and claiming keep the earlier result_ref.
  EXPECT_EQ(t->result_ref, "fixed anyway");
  EXPECT_EQ(json::encode(t->context_refs), R"(["continue=abc"])");
  EXPECT_EQ(t->project, "moved");
  // Only creation, failure, completion and claiming record events; the status, context-ref and
  // project changes add none.
  EXPECT_EQ(EventKinds(), (std::vector<std::string>{"task.created", "task.failed", "task.completed",
                                                    "task.claimed"}));
  auto ev = s().EventsSince(0);
  EXPECT_EQ((*ev)[1].data, "broke");
  EXPECT_EQ((*ev)[2].data, "fixed anyway");
  EXPECT_EQ((*ev)[3].worker_id, "board:alice");
}

TEST_F(TasksTest, ChangesOfAMissingTaskAreNotFound) {
  struct Case {
    std::function<Status()> run;
    std::string want;
  } cases[] = {
      {[&] { return s().CompleteTask("nope", "r"); }, "complete task \"nope\": not found"},
      {[&] { return s().FailTask("nope", "r"); }, "fail task \"nope\": not found"},
      {[&] { return s().ClaimTaskAs("nope", "w"); }, "claim task \"nope\": not found"},
      {[&] { return s().SetTaskContextRefs("nope", {}); },
       "set task context_refs for \"nope\": not found"},
      {[&] { return s().UpdateTaskProject("nope", "p"); },
       "update task \"nope\" project: not found"},
      {[&] { return s().SetTaskStatus("nope", "done"); },
       "set task status for \"nope\": not found"},
      {[&]() -> Status {
         auto r = s().GetTask("nope");
         return r ? Status{} : fail(r.error());
       },
       "get task \"nope\": not found"},
  };
  // Each change to a missing id reports not found with its own context message and records no
  // event.
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.want;
    EXPECT_TRUE(st.error().is_not_found()) << c.want;
    EXPECT_EQ(st.error().message, c.want);
  }
  EXPECT_TRUE(EventKinds().empty());
}

}  // namespace
}  // namespace ludra::store::testing
