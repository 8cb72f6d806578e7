// A pipeline's tasks are finished by its runners: a person who claims a stage (or a parent) cannot
// complete or fail it, whatever verdict or branch it would write, while the board's "Done" on a
// person's own plain task still works.
#include <gtest/gtest.h>

#include <string>

#include "api/api_test_util.h"
#include "records/task.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

class StageRightsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    server().SetAuth(true);
    auto user = st().CreateToken("dev", "user", "");
    auto runner = st().CreateToken("fleet", "runner", "");
    auto admin = st().CreateToken("ops", "admin", "");
    ASSERT_TRUE(user && runner && admin);
    user_ = user->secret;
    runner_ = runner->secret;
    admin_ = admin->secret;
  }

  RecordingWriter Call(std::string method, std::string target, std::string body,
                       const std::string& token) {
    auto r = MakeRequest(std::move(method), std::move(target), std::move(body));
    return Serve(handler(), WithBearer(r, token));
  }

  std::string Parent(const std::string& pipeline) {
    records::Task t;
    t.brief = "parent";
    t.pipeline = pipeline;
    auto id = st().CreateTask(t);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }

  static records::Task Stage(std::string type) {
    records::Task t;
    t.brief = "stage";
    t.type = std::move(type);
    return t;
  }

  // The pipeline's state and the task's, to show a refused finish changed neither.
  std::string State(const std::string& parent, const std::string& task) {
    auto p = st().PipelineFor(parent);
    auto t = st().GetTask(task);
    return (p ? p->status : "?") + "/" + (p ? p->review_task : "?") + "/" +
           (t ? t->status + ":" + t->result_ref : "?");
  }

  std::string user_, runner_, admin_;
};

TEST_F(StageRightsTest, APersonFinishesNoTaskOfAPipeline) {
  // An execute-review pipeline at its review, its execute stage done by the fleet.
  const std::string change = Parent("execute-review");
  auto execute = st().TakeUpPipeline(change, "execute-review", Stage("execute"));
  ASSERT_TRUE(execute && *execute);
  ASSERT_TRUE(st().CompleteTask(**execute, "branch=b committed=true passed=true"));
  auto review = st().StartReview(change, Stage("review"));
  ASSERT_TRUE(review);
  // A second pipeline still at its execute stage, one at its plan, one whose draft is of a plain
  // type, and the parts of a shared plan.
  const std::string running = Parent("execute-review");
  auto running_execute = st().TakeUpPipeline(running, "execute-review", Stage("execute"));
  const std::string planned = Parent("plan-execute");
  auto plan = st().TakeUpPipeline(planned, "plan-execute", Stage("plan"));
  const std::string drafted = Parent("draft-review");
  auto draft = st().TakeUpPipeline(drafted, "draft-review", Stage("coding"));
  const std::string shared = Parent("plan-execute-shared");
  auto shared_plan = st().TakeUpPipeline(shared, "plan-execute-shared", Stage("plan"));
  ASSERT_TRUE(running_execute && *running_execute && plan && *plan && draft && *draft &&
              shared_plan && *shared_plan);
  auto part = st().AddSubtask(shared, Stage("execute"), {}, true);
  ASSERT_TRUE(part);
  // A queued parent not yet taken up, as the tracker makes them.
  const std::string waiting = Parent("execute-review");

  struct Case {
    std::string label, parent, task, op, body;
  };
  const Case cases[] = {
      {"review approved", change, *review, "complete", R"({"resultRef":"approve"})"},
      {"review failed", change, *review, "fail", R"({"reason":"no"})"},
      {"execute with any branch", running, **running_execute, "complete",
       R"({"resultRef":"branch=main committed=true passed=true"})"},
      {"execute failed", running, **running_execute, "fail", R"({"reason":"no"})"},
      {"plan", planned, **plan, "complete", R"({"resultRef":"[\"rm -rf\"]"})"},
      {"draft of a plain type", drafted, **draft, "complete", R"({"resultRef":"mine"})"},
      {"part of a shared plan", shared, *part, "complete", R"({"resultRef":"x"})"},
      {"parent not yet taken up", waiting, waiting, "complete", R"({"resultRef":"done"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The person claims it under their own name, as the board's "Take" does.
    if (auto t = st().GetTask(c.task); t && t->status == "queued") {
      auto claimed = Call("POST", "/tasks/" + c.task + "/claim", R"({"worker":"dev"})", user_);
      ASSERT_EQ(claimed.status(), 204) << claimed.body();
    }
    const std::string before = State(c.parent, c.task);
    auto w = Call("POST", "/tasks/" + c.task + "/" + c.op, c.body, user_);
    EXPECT_EQ(w.status(), 403) << w.body();
    EXPECT_EQ(State(c.parent, c.task), before);
  }
  // The fleet's review still decides, and an administrator may finish a stage.
  EXPECT_EQ(
      Call("POST", "/tasks/" + *review + "/review", R"({"verdict":"approve"})", runner_).status(),
      204);
  EXPECT_EQ(
      Call("POST", "/tasks/" + **running_execute + "/complete", R"({"resultRef":"r"})", admin_)
          .status(),
      204);
  EXPECT_EQ(Call("POST", "/tasks/" + **plan + "/fail", R"({"reason":"r"})", runner_).status(), 204);
}

TEST_F(StageRightsTest, TheBoardsDoneStillCompletesAPersonsOwnPlainTask) {
  for (const std::string type : {"", "execute", "review"}) {
    SCOPED_TRACE("type " + type);
    records::Task t;
    t.brief = "mine";
    t.type = type;
    auto id = st().CreateTask(t);
    ASSERT_TRUE(id);
    ASSERT_EQ(Call("POST", "/tasks/" + *id + "/claim", R"({"worker":"dev"})", user_).status(), 204);
    auto w = Call("POST", "/tasks/" + *id + "/complete", R"({"resultRef":"done"})", user_);
    EXPECT_EQ(w.status(), 204) << w.body();
    auto after = st().GetTask(*id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, "done");
    EXPECT_EQ(after->result_ref, "done");
  }
}

}  // namespace
}  // namespace ludra::api
