/*
 * Tests the store's pipeline rows, one per parent task, each holding a template name, draft and
 * review task ids, attempt and continuation counters, a review stage, a status and a subtask list.
 * PipelinesTest only adds a helper that files plain "execute" tasks, optionally tagged with a
 * pipeline name. The tests cover several rules: starting is insert-if-absent, taking up a parent
 * starts a stage only for a queued parent with no row, and each setter reports a missing row with
 * its field and parent. Landing works only from the approved state. Several tests install SQLite
 * triggers that RAISE(ABORT) so they can force a write to fail and check what the multi-step moves
 * leave behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/core_fixture.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;
using testing::MakeTask;

class PipelinesTest : public CoreStoreTest {
 protected:
  // Creates an "execute" task with the given brief and optional pipeline name. On failure it
  // records a test failure and returns "".
  std::string newTask(const std::string& brief, const std::string& pipeline = "") {
    Task t;
    t.brief = brief;
    t.type = "execute";
    t.pipeline = pipeline;
    auto id = s().CreateTask(t);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
};

// The second start uses another template yet changes nothing: the first template and the draft set
// in between both survive.
TEST_F(PipelinesTest, StartTwiceKeepsTheFirstRow) {
  ASSERT_TRUE(s().StartPipeline("p1", "execute-review"));
  ASSERT_TRUE(s().SetDraftTask("p1", "d1"));
  ASSERT_TRUE(s().StartPipeline("p1", "draft-review"));

  auto p = s().PipelineFor("p1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->parent_task, "p1");
  EXPECT_EQ(p->template_name, "execute-review");
  EXPECT_EQ(p->draft_task, "d1");
  EXPECT_EQ(p->review_task, "");
  EXPECT_EQ(p->attempts, 0);
  EXPECT_EQ(p->status, "active");
  EXPECT_GT(p->updated, 0);
  EXPECT_EQ(p->review_stage, 0);
  EXPECT_EQ(p->continuations, 0);
  EXPECT_TRUE(p->subtasks.empty());
  EXPECT_EQ(json::encode(p->subtasks), "[]");  // read from the column, so present
}

// TakeUpPipeline returns an error, or an empty optional when it started nothing, or the id of the
// new stage task.
TEST_F(PipelinesTest, TakingUpAParentStartsOnlyAQueuedOneWithoutARow) {
  auto stage = [] {
    Task t;
    t.brief = "draft it";
    t.type = "prompt";
    return t;
  };
  std::string queued = newTask("q", "draft-review");
  auto id = s().TakeUpPipeline(queued, "draft-review", stage());
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->has_value());
  auto p = s().PipelineFor(queued);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->template_name, "draft-review");
  EXPECT_EQ(p->draft_task, **id);
  // Taking up blocks the parent and records the new queued stage task as the draft, whose creation
  // emits task.created.
  EXPECT_EQ(s().GetTask(queued)->status, "blocked");
  EXPECT_EQ(s().GetTask(**id)->status, "queued");
  EXPECT_EQ(QueryText("SELECT kind FROM events WHERE task_id = ?", {**id}), "task.created");

  // A parent a worker claimed first, or one taken up before, starts nothing.
  std::string claimed = newTask("c", "draft-review");
  ASSERT_TRUE(s().ClaimTaskAs(claimed, "w1"));
  std::string again = newTask("a", "draft-review");
  ASSERT_TRUE(s().StartPipeline(again, "draft-review"));
  // The task count before these attempts shows that none of them inserts a task.
  int64_t tasks = QueryInt("SELECT COUNT(*) FROM tasks");
  // A claimed parent, a parent that already has a row, and the queued parent taken up above all
  // yield an empty optional.
  for (const std::string& parent : {claimed, again, queued}) {
    auto none = s().TakeUpPipeline(parent, "draft-review", stage());
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks"), tasks);
  EXPECT_EQ(s().GetTask(claimed)->status, "claimed");
  EXPECT_FALSE(s().PipelineFor(claimed));
  EXPECT_EQ(s().GetTask(again)->status, "queued");
  EXPECT_EQ(s().PipelineFor(again)->draft_task, "");
}

// Each setter writes its own column. The increments add one in the UPDATE itself, so three calls
// give 3 and two give 2.
TEST_F(PipelinesTest, ChangesSetTheirFieldAndCountInTheStatement) {
  ASSERT_TRUE(s().StartPipeline("p1", "plan-execute"));
  ASSERT_TRUE(s().SetReviewTask("p1", "r1"));
  ASSERT_TRUE(s().SetReviewStage("p1", 2));
  ASSERT_TRUE(s().SetPipelineStatus("p1", "approved"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s().IncrementAttempts("p1"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s().IncrementContinuations("p1"));
  ASSERT_TRUE(s().SetSubtasks("p1", StrList{"s1", "s2"}));

  auto p = s().PipelineFor("p1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->review_task, "r1");
  EXPECT_EQ(p->review_stage, 2);
  EXPECT_EQ(p->status, "approved");
  EXPECT_EQ(p->attempts, 3);
  EXPECT_EQ(p->continuations, 2);
  EXPECT_EQ(p->subtasks, (StrList{"s1", "s2"}));
}

// Each setter on a parent with no row fails as not found, naming the operation, the field and the
// quoted parent.
TEST_F(PipelinesTest, ChangesOfAParentWithoutARowAreNotFound) {
  struct Case {
    std::string want;
    std::function<Status(Store&)> op;
  };
  const Case cases[] = {
      {"set pipeline draft_task for \"nope\": not found",
       [](Store& s) { return s.SetDraftTask("nope", "d"); }},
      {"set pipeline review_task for \"nope\": not found",
       [](Store& s) { return s.SetReviewTask("nope", "r"); }},
      {"set pipeline review_stage for \"nope\": not found",
       [](Store& s) { return s.SetReviewStage("nope", 1); }},
      {"set pipeline status for \"nope\": not found",
       [](Store& s) { return s.SetPipelineStatus("nope", "done"); }},
      {"increment pipeline attempts for \"nope\": not found",
       [](Store& s) { return s.IncrementAttempts("nope"); }},
      {"increment pipeline continuations for \"nope\": not found",
       [](Store& s) { return s.IncrementContinuations("nope"); }},
      {"set pipeline subtasks for \"nope\": not found",
       [](Store& s) { return s.SetSubtasks("nope", StrList{"a"}); }},
  };
  for (const Case& c : cases) {
    Status st = c.op(s());
    ASSERT_FALSE(st) << c.want;
    EXPECT_TRUE(st.error().is_not_found()) << c.want;
    EXPECT_EQ(st.error().message, c.want);
  }
}

TEST_F(PipelinesTest, ReadsOfMissingRowsWrapNotFound) {
  auto p = s().PipelineFor("nope");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is_not_found());
  EXPECT_EQ(p.error().message, "pipeline for \"nope\": not found");

  // The id is quoted with escaping, so r"x appears as "r\"x" in the message.
  auto r = s().PipelineByReviewTask("r\"x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message, "pipeline by review task \"r\\\"x\": not found");
}

// Setting the review task to "" means a lookup by the old review task id no longer finds the
// pipeline.
TEST_F(PipelinesTest, ClearingTheReviewTaskUnlinksIt) {
  ASSERT_TRUE(s().StartPipeline("p1", "execute-review"));
  ASSERT_TRUE(s().SetReviewTask("p1", "r1"));
  auto found = s().PipelineByReviewTask("r1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->parent_task, "p1");

  ASSERT_TRUE(s().SetReviewTask("p1", ""));
  auto gone = s().PipelineByReviewTask("r1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_not_found());
}

TEST_F(PipelinesTest, ListsByState) {
  ASSERT_TRUE(s().StartPipeline("a", "draft-review"));
  ASSERT_TRUE(s().StartPipeline("b", "draft-review"));
  ASSERT_TRUE(s().StartPipeline("c", "draft-review"));
  ASSERT_TRUE(s().SetPipelineStatus("b", "approved"));

  // Only pipelines whose status is "active" are listed, so b drops out after being approved.
  auto active = s().ActivePipelines();
  ASSERT_TRUE(active) << active.error();
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].parent_task, "a");
  EXPECT_EQ((*active)[1].parent_task, "c");

  auto approved = s().PipelinesByStatus("approved");
  ASSERT_TRUE(approved) << approved.error();
  ASSERT_EQ(approved->size(), 1u);
  EXPECT_EQ((*approved)[0].parent_task, "b");

  // A status with no pipelines yields an empty list, not an error.
  auto none = s().PipelinesByStatus("failed");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// Landing copies the draft task's result into the parent and finishes both the parent task and the
// pipeline, but only when the pipeline is approved.
TEST_F(PipelinesTest, LandOnlyAnApprovedPipeline) {
  std::string parent = newTask("change it", "execute-review");
  std::string draft = newTask("execute stage");
  ASSERT_TRUE(s().CompleteTask(draft, "branch=ludra/x committed=true passed=true"));
  ASSERT_TRUE(s().StartPipeline(parent, "execute-review"));
  ASSERT_TRUE(s().SetDraftTask(parent, draft));

  auto refused = s().LandPipeline(parent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "pipeline for \"" + parent + "\" is \"active\", not approved — nothing to land");
  auto still = s().GetTask(parent);
  ASSERT_TRUE(still) << still.error();
  EXPECT_NE(still->status, "done");

  auto before = s().EventsSince(0);
  ASSERT_TRUE(before) << before.error();
  // The newest event id before landing, so EventsSince(last) returns only what landing emits.
  int64_t last = before->empty() ? 0 : before->back().id;

  ASSERT_TRUE(s().SetPipelineStatus(parent, "approved"));
  auto landed = s().LandPipeline(parent);
  ASSERT_TRUE(landed) << landed.error();
  // The landed result is the draft task's result_ref, which also becomes the parent's result.
  EXPECT_EQ(*landed, "branch=ludra/x committed=true passed=true");

  auto t = s().GetTask(parent);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->status, "done");
  EXPECT_EQ(t->result_ref, *landed);
  auto p = s().PipelineFor(parent);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->status, "done");
  auto events = s().EventsSince(last);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, "task.completed");
  EXPECT_EQ((*events)[0].task_id, parent);

  // Landing moved the pipeline to "done", so a second land is refused the same way.
  auto again = s().LandPipeline(parent);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "pipeline for \"" + parent + "\" is \"done\", not approved — nothing to land");
}

TEST_F(PipelinesTest, LandWithoutAReadableDraftGivesAnEmptyResult) {
  // With no draft set, or a draft id that names no task, landing still succeeds with an empty
  // result and finishes the parent.
  for (std::string draft : {"", "no-such-task"}) {
    std::string parent = newTask("draft: " + draft, "draft-review");
    ASSERT_TRUE(s().StartPipeline(parent, "draft-review"));
    if (!draft.empty()) {
      ASSERT_TRUE(s().SetDraftTask(parent, draft));
    }
    ASSERT_TRUE(s().SetPipelineStatus(parent, "approved"));
    auto landed = s().LandPipeline(parent);
    ASSERT_TRUE(landed) << landed.error();
    EXPECT_EQ(*landed, "") << draft;
    auto t = s().GetTask(parent);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->status, "done") << draft;
  }
}

TEST_F(PipelinesTest, LandWithoutARowIsNotFound) {
  auto r = s().LandPipeline("nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message, "pipeline for \"nope\": not found");
}

// ---- the reactor's moves ----

TEST_F(PipelinesTest, AMoveThatCannotCreateItsTaskNamesItselfAndTheParent) {
  // Each reactor move must create a task. Its error starts with its own verb and the parent, then
  // the creation error.
  struct Case {
    std::string want;
    std::function<Result<std::string>(Store&, const Task&)> move;
  };
  const Case cases[] = {
      {"create continuation for \"p1\": ",
       [](Store& s, const Task& t) { return s.ContinueDraft("p1", t); }},
      {"create review for \"p1\": ",
       [](Store& s, const Task& t) { return s.StartReview("p1", t); }},
      {"create shared review for \"p1\": ",
       [](Store& s, const Task& t) { return s.StartSharedReview("p1", "last", t); }},
      {"re-run first stage for \"p1\": ",
       [](Store& s, const Task& t) { return s.RerunFirstStage("p1", t); }},
  };
  ASSERT_TRUE(s().StartPipeline("p1", "draft-review"));
  // The trigger aborts every insert into tasks, so each move fails at "create task: disk on fire".
  Exec("CREATE TRIGGER boom BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  for (const Case& c : cases) {
    auto id = c.move(s(), MakeTask("stage", 2));
    ASSERT_FALSE(id) << c.want;
    EXPECT_EQ(id.error().message, c.want + "create task: disk on fire");
  }
  // "//0" means the draft and review ids are still empty and attempts still 0, so no failed move
  // changed the pipeline row.
  EXPECT_EQ(QueryText("SELECT draft_task || '/' || review_task || '/' || attempts FROM pipelines"),
            "//0");
}

// Both errors wrap the task-level failure with the parent they could not end, and not-found
// survives the wrapping.
TEST_F(PipelinesTest, EndingAPipelineNamesTheParentItCouldNotEnd) {
  auto done = s().FinishPipeline("nope", "r");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_not_found());
  EXPECT_EQ(done.error().message, "complete parent \"nope\": complete task \"nope\": not found");
  auto failed = s().FailPipeline("nope", "why");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "fail parent \"nope\": fail task \"nope\": not found");
}

// NextReviewStage raises review_stage and clears review_task together. The trigger fails only the
// review_task write, and the stage stays 0 as well.
TEST_F(PipelinesTest, NextReviewStageIsBothWritesOrNeither) {
  ASSERT_TRUE(s().StartPipeline("p1", "draft-review"));
  ASSERT_TRUE(s().SetReviewTask("p1", "r1"));
  Exec(
      "CREATE TRIGGER boom BEFORE UPDATE OF review_task ON pipelines "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  ASSERT_FALSE(s().NextReviewStage("p1", 1));
  auto p = s().PipelineFor("p1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->review_stage, 0);
  EXPECT_EQ(p->review_task, "r1");

  Exec("DROP TRIGGER boom");
  // Without the trigger both writes land: stage 1 and an empty review task.
  ASSERT_TRUE(s().NextReviewStage("p1", 1));
  p = s().PipelineFor("p1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->review_stage, 1);
  EXPECT_EQ(p->review_task, "");
}

}  // namespace
}  // namespace ludra::store
