// The reactor's starts, its limits and its failures: what a tick does when a dependency is open, a
// row already exists, a store operation fails, or a decomposition is cut short.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "coord/reactor_fixture.h"

namespace ludra::coord::testing {
namespace {

using ::testing::HasSubstr;

TEST(ReactorShape, StagesAndLimits) {
  // Here the reactor is built over an in-memory store only to query its stage specs and limits; no
  // tick runs.
  auto s = store::Store::Open(":memory:");
  ASSERT_TRUE(s) << s.error();
  Reactor r(**s);
  struct Case {
    std::string template_name, type;
    std::vector<std::string> caps;
  };
  const std::vector<Case> cases = {
      {"draft-review", "prompt", {"can-code"}},
      {"execute-review", "execute", {"can-execute"}},
      {"plan-execute", "plan", {"can-code"}},
      {"plan-execute-shared", "plan", {"can-code"}},
  };
  // Every template the store holds back for the reactor has its first stage here.
  ASSERT_EQ(cases.size(), records::kPipelineTemplates.size());
  for (const auto& c : cases) {
    EXPECT_TRUE(records::IsPipelineTemplate(c.template_name)) << c.template_name;
    // For draft-review, the type given here ("prompt") is passed through to the first stage. The
    // other templates fix their own first-stage type.
    StageKind stage = r.firstStageSpec(c.template_name, "prompt");
    EXPECT_EQ(stage.type, c.type) << c.template_name;
    EXPECT_EQ(std::vector<std::string>(stage.caps), c.caps) << c.template_name;
  }
  // Every review stage number, negative or past the end, maps to the same can-review capability.
  for (int64_t stage : {-3, 0, 1, 7}) {
    EXPECT_EQ(std::vector<std::string>(r.reviewCapsFor(stage)),
              std::vector<std::string>{"can-review"})
        << stage;
  }
  EXPECT_EQ(r.maxAttempts(), 2);
  EXPECT_EQ(r.maxContinuations(), 2);
  // Template names are case-sensitive, and the empty text is not a template.
  EXPECT_FALSE(records::IsPipelineTemplate("Draft-Review"));
  EXPECT_FALSE(records::IsPipelineTemplate(""));
  EXPECT_FALSE(isPlanExecute("execute-review"));
}

TEST_F(ReactorTest, ParentWaitsQueuedUntilItsDependenciesAreDone) {
  // T0 is a plain task with no pipeline. The parent, T1, depends on it.
  std::string dep = AddParent("");  // a plain task
  std::string parent = AddParent("execute-review", "build it", L({dep}));
  // While the dependency is open, the tick neither starts a pipeline nor changes the parent's
  // state.
  Tick();
  EXPECT_EQ(StatusOf(parent), "queued");
  EXPECT_EQ(PipelineOf(parent), "none");
  ASSERT_TRUE(st().CompleteTask(dep, "ok"));
  Tick();
  // Once T0 is done, the next tick blocks the parent and creates its draft, T2.
  EXPECT_EQ(StatusOf(parent), "blocked");
  EXPECT_EQ(PipelineOf(parent),
            "active attempts=0 continuations=0 stage=0 draft=T2 review=- subtasks=[]");
}

TEST_F(ReactorTest, ParentWithARowIsNeverStartedAgain) {
  for (std::string state : {"active", "failed", "done"}) {
    std::string parent = AddParent("draft-review");
    // StartPipeline writes only the row, with no stage. Whatever the row's status, the tick must
    // leave the parent queued and create no task.
    ASSERT_TRUE(st().StartPipeline(parent, "draft-review"));
    ASSERT_TRUE(st().SetPipelineStatus(parent, state));
    size_t before = TaskIds().size();
    Tick();
    EXPECT_EQ(StatusOf(parent), "queued") << state;
    EXPECT_EQ(TaskIds().size(), before) << state;
  }
}

TEST_F(ReactorTest, OtherPipelineTextsArePlainTasks) {
  // "review-only" is not a template, so the parent is treated as an ordinary task.
  std::string parent = AddParent("review-only");
  Tick();
  EXPECT_EQ(StatusOf(parent), "queued");
  EXPECT_EQ(PipelineOf(parent), "none");
  EXPECT_EQ(TaskIds().size(), 1u);
}

TEST_F(ReactorTest, NoWorkerGetsAParentBeforeItsPipelineStarts) {
  auto w = st().RegisterWorker("w", L({"can-code", "can-execute", "can-review"}));
  ASSERT_TRUE(w);
  std::string parent = AddParent("draft-review");
  // In reactor-driven mode the queued pipeline parent is not handed out, even to a worker with
  // every capability.
  auto none = st().ClaimNext(w->id, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  Tick();
  auto claimed = st().ClaimNext(w->id, "");
  ASSERT_TRUE(claimed && claimed->has_value());
  EXPECT_EQ(Name((*claimed)->id), "T1");  // the draft stage, never the parent
}

TEST_F(ReactorTest, AParentIsEitherClaimedOrStartedNeverBoth) {
  // Workers without capabilities can take a parent (it requires none) but no stage task.
  constexpr int kWorkers = 3;
  std::vector<std::string> workers;
  for (int i = 0; i < kWorkers; ++i) {
    auto w = st().RegisterWorker("w" + std::to_string(i), L({}));
    ASSERT_TRUE(w) << w.error();
    workers.push_back(w->id);
  }
  // Tenant stores hand out queued parents until the reactor blocks them; the main store holds
  // them back until their pipeline starts. Neither may start a parent a worker holds.
  for (bool reactor_driven : {true, false}) {
    st().SetReactorDriven(reactor_driven);
    for (int round = 0; round < 100; ++round) {
      std::string parent = AddParent("draft-review");
      std::atomic<bool> ticked{false};
      std::atomic<int> claims{0};
      std::vector<std::thread> claimers;
      for (const std::string& w : workers) {
        // Each claimer takes a copy of its worker id; the other captured state is shared by
        // reference with this thread.
        claimers.emplace_back([&, w] {
          // One more claim after the tick, so a parent left queued is always taken.
          for (bool last = false; !last;) {
            last = ticked;
            auto t = st().ClaimNext(w, "");
            ASSERT_TRUE(t) << t.error();
            if (*t && (**t).id == parent) ++claims;
          }
        });
      }
      // The tick runs on this thread while the claimers race it, and ticked is set only after the
      // tick returns.
      auto s = reactor().Tick();
      ticked = true;
      for (auto& c : claimers) c.join();
      ASSERT_TRUE(s) << s.error();
      auto row = st().PipelineFor(parent);
      const std::string where =
          "round " + std::to_string(round) + (reactor_driven ? " (main)" : " (tenant)");
      // If a row exists, the tick won the race: no worker may hold the parent, and its draft was
      // recorded.
      if (row) {
        EXPECT_EQ(claims, 0) << where;
        EXPECT_EQ(StatusOf(parent), "blocked") << where;
        EXPECT_NE(row->draft_task, "") << where;
      } else {
        // With no row, exactly one worker claimed this round's parent; claims counts only this
        // parent's id.
        EXPECT_EQ(claims, 1) << where;
        EXPECT_EQ(StatusOf(parent), "claimed") << where;
      }
    }
  }
}

TEST_F(ReactorTest, CountersAtTheirLargestStoredValueNeverWrapAround) {
  // This is the largest signed 64-bit value, written straight into the column after the review
  // exists.
  constexpr std::string_view kLargest = "9223372036854775807";
  struct Case {
    std::string column, verdict, want_parent, want_pipeline;
  };
  const std::vector<Case> cases = {
      // Past every attempt: the rejection fails the parent instead of running the stage again.
      {"attempts", "reject", "failed review rejected after max attempts", "failed"},
      // Past the last review stage: the approval completes the parent.
      {"review_stage", "approve", "done d", "done"},
  };
  for (const Case& c : cases) {
    std::string parent = AddParent("draft-review");
    Tick();
    auto draft = st().PipelineFor(parent)->draft_task;
    ASSERT_TRUE(st().CompleteTask(draft, "d"));
    Tick();
    auto review = st().PipelineFor(parent)->review_task;
    ASSERT_NE(review, "") << c.column;
    // The SQL sets one counter to its maximum for this parent only. The reactor must then act on
    // the verdict without incrementing the counter.
    Exec("UPDATE pipelines SET " + c.column + " = " + std::string(kLargest) +
         " WHERE parent_task = '" + parent + "'");
    ASSERT_TRUE(st().CompleteTask(review, c.verdict));
    // The task count is taken before the tick, so the final check proves the tick made no new
    // stage.
    size_t tasks = TaskIds().size();
    Tick();
    auto t = st().GetTask(parent);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->status + " " + t->result_ref, c.want_parent) << c.column;
    auto p = st().PipelineFor(parent);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->status, c.want_pipeline) << c.column;
    // The stored counter is still the maximum, so it was neither incremented nor wrapped.
    EXPECT_EQ(std::to_string(c.column == "attempts" ? p->attempts : p->review_stage), kLargest)
        << c.column;
    EXPECT_EQ(TaskIds().size(), tasks) << c.column;
  }
}

TEST_F(ReactorTest, FailingStepEndsTheTickAndLaterPassesWaitForTheNext) {
  // A plan ready to decompose, behind a pipeline whose draft cannot be read.
  std::string plan_parent = AddParent("plan-execute");
  Tick();
  ASSERT_TRUE(st().CompleteTask(Id("T1"), R"(["a"])"));
  std::string broken = AddParent("draft-review");
  ASSERT_TRUE(st().StartPipeline(broken, "draft-review"));
  // The draft id points to no task, so reading this pipeline's draft fails with not-found.
  ASSERT_TRUE(st().SetDraftTask(broken, "0123456789abcdef"));

  // The broken pipeline's error ends the tick before the plan parent's subtasks are made. Its row
  // still shows an empty list.
  auto s = reactor().Tick();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, HasSubstr("get draft \"0123456789abcdef\": "));
  EXPECT_TRUE(s.error().is_not_found());
  EXPECT_EQ(PipelineOf(plan_parent),
            "active attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[]");

  // The reactor skips a failed row, so the next tick gets past it and creates T3, the first
  // subtask (T2 is the broken parent).
  ASSERT_TRUE(st().SetPipelineStatus(broken, "failed"));
  Tick();
  EXPECT_EQ(PipelineOf(plan_parent),
            "active attempts=0 continuations=0 stage=0 draft=T1 review=- subtasks=[T3]");
}

TEST_F(ReactorTest, RowWithoutAStageDoesNotStopOtherPipelines) {
  // A start that failed after its row was written leaves a row with no plan stage.
  std::string stuck = AddParent("plan-execute-shared");
  // This row exists with no plan stage. The tick must still serve "other", whose draft becomes T2
  // and review T3, while leaving "stuck" queued.
  ASSERT_TRUE(st().StartPipeline(stuck, "plan-execute-shared"));
  std::string other = AddParent("draft-review");
  Tick();
  ASSERT_TRUE(st().CompleteTask(Id("T2"), "d"));
  Tick();
  EXPECT_EQ(PipelineOf(other),
            "active attempts=0 continuations=0 stage=0 draft=T2 review=T3 subtasks=[]");
  EXPECT_EQ(StatusOf(stuck), "queued");
}

TEST_F(ReactorTest, PlanOfTwentyFiveGivesTwentySubtasksEachAfterTheOneBefore) {
  std::string parent = AddParent("plan-execute");
  Tick();
  std::string plan = "[";
  // This builds ["s0","s1",...,"s24"] with no spaces. The parse keeps s0 to s19, and each subtask
  // depends on the one before.
  for (int i = 0; i < 25; ++i) plan += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  ASSERT_TRUE(st().CompleteTask(Id("T1"), plan + "]"));
  Tick();
  auto p = st().PipelineFor(parent);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->subtasks.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    auto t = st().GetTask(p->subtasks[i]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->brief, "s" + std::to_string(i));
    EXPECT_EQ(t->deps, i == 0 ? records::StrList{} : L({p->subtasks[i - 1]}));
  }
}

// ---- a decomposition cut short ----

class DecompositionFaultTest : public ReactorTest {
 protected:
  // Creating a task with this brief fails until Heal.
  void BreakCreationOf(std::string_view brief) {
    // The SQLite trigger aborts any insert with this brief. Every break uses the trigger name
    // "boom", so only one can exist before Heal drops it.
    Exec("CREATE TRIGGER boom BEFORE INSERT ON tasks WHEN NEW.brief = '" + std::string(brief) +
         "' BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  }
  // Recording a list of n subtasks fails until Heal.
  void BreakRecordingOf(int n) {
    // This aborts any update that would store a subtask list of exactly n entries, counted by
    // json_array_length.
    Exec(
        "CREATE TRIGGER boom BEFORE UPDATE OF subtasks ON pipelines WHEN "
        "json_array_length(NEW.subtasks) = " +
        std::to_string(n) + " BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  }
  void Heal() { Exec("DROP TRIGGER boom"); }

  // How many subtasks (not their own stages) carry the brief.
  int CountSubtasks(std::string_view brief) {
    int n = 0;
    for (const auto& id : TaskIds()) {
      auto t = st().GetTask(id);
      // Only tasks of type "coding" with this brief are counted.
      if (t && t->brief == brief && t->type == "coding") ++n;
    }
    return n;
  }
};

TEST_F(DecompositionFaultTest, PlanExecuteResumesAfterTheRecordedSubtasks) {
  std::string parent = AddParent("plan-execute");
  Tick();
  ASSERT_TRUE(st().CompleteTask(Id("T1"), R"(["a", "b", "c"])"));
  BreakCreationOf("b");
  // Two failing ticks show that a retry does not create "a" a second time; it stays the one
  // recorded subtask, T2.
  for (int i = 0; i < 2; ++i) {
    auto s = reactor().Tick();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, HasSubstr("create subtask for \"" + parent + "\": "));
    EXPECT_THAT(s.error().message, HasSubstr("disk on fire"));
  }
  EXPECT_EQ(CountSubtasks("a"), 1);
  EXPECT_THAT(PipelineOf(parent), HasSubstr("subtasks=[T2]"));

  // The recorded subtask already landed: the shorter list must not complete the parent.
  ASSERT_TRUE(st().CompleteTask(Id("T2"), "landed"));
  Heal();
  Tick();
  EXPECT_EQ(StatusOf(parent), "blocked");
  EXPECT_EQ(CountSubtasks("a"), 1);
  EXPECT_EQ(CountSubtasks("b"), 1);
  EXPECT_EQ(CountSubtasks("c"), 1);
  auto p = st().PipelineFor(parent);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->subtasks.size(), 3u);
  EXPECT_EQ(Names(st().GetTask(p->subtasks[1])->deps), "[" + Name(p->subtasks[0]) + "]");
  EXPECT_EQ(Names(st().GetTask(p->subtasks[2])->deps), "[" + Name(p->subtasks[1]) + "]");
}

TEST_F(DecompositionFaultTest, SharedPartThatCannotBeRecordedIsNeverMadeAndIsMadeOnceAfter) {
  std::string parent = AddParent("plan-execute-shared");
  Tick();
  ASSERT_TRUE(st().CompleteTask(Id("T1"), R"(["a", "b", "c"])"));
  // With a three-part plan, recording the list of two parts fails.
  BreakRecordingOf(2);
  auto s = reactor().Tick();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, HasSubstr("disk on fire"));
  EXPECT_EQ(CountSubtasks("b"), 0);  // the part that could not be recorded was never made
  Heal();
  // After Heal, one tick makes exactly three parts. Only the first is queued, and the five-line
  // board proves that no duplicate exists.
  Tick();
  auto p = st().PipelineFor(parent);
  ASSERT_TRUE(p);
  EXPECT_EQ(Names(p->subtasks), "[T2 T3 T4]");
  EXPECT_EQ(Board()[2], R"(T2 execute [can-execute] queued deps=[] refs=[r1] "a")");
  EXPECT_EQ(Board()[3], R"(T3 execute [can-execute] blocked deps=[] refs=[r1] "b")");
  EXPECT_EQ(Board()[4], R"(T4 execute [can-execute] blocked deps=[] refs=[r1] "c")");
  EXPECT_EQ(Board().size(), 5u);
}

// ---- the loop ----

TEST_F(ReactorTest, RunLogsAFailedTickAndGoesOn) {
  std::string broken = AddParent("draft-review");
  ASSERT_TRUE(st().StartPipeline(broken, "draft-review"));
  // This pipeline's draft cannot be read, so every tick the loop runs fails.
  ASSERT_TRUE(st().SetDraftTask(broken, "0123456789abcdef"));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Each log line is appended under the mutex, and any waiter is woken.
  log::set_output_for_test([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
    cv.notify_all();
  });
  std::stop_source stop;
  // The loop ticks every 5 ms until stop is requested.
  std::jthread loop([&] { reactor().Run(stop.get_token(), std::chrono::milliseconds(5)); });
  {
    std::unique_lock lock(mu);
    // Two logged lines show the loop kept ticking after a failed tick.
    cv.wait(lock, [&] { return lines.size() >= 2; });
  }
  stop.request_stop();
  loop.join();
  // The log output is restored after the loop has joined, so no later line reaches lines.
  log::set_output_for_test(nullptr);
  // Each line must be a date and time, then "reactor tick: " and the full nested error chain.
  const std::regex want(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} reactor tick: get draft "
      "\"0123456789abcdef\": get task \"0123456789abcdef\": not found\n");
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(std::regex_match(lines[i], want)) << lines[i];
}

}  // namespace
}  // namespace ludra::coord::testing
