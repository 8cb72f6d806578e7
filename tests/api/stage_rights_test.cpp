// A pipeline's tasks are claimed and finished by its runners: a person neither claims a stage (or a
// parent) nor completes or fails one, whatever verdict or branch it would write, while the board's
// "Done" on a person's own plain task still works.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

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

  // A task of each kind a pipeline has, each queued: a parent not yet taken up, a draft of a plain
  // type, a plan, an execute stage, a review (its execute stage done by the fleet) and a part of a
  // shared plan.
  struct PipelineTask {
    std::string label, parent, task;
  };
  std::vector<PipelineTask> TasksOfEachKind() {
    const std::string change = Parent("execute-review");
    auto execute = st().TakeUpPipeline(change, "execute-review", Stage("execute"));
    EXPECT_TRUE(execute && *execute);
    if (!execute || !*execute) return {};
    EXPECT_TRUE(st().CompleteTask(**execute, "branch=b committed=true passed=true"));
    auto review = st().StartReview(change, Stage("review"));
    const std::string running = Parent("execute-review");
    auto running_execute = st().TakeUpPipeline(running, "execute-review", Stage("execute"));
    const std::string planned = Parent("plan-execute");
    auto plan = st().TakeUpPipeline(planned, "plan-execute", Stage("plan"));
    const std::string drafted = Parent("draft-review");
    auto draft = st().TakeUpPipeline(drafted, "draft-review", Stage("coding"));
    const std::string shared = Parent("plan-execute-shared");
    auto shared_plan = st().TakeUpPipeline(shared, "plan-execute-shared", Stage("plan"));
    EXPECT_TRUE(review && running_execute && *running_execute && plan && *plan && draft && *draft &&
                shared_plan && *shared_plan);
    if (!review || !running_execute || !*running_execute || !plan || !*plan || !draft || !*draft ||
        !shared_plan || !*shared_plan) {
      return {};
    }
    auto part = st().AddSubtask(shared, Stage("execute"), {}, true);
    EXPECT_TRUE(part);
    // As the tracker makes them.
    const std::string waiting = Parent("execute-review");
    return {{"review", change, *review},
            {"execute", running, **running_execute},
            {"plan", planned, **plan},
            {"draft of a plain type", drafted, **draft},
            {"part of a shared plan", shared, part ? *part : ""},
            {"parent not yet taken up", waiting, waiting}};
  }

  // A person's session: the account and the session's secret.
  std::pair<records::Account, std::string> Session(const std::string& name,
                                                   const std::string& role) {
    auto a = st().CreateAccount(name, "correct horse", "", role, "");
    EXPECT_TRUE(a) << a.error();
    if (!a) return {};
    auto s = st().CreateSessionToken(*a, 3600);
    EXPECT_TRUE(s) << s.error();
    return {*a, s ? s->secret : ""};
  }

  // Each way an account ends, by its identifier.
  struct Way {
    std::string label;
    std::function<Status(const std::string&)> end;
  };
  std::vector<Way> WaysAnAccountEnds() {
    return {
        {"disable", [this](const std::string& id) { return st().SetAccountDisabled(id, true); }},
        {"delete", [this](const std::string& id) { return st().DeleteAccount(id); }},
        {"disable over the API",
         [this](const std::string& id) -> Status {
           auto w = Call("POST", "/accounts/" + id + "/disable", R"({"disabled":true})", admin_);
           if (w.status() != 204) return fail(Errc::other, w.body());
           return {};
         }},
    };
  }

  std::string StatusOf(const std::string& task) {
    auto t = st().GetTask(task);
    return t ? t->status + ":" + t->assigned_worker : "?";
  }

  std::string user_, runner_, admin_;
};

TEST_F(StageRightsTest, APersonFinishesNoTaskOfAPipeline) {
  std::vector<PipelineTask> kinds = TasksOfEachKind();
  ASSERT_FALSE(kinds.empty());
  auto find = [&](std::string_view label) {
    for (const PipelineTask& k : kinds) {
      if (k.label == label) return k;
    }
    ADD_FAILURE() << label;
    return PipelineTask{};
  };
  const PipelineTask review = find("review"), execute = find("execute"), plan = find("plan"),
                     draft = find("draft of a plain type"), part = find("part of a shared plan"),
                     waiting = find("parent not yet taken up");

  struct Case {
    std::string label, parent, task, op, body;
  };
  const Case cases[] = {
      {"review approved", review.parent, review.task, "complete", R"({"resultRef":"approve"})"},
      {"review failed", review.parent, review.task, "fail", R"({"reason":"no"})"},
      {"execute with any branch", execute.parent, execute.task, "complete",
       R"({"resultRef":"branch=main committed=true passed=true"})"},
      {"execute failed", execute.parent, execute.task, "fail", R"({"reason":"no"})"},
      {"plan", plan.parent, plan.task, "complete", R"({"resultRef":"[\"rm -rf\"]"})"},
      {"draft of a plain type", draft.parent, draft.task, "complete", R"({"resultRef":"mine"})"},
      {"part of a shared plan", part.parent, part.task, "complete", R"({"resultRef":"x"})"},
      {"parent not yet taken up", waiting.parent, waiting.task, "complete",
       R"({"resultRef":"done"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Held under the person's name, as an administrator may hand it to them.
    if (auto t = st().GetTask(c.task); t && t->status == "queued") {
      auto claimed = Call("POST", "/tasks/" + c.task + "/claim", R"({"worker":"dev"})", admin_);
      ASSERT_EQ(claimed.status(), 204) << claimed.body();
    }
    const std::string before = State(c.parent, c.task);
    auto w = Call("POST", "/tasks/" + c.task + "/" + c.op, c.body, user_);
    EXPECT_EQ(w.status(), 403) << w.body();
    EXPECT_EQ(State(c.parent, c.task), before);
  }
  // The fleet's review still decides, and an administrator may finish a stage.
  EXPECT_EQ(Call("POST", "/tasks/" + review.task + "/review", R"({"verdict":"approve"})", runner_)
                .status(),
            204);
  EXPECT_EQ(
      Call("POST", "/tasks/" + execute.task + "/complete", R"({"resultRef":"r"})", admin_).status(),
      204);
  EXPECT_EQ(Call("POST", "/tasks/" + plan.task + "/fail", R"({"reason":"r"})", runner_).status(),
            204);
}

// Nor does a person claim one: their claim is refused and leaves the task in the queue, where a
// runner still takes it.
TEST_F(StageRightsTest, APersonClaimsNoTaskOfAPipelineARunnerDoes) {
  const std::string dev_session = Session("pat", "user").second;
  const std::string admin_session = Session("root", "admin").second;
  struct Person {
    std::string label, secret, name;
  };
  const Person people[] = {
      {"a user's token", user_, "dev"},
      {"a user's session", dev_session, "pat"},
      {"an administrator's session", admin_session, "root"},
  };
  std::vector<PipelineTask> kinds = TasksOfEachKind();
  ASSERT_EQ(kinds.size(), 6u);
  for (const PipelineTask& k : kinds) {
    SCOPED_TRACE(k.label);
    ASSERT_EQ(StatusOf(k.task), "queued:");
    for (const Person& p : people) {
      SCOPED_TRACE(p.label);
      auto w = Call("POST", "/tasks/" + k.task + "/claim", R"({"worker":")" + p.name + R"("})",
                    p.secret);
      EXPECT_EQ(w.status(), 403) << w.body();
      EXPECT_EQ(StatusOf(k.task), "queued:");
    }
    auto w = Call("POST", "/tasks/" + k.task + "/claim", R"({"worker":"runner-1"})", runner_);
    EXPECT_EQ(w.status(), 204) << w.body();
    EXPECT_EQ(StatusOf(k.task), "claimed:runner-1");
  }
}

// A person's own claims go back to the queue when their account is disabled or deleted: no one
// is left who may finish them. Another person's claims stay.
TEST_F(StageRightsTest, APersonsClaimsGoBackWhenTheirAccountEnds) {
  const std::vector<Way> ways = WaysAnAccountEnds();
  const std::string stays = Session("stays", "user").second;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.label);
    auto [account, secret] = Session("p-" + std::to_string(&way - ways.data()), "user");
    records::Task t;
    t.brief = "plain";
    auto mine = st().CreateTask(t);
    auto other = st().CreateTask(t);
    ASSERT_TRUE(mine && other);
    ASSERT_EQ(Call("POST", "/tasks/" + *mine + "/claim",
                   R"({"worker":")" + account.username + R"("})", secret)
                  .status(),
              204);
    ASSERT_EQ(Call("POST", "/tasks/" + *other + "/claim", R"({"worker":"stays"})", stays).status(),
              204);
    ASSERT_TRUE(way.end(account.id));
    EXPECT_EQ(StatusOf(*mine), "queued:");
    EXPECT_EQ(StatusOf(*other), "claimed:stays");
    auto events = st().EventsSince(0);
    ASSERT_TRUE(events);
    ASSERT_FALSE(events->empty());
    EXPECT_EQ(events->back().kind, "task.released");
    EXPECT_EQ(events->back().task_id, *mine);
  }
}

// What a person claimed under a worker they registered goes back with their account too, whether
// the claim named the worker or its id, and whatever role the account holds by then; a runner's
// worker, registered with the fleet's token, keeps its claim.
TEST_F(StageRightsTest, ClaimsUnderAPersonsWorkersGoBackWhenTheirAccountEnds) {
  const std::vector<Way> ways = WaysAnAccountEnds();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.label);
    const std::string tag = std::to_string(&way - ways.data());
    const std::string fleet_box = "fleet-" + tag;
    auto fleet = Call("POST", "/workers/register", R"({"name":")" + fleet_box + R"("})", runner_);
    ASSERT_EQ(fleet.status(), 200) << fleet.body();
    // Registered by one of the person's sessions while the account was a runner's; the person
    // then works as a plain user, in a session of its own.
    auto [account, registering] = Session("person-" + tag, "runner");
    const std::string box = "box-" + tag;
    auto reg = Call("POST", "/workers/register", R"({"name":")" + box + R"("})", registering);
    ASSERT_EQ(reg.status(), 200) << reg.body();
    const std::string box_id = reg.json().value("id", "");
    ASSERT_FALSE(box_id.empty());
    ASSERT_TRUE(st().SetAccountRole(account.id, "user"));
    account.role = "user";
    auto session = st().CreateSessionToken(account, 3600);
    ASSERT_TRUE(session) << session.error();

    struct Claim {
      std::string label, worker, secret;
      bool goes_back;
    };
    const Claim claims[] = {
        {"under the person's own name", account.username, session->secret, true},
        {"under the person's worker by name", box, session->secret, true},
        {"under the person's worker by id", box_id, session->secret, true},
        {"under the runner's worker", fleet_box, runner_, false},
    };
    std::vector<std::string> tasks;
    for (const Claim& c : claims) {
      records::Task t;
      t.brief = c.label;
      auto id = st().CreateTask(t);
      ASSERT_TRUE(id);
      auto w =
          Call("POST", "/tasks/" + *id + "/claim", R"({"worker":")" + c.worker + R"("})", c.secret);
      ASSERT_EQ(w.status(), 204) << c.label << ": " << w.body();
      tasks.push_back(*id);
    }
    auto before = st().EventsSince(0);
    ASSERT_TRUE(before);
    const int64_t mark = before->empty() ? 0 : before->back().id;

    ASSERT_TRUE(way.end(account.id));
    auto events = st().EventsSince(mark);
    ASSERT_TRUE(events);
    for (size_t i = 0; i < tasks.size(); ++i) {
      const Claim& c = claims[i];
      SCOPED_TRACE(c.label);
      EXPECT_EQ(StatusOf(tasks[i]), c.goes_back ? "queued:" : "claimed:" + c.worker);
      // Each goes back with its event, naming what it was claimed under.
      size_t released = 0;
      for (const records::Event& e : *events) {
        if (e.kind == "task.released" && e.task_id == tasks[i]) {
          ++released;
          EXPECT_EQ(e.worker_id, c.worker);
        }
      }
      EXPECT_EQ(released, c.goes_back ? 1u : 0u);
    }
  }
}

TEST_F(StageRightsTest, TheBoardsDoneStillCompletesAPersonsOwnPlainTask) {
  const std::string session = Session("dev-session", "user").second;
  const std::pair<std::string, std::string> people[] = {{user_, "dev"}, {session, "dev-session"}};
  for (const auto& [secret, name] : people) {
    for (const std::string type : {"", "execute", "review"}) {
      SCOPED_TRACE("type " + type + " as " + name);
      records::Task t;
      t.brief = "mine";
      t.type = type;
      auto id = st().CreateTask(t);
      ASSERT_TRUE(id);
      auto claimed =
          Call("POST", "/tasks/" + *id + "/claim", R"({"worker":")" + name + R"("})", secret);
      ASSERT_EQ(claimed.status(), 204) << claimed.body();
      auto w = Call("POST", "/tasks/" + *id + "/complete", R"({"resultRef":"done"})", secret);
      EXPECT_EQ(w.status(), 204) << w.body();
      auto after = st().GetTask(*id);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->status, "done");
      EXPECT_EQ(after->result_ref, "done");
    }
  }
}

}  // namespace
}  // namespace ludra::api
