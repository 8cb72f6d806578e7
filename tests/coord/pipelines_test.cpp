// Whole pipelines, each a short script of stage results, driven tick by tick. After the script the
// board (every task's type, capabilities, state, dependencies, references and brief) and the
// parent's pipeline row must be exactly as listed.
#include <string>
#include <vector>

#include "coord/reactor_fixture.h"

namespace ludra::coord::testing {
namespace {

// One scripted action: kDone completes the named task with text as its result, kFail fails it with
// text as the reason, kLand lands the pipeline whose parent is the named task, and kTick does
// nothing but lets the following tick run.
struct Step {
  enum Op { kTick, kDone, kFail, kLand } op;
  std::string task;  // "T<n>"
  // This holds the result or failure reason; it is empty for land and tick steps.
  std::string text;
};

Step Done(std::string task, std::string result) { return {Step::kDone, std::move(task), result}; }
Step Fail(std::string task, std::string reason) { return {Step::kFail, std::move(task), reason}; }
// Landing takes only the task, so no text is carried.
Step Land(std::string task) { return {Step::kLand, std::move(task), ""}; }
Step JustTick() { return {Step::kTick, "", ""}; }

struct Case {
  std::string name;
  std::string pipeline;
  std::vector<Step> steps;  // each step is followed by one tick; the script starts with one tick
  // These are the expected lines of the fixture's Board(), in creation order, with ids shown as
  // T-names.
  std::vector<std::string> board;
  std::string row;  // the parent's pipeline row
};

// This is the brief every review stage of T0 carries, quoted the way Board prints it.
const std::string kReviewT0 = "\"Review the draft for task T0\"";
// This is a passing outcome on branch x, reused where every shared part has to pass.
const std::string kPassX = "branch=x committed=true passed=true";

// Draft-review, per these cases: the first stage keeps the parent's type (coding) and needs
// can-code. Its result becomes the sole reference of a can-review stage that depends on it. Only
// the exact "approve" completes the parent with the draft's result, with no landing needed. Any
// other verdict raises attempts to 1 and starts a fresh draft and review; a second rejection fails
// the parent. A failed draft or review is left alone: no new stage appears, and the parent stays
// blocked.
const std::vector<Case>& Cases() {
  // Execute-review: a result that committed but did not pass on a named branch gets another
  // execute stage with "continue=b1" put first in its references, up to two continuations. After
  // that, the third unfinished result goes to review anyway. A result with nothing committed, or
  // with no outcome, goes to review at once. Approval leaves the row "approved" and the parent
  // blocked until LandPipeline, after which the parent takes the draft's result. A rejection
  // starts over with plain references and keeps the continuation count.
  static const std::vector<Case> cases = {
      {"DraftReviewApprovedCompletesWithTheDraft",
       "draft-review",
       {Done("T1", "the draft"), Done("T2", "approve")},
       {
           R"(T0 coding [] done deps=[] refs=[r1] "build it" draft-review -> "the draft")",
           R"(T1 coding [can-code] done deps=[] refs=[r1] "build it")",
           R"(T2 review [can-review] done deps=[T1] refs=["the draft"] )" + kReviewT0,
       },
       "done attempts=0 continuations=0 stage=0 draft=T1 review=T2 subtasks=[]"},

      {"DraftReviewCapitalApproveAndTrailingBlankReject",
       "draft-review",
       {Done("T1", "d1"), Done("T2", "Approve"), Done("T3", "d2"), Done("T4", "approve ")},
       {
           R"(T0 coding [] failed deps=[] refs=[r1] "build it" draft-review -> "review rejected after max attempts")",
           R"(T1 coding [can-code] done deps=[] refs=[r1] "build it")",
           R"(T2 review [can-review] done deps=[T1] refs=[d1] )" + kReviewT0,
           R"(T3 coding [can-code] done deps=[] refs=[r1] "build it")",
           R"(T4 review [can-review] done deps=[T3] refs=[d2] )" + kReviewT0,
       },
       "failed attempts=1 continuations=0 stage=0 draft=T3 review=T4 subtasks=[]"},

      {"ExecuteContinuedTwiceThenPassingApprovedAndLanded",
       "execute-review",
       {Done("T1", "branch=b1 committed=true passed=false\nran 3 tests"),
        Done("T2", "branch=b1 committed=true passed=false"),
        Done("T3", "branch=b1 committed=true passed=true"), Done("T4", "approve"), Land("T0")},
       {
           R"(T0 coding [] done deps=[] refs=[r1] "build it" execute-review -> "branch=b1 committed=true passed=true")",
           R"(T1 execute [can-execute] done deps=[] refs=[r1] "build it")",
           R"(T2 execute [can-execute] done deps=[] refs=[continue=b1 r1] "build it")",
           R"(T3 execute [can-execute] done deps=[] refs=[continue=b1 r1] "build it")",
           R"(T4 review [can-review] done deps=[T3] refs=["branch=b1 committed=true passed=true"] )" +
               kReviewT0,
       },
       "done attempts=0 continuations=2 stage=0 draft=T3 review=T4 subtasks=[]"},

      {"ExecuteThirdUnfinishedResultGoesToReviewApprovedWaitsToLand",
       "execute-review",
       {Done("T1", "branch=b1 committed=true passed=false"),
        Done("T2", "branch=b1 committed=true passed=false"),
        Done("T3", "branch=b1 committed=true passed=false"), Done("T4", "approve")},
       {
           R"(T0 coding [] blocked deps=[] refs=[r1] "build it" execute-review -> "")",
           R"(T1 execute [can-execute] done deps=[] refs=[r1] "build it")",
           R"(T2 execute [can-execute] done deps=[] refs=[continue=b1 r1] "build it")",
           R"(T3 execute [can-execute] done deps=[] refs=[continue=b1 r1] "build it")",
           R"(T4 review [can-review] done deps=[T3] refs=["branch=b1 committed=true passed=false"] )" +
               kReviewT0,
       },
       "approved attempts=0 continuations=2 stage=0 draft=T3 review=T4 subtasks=[]"},

      {"ExecuteNothingCommittedGoesToReviewAtOnce",
       "execute-review",
       {Done("T1", "branch=b1 committed=false passed=false")},
       {
           R"(T0 coding [] blocked deps=[] refs=[r1] "build it" execute-review -> "")",
           R"(T1 execute [can-execute] done deps=[] refs=[r1] "build it")",
           R"(T2 review [can-review] queued deps=[T1] refs=["branch=b1 committed=false passed=false"] )" +
               kReviewT0,
       },
       "active attempts=0 continuations=0 stage=0 draft=T1 review=T2 subtasks=[]"},

      {"ExecuteResultWithoutOutcomeGoesToReviewAtOnce",
       "execute-review",
       {Done("T1", "branch=b1 done")},
       {
           R"(T0 coding [] blocked deps=[] refs=[r1] "build it" execute-review -> "")",
           R"(T1 execute [can-execute] done deps=[] refs=[r1] "build it")",
           R"(T2 review [can-review] queued deps=[T1] refs=["branch=b1 done"] )" + kReviewT0,
       },
       "active attempts=0 continuations=0 stage=0 draft=T1 review=T2 subtasks=[]"},

      {"ExecuteRejectionStartsOverThenRejectionAtLastAttemptFails",
       "execute-review",
       {Done("T1", "branch=b1 committed=true passed=false"),
        Done("T2", "branch=b1 committed=true passed=true"), Done("T3", "needs work"),
        Done("T4", "branch=b2 committed=true passed=true"), Done("T5", "no")},
       {
           R"(T0 coding [] failed deps=[] refs=[r1] "build it" execute-review -> "review rejected after max attempts")",
           R"(T1 execute [can-execute] done deps=[] refs=[r1] "build it")",
           R"(T2 execute [can-execute] done deps=[] refs=[continue=b1 r1] "build it")",
           R"(T3 review [can-review] done deps=[T2] refs=["branch=b1 committed=true passed=true"] )" +
               kReviewT0,
           R"(T4 execute [can-execute] done deps=[] refs=[r1] "build it")",
           R"(T5 review [can-review] done deps=[T4] refs=["branch=b2 committed=true passed=true"] )" +
               kReviewT0,
       },
       "failed attempts=1 continuations=1 stage=0 draft=T4 review=T5 subtasks=[]"},

      {"FailedDraftIsLeftAlone",
       "execute-review",
       {Fail("T1", "crashed"), JustTick()},
       {
           R"(T0 coding [] blocked deps=[] refs=[r1] "build it" execute-review -> "")",
           R"(T1 execute [can-execute] failed deps=[] refs=[r1] "build it")",
       },
       "active attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[]"},

      {"FailedReviewIsLeftAlone",
       "draft-review",
       {Done("T1", "d"), Fail("T2", "crashed"), JustTick()},
       {
           R"(T0 coding [] blocked deps=[] refs=[r1] "build it" draft-review -> "")",
           R"(T1 coding [can-code] done deps=[] refs=[r1] "build it")",
           R"(T2 review [can-review] failed deps=[T1] refs=[d] )" + kReviewT0,
       },
       "active attempts=0 continuations=0 stage=0 draft=T1 review=T2 subtasks=[]"},

      {"PlanExecuteJunkAroundTheArraySubtasksLandedInTurn",
       "plan-execute",
       {Done("T1", "Here is the plan:\n[\"first\", \" \", \" second \"]\nGood luck."), JustTick(),
        Done("T4", "branch=s1 committed=true passed=true"), Done("T5", "approve"), Land("T2"),
        Done("T6", "branch=s2 committed=true passed=true"), Done("T7", "approve"), Land("T3")},
       {
           R"(T0 coding [] done deps=[] refs=[r1] "build it" plan-execute -> "decomposed into 2 subtasks, all landed")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
           R"(T2 coding [] done deps=[] refs=[r1] "first" execute-review -> "branch=s1 committed=true passed=true")",
           R"(T3 coding [] done deps=[T2] refs=[r1] "second" execute-review -> "branch=s2 committed=true passed=true")",
           R"(T4 execute [can-execute] done deps=[] refs=[r1] "first")",
           R"(T5 review [can-review] done deps=[T4] refs=["branch=s1 committed=true passed=true"] "Review the draft for task T2")",
           R"(T6 execute [can-execute] done deps=[] refs=[r1] "second")",
           R"(T7 review [can-review] done deps=[T6] refs=["branch=s2 committed=true passed=true"] "Review the draft for task T3")",
       },
       "done attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[T2 T3]"},

      {"PlanExecuteWithoutBracketsFails",
       "plan-execute",
       {Done("T1", "I would rather not.")},
       {
           R"(T0 coding [] failed deps=[] refs=[r1] "build it" plan-execute -> "decomposition: planner produced no usable subtasks")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
       },
       "failed attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[]"},

      {"PlanExecuteArrayOfNumbersFails",
       "plan-execute",
       {Done("T1", "[1, 2]")},
       {
           R"(T0 coding [] failed deps=[] refs=[r1] "build it" plan-execute -> "decomposition: planner produced no usable subtasks")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
       },
       "failed attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[]"},

      {"PlanExecuteFailedSubtaskFailsTheParent",
       "plan-execute",
       {Done("T1", R"(["a", "b"])"), Fail("T2", "given up")},
       {
           R"(T0 coding [] failed deps=[] refs=[r1] "build it" plan-execute -> "decomposition: a subtask failed")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
           R"(T2 coding [] failed deps=[] refs=[r1] "a" execute-review -> "given up")",
           R"(T3 coding [] queued deps=[T2] refs=[r1] "b" execute-review -> "")",
       },
       "failed attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[T2 T3]"},

      {"SharedPartsOnOneBranchOneReviewApprovedAndLanded",
       "plan-execute-shared",
       {Done("T1", R"(["p0", "p1", "p2"])"), Done("T2", kPassX), Done("T3", kPassX),
        Done("T4", kPassX), Done("T5", "approve"), Land("T0")},
       {
           R"(T0 coding [] done deps=[] refs=[r1] "build it" plan-execute-shared -> "branch=x committed=true passed=true")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
           R"(T2 execute [can-execute] done deps=[] refs=[r1] "p0")",
           R"(T3 execute [can-execute] done deps=[] refs=[continue=x r1] "p1")",
           R"(T4 execute [can-execute] done deps=[] refs=[continue=x r1] "p2")",
           R"(T5 review [can-review] done deps=[T4] refs=["branch=x committed=true passed=true"] "Review the decomposed change for task T0")",
       },
       "done attempts=0 continuations=0 stage=0 draft=T4 review=T5 subtasks=[T2 T3 T4]"},

      {"SharedPartsWaitBlockedUntilTheOneBeforePasses",
       "plan-execute-shared",
       {Done("T1", R"(["p0", "p1", "p2"])"), JustTick()},
       {
           R"(T0 coding [] blocked deps=[] refs=[r1] "build it" plan-execute-shared -> "")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
           R"(T2 execute [can-execute] queued deps=[] refs=[r1] "p0")",
           R"(T3 execute [can-execute] blocked deps=[] refs=[r1] "p1")",
           R"(T4 execute [can-execute] blocked deps=[] refs=[r1] "p2")",
       },
       "active attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[T2 T3 T4]"},

      {"SharedPartNotPassingFailsTheParent",
       "plan-execute-shared",
       {Done("T1", R"(["p0", "p1"])"), Done("T2", "branch=x committed=true passed=false")},
       {
           R"(T0 coding [] failed deps=[] refs=[r1] "build it" plan-execute-shared -> "decomposition(shared): a subtask did not reach a passing build")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
           R"(T2 execute [can-execute] done deps=[] refs=[r1] "p0")",
           R"(T3 execute [can-execute] blocked deps=[] refs=[r1] "p1")",
       },
       "failed attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[T2 T3]"},

      {"SharedFailedPartFailsTheParent",
       "plan-execute-shared",
       {Done("T1", R"(["p0", "p1"])"), Fail("T2", "boom")},
       {
           R"(T0 coding [] failed deps=[] refs=[r1] "build it" plan-execute-shared -> "decomposition(shared): a subtask failed")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
           R"(T2 execute [can-execute] failed deps=[] refs=[r1] "p0")",
           R"(T3 execute [can-execute] blocked deps=[] refs=[r1] "p1")",
       },
       "failed attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[T2 T3]"},

      {"SharedReviewRejectedFailsAtOnce",
       "plan-execute-shared",
       {Done("T1", R"(["p0"])"), Done("T2", kPassX), Done("T3", "reject")},
       {
           R"(T0 coding [] failed deps=[] refs=[r1] "build it" plan-execute-shared -> "decomposition(shared): review rejected")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
           R"(T2 execute [can-execute] done deps=[] refs=[r1] "p0")",
           R"(T3 review [can-review] done deps=[T2] refs=["branch=x committed=true passed=true"] "Review the decomposed change for task T0")",
       },
       "failed attempts=0 continuations=0 stage=0 draft=T2 review=T3 subtasks=[T2]"},

      {"SharedPartWithoutOutcomeCountsAsPassing",
       "plan-execute-shared",
       {Done("T1", R"(["p0", "p1"])"), Done("T2", "all fine")},
       {
           R"(T0 coding [] blocked deps=[] refs=[r1] "build it" plan-execute-shared -> "")",
           R"(T1 plan [can-code] done deps=[] refs=[r1] "PLAN build it")",
           R"(T2 execute [can-execute] done deps=[] refs=[r1] "p0")",
           R"(T3 execute [can-execute] queued deps=[] refs=[continue= r1] "p1")",
       },
       "active attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[T2 T3]"},
  };
  // Plan-execute: the plan stage's result becomes chained coding subtasks, each running its own
  // execute-review pipeline, and the parent is done once all have landed. A plan with no usable
  // strings, or a failed subtask, fails the parent. In the shared variant, the parts are execute
  // stages started one by one, each continuing the previous part's branch. One review follows the
  // last part. A failed part, a non-passing part or a rejection fails the parent at once, while a
  // part with no outcome counts as passing.
  return cases;
}

class PipelineScriptTest : public ReactorTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PipelineScriptTest, EndsAsListed) {
  // The parent is T0, and the first tick creates its first stage, T1.
  const Case& c = GetParam();
  std::string parent = AddParent(c.pipeline);
  Tick();
  // After each step one tick runs, so the board the next step names is the one that tick left. In
  // the plan-execute script, an extra JustTick is needed after the plan's tick before T2's own
  // pipeline adds T4.
  for (const Step& step : c.steps) {
    switch (step.op) {
      case Step::kTick:
        break;
      case Step::kDone:
        // Id maps "T<n>" by the current creation order, so a step may name only tasks that earlier
        // ticks have made.
        ASSERT_TRUE(st().CompleteTask(Id(step.task), step.text)) << step.task;
        break;
      case Step::kFail:
        ASSERT_TRUE(st().FailTask(Id(step.task), step.text)) << step.task;
        break;
      case Step::kLand: {
        auto landed = st().LandPipeline(Id(step.task));
        ASSERT_TRUE(landed) << step.task << ": " << landed.error();
        break;
      }
    }
    Tick();
  }
  // Whole-board equality means any extra, missing or reordered task fails the case.
  EXPECT_EQ(Board(), c.board);
  EXPECT_EQ(PipelineOf(parent), c.row);
  // Every stage takes its project and priority from the parent.
  for (const std::string& id : TaskIds()) {
    auto t = st().GetTask(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->project, "proj") << Name(id);
    EXPECT_EQ(t->priority, 2) << Name(id);
  }
}

// Test names come from Case::name, and googletest requires them to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Scripts, PipelineScriptTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ludra::coord::testing
