// The reactor's moves of more than one write, cut short by a failing statement: each leaves
// nothing of itself behind, and the next tick makes it once.
#include <gmock/gmock.h>

#include <string>

#include "coord/reactor_fixture.h"

namespace ludra::coord::testing {
namespace {

using ::testing::HasSubstr;

class MoveFaultTest : public ReactorTest {
 protected:
  // Everything a move may write: the board, the parent's row and the event log.
  std::string Picture(const std::string& parent) {
    std::string out;
    for (const std::string& line : Board()) out += line + "\n";
    auto events = st().EventsSince(0);
    EXPECT_TRUE(events) << events.error();
    return out + PipelineOf(parent) + "\nevents=" + std::to_string(events ? events->size() : 0);
  }

  // One tick while a trigger fails the statement it names ("BEFORE UPDATE OF ... ON ..."): the
  // tick must fail and leave the picture as it was.
  void FailedTickLeavesNothing(const std::string& parent, const std::string& statement) {
    std::string before = Picture(parent);
    Exec("CREATE TRIGGER boom " + statement + " BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    auto s = reactor().Tick();
    Exec("DROP TRIGGER boom");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, HasSubstr("disk on fire"));
    EXPECT_EQ(Picture(parent), before);
  }

  int EventsOf(std::string_view kind, const std::string& task) {
    auto events = st().EventsSince(0);
    EXPECT_TRUE(events) << events.error();
    int n = 0;
    for (const auto& e : events.value_or(json::List<records::Event>{})) {
      if (e.kind == kind && e.task_id == task) ++n;
    }
    return n;
  }

  // A "draft-review" parent whose draft T1 is done with the given result.
  std::string DraftDone(std::string_view result) {
    std::string parent = AddParent("draft-review");
    Tick();
    EXPECT_TRUE(st().CompleteTask(Id("T1"), result));
    return parent;
  }

  // The same parent with review T2 done with the given verdict.
  std::string ReviewDone(std::string_view verdict) {
    std::string parent = DraftDone("the draft");
    Tick();
    EXPECT_TRUE(st().CompleteTask(Id("T2"), verdict));
    return parent;
  }
};

TEST_F(MoveFaultTest, Continuation) {
  std::string parent = DraftDone("branch=b1 committed=true passed=false");
  FailedTickLeavesNothing(parent, "BEFORE UPDATE OF draft_task ON pipelines");
  Tick();
  Tick();
  EXPECT_EQ(TaskIds().size(), 3u);
  EXPECT_EQ(PipelineOf(parent),
            "active attempts=0 continuations=1 stage=0 draft=T2 review=- subtasks=[]");
  EXPECT_EQ(Board()[2], R"(T2 coding [can-code] queued deps=[] refs=[continue=b1 r1] "build it")");
}

TEST_F(MoveFaultTest, ReviewOfADraft) {
  std::string parent = DraftDone("the draft");
  FailedTickLeavesNothing(parent, "BEFORE UPDATE OF review_task ON pipelines");
  Tick();
  Tick();
  EXPECT_EQ(TaskIds().size(), 3u);
  EXPECT_EQ(PipelineOf(parent),
            "active attempts=0 continuations=0 stage=0 draft=T1 review=T2 subtasks=[]");
}

TEST_F(MoveFaultTest, RerunAfterARejection) {
  std::string parent = ReviewDone("reject");
  FailedTickLeavesNothing(parent, "BEFORE UPDATE OF draft_task ON pipelines");
  Tick();
  EXPECT_EQ(StatusOf(parent), "blocked");  // one rejection of two allowed
  EXPECT_EQ(TaskIds().size(), 4u);
  EXPECT_EQ(PipelineOf(parent),
            "active attempts=1 continuations=0 stage=0 draft=T3 review=- subtasks=[]");
}

TEST_F(MoveFaultTest, FinishingAnApprovedDraft) {
  std::string parent = ReviewDone("approve");
  FailedTickLeavesNothing(parent, "BEFORE UPDATE OF status ON pipelines");
  Tick();
  Tick();
  EXPECT_EQ(StatusOf(parent), "done");
  EXPECT_EQ(EventsOf("task.completed", parent), 1);
  EXPECT_THAT(PipelineOf(parent), HasSubstr("done "));
}

TEST_F(MoveFaultTest, FailingAParentAfterTheLastRejection) {
  std::string parent = ReviewDone("reject");
  Tick();  // the second draft, T3
  ASSERT_TRUE(st().CompleteTask(Id("T3"), "again"));
  Tick();  // its review, T4
  ASSERT_TRUE(st().CompleteTask(Id("T4"), "reject"));
  FailedTickLeavesNothing(parent, "BEFORE UPDATE OF status ON pipelines");
  Tick();
  Tick();
  EXPECT_EQ(StatusOf(parent), "failed");
  EXPECT_EQ(EventsOf("task.failed", parent), 1);
  EXPECT_THAT(PipelineOf(parent), HasSubstr("failed "));
}

TEST_F(MoveFaultTest, ReadyingTheNextSharedPart) {
  std::string parent = AddParent("plan-execute-shared");
  Tick();
  ASSERT_TRUE(st().CompleteTask(Id("T1"), R"(["a", "b"])"));
  Tick();
  ASSERT_TRUE(st().CompleteTask(Id("T2"), "branch=b1 committed=true passed=true"));
  FailedTickLeavesNothing(parent, "BEFORE UPDATE OF status ON tasks WHEN NEW.status = 'queued'");
  Tick();
  EXPECT_EQ(Board()[3], R"(T3 execute [can-execute] queued deps=[] refs=[continue=b1 r1] "b")");
}

TEST_F(MoveFaultTest, ReviewOfASharedChange) {
  std::string parent = AddParent("plan-execute-shared");
  Tick();
  ASSERT_TRUE(st().CompleteTask(Id("T1"), R"(["a"])"));
  Tick();
  ASSERT_TRUE(st().CompleteTask(Id("T2"), "branch=b1 committed=true passed=true"));
  FailedTickLeavesNothing(parent, "BEFORE UPDATE OF review_task ON pipelines");
  Tick();
  Tick();
  EXPECT_EQ(TaskIds().size(), 4u);
  EXPECT_EQ(PipelineOf(parent),
            "active attempts=0 continuations=0 stage=0 draft=T2 review=T3 subtasks=[T2]");
}

}  // namespace
}  // namespace ludra::coord::testing
