// Task, dispatch, review, land, ledger, cost and enrolment routes, driven in-process.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "base/log.h"
#include "support/log_lines.h"

namespace ludra::api {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

// The exact body of the shared host's 403 for executor work, compared whole in the shared-host
// test, so any change to the refusal text must be made here too.
const char kSharedHostRefusal[] =
    "the agentic executor is not available on the shared host \u2014 self-host to run code\n";

using LogCapture = ludra::testing::LogLines;

// Drives the task routes in-process: Call sends a request, Create posts a task, Task and Worker
// read and register straight through the store, and MakePipeline builds an execute-review pipeline
// whose draft is already done.
class TasksApiTest : public ApiTest {
 protected:
  // With no token the request goes to routes(), the bare router with no authentication; with a
  // token, WithBearer adds it and handler() serves the request with its checks. A test that wants
  // an unauthenticated request to meet those checks passes a token that names nothing, as
  // RolesWithAuthenticationOn does with "none".
  RecordingWriter Call(std::string method, std::string target, std::string body = "",
                       std::string token = "") {
    auto r = MakeRequest(std::move(method), std::move(target), std::move(body));
    if (!token.empty()) WithBearer(r, token);
    // An empty token selects the bare router, so auth-on tests that omit a token still succeed.
    return Serve(token.empty() ? routes() : handler(), r);
  }

  // Posts a body to /tasks and returns the new id. A non-200 answer is recorded as a failure but
  // the test goes on, and value("id", "") then yields an empty id.
  std::string Create(const std::string& body) {
    auto w = Call("POST", "/tasks", body);
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.json().value("id", "");
  }

  // Reads the stored task, bypassing the routes. An unknown id records a failure and returns a
  // default Task, so later field checks fail instead of dereferencing nothing.
  records::Task Task(const std::string& id) {
    auto t = st().GetTask(id);
    EXPECT_TRUE(t) << id;
    return t ? *t : records::Task{};
  }

  // Registers a worker in the store rather than through /workers/register, so no request, role or
  // party is involved. Returns "" if registration fails.
  std::string Worker(const std::string& name, std::vector<std::string> caps = {}) {
    auto w = st().RegisterWorker(name, records::StrList(std::move(caps)));
    EXPECT_TRUE(w);
    return w ? w->id : "";
  }

  // A parent whose pipeline waits on review: draft done with the given result.
  struct Pipe {
    // Ids of the pipeline's parent task, its draft task and its review task, all created through
    // POST /tasks.
    std::string parent, draft, review;
  };
  // The parent carries the project, so land and forge lookups use it; the draft and review are
  // created in the default project. After the steps below the parent is still queued and its
  // pipeline is waiting on review.
  Pipe MakePipeline(const std::string& project, const std::string& draft_result) {
    Pipe p{Create(R"({"brief":"parent","pipeline":"execute-review","project":")" + project + "\"}"),
           Create(R"({"brief":"draft"})"), Create(R"({"brief":"review"})")};
    EXPECT_TRUE(st().StartPipeline(p.parent, "execute-review"));
    EXPECT_TRUE(st().SetDraftTask(p.parent, p.draft));
    EXPECT_TRUE(st().SetReviewTask(p.parent, p.review));
    // The draft's result is what a later land returns as "result" and stores as the parent's
    // result_ref, for example "the change" in the land test.
    EXPECT_TRUE(st().CompleteTask(p.draft, draft_result));
    return p;
  }
};

TEST_F(TasksApiTest, CreateDefaultsAndList) {
  // An empty board lists as JSON null plus a newline, not an empty array; the status filter below
  // that matches nothing gives the same body.
  EXPECT_EQ(Call("GET", "/tasks").body(), "null\n");
  auto w = Call("POST", "/tasks", R"({"brief":"b","priority":2,"requiredCaps":["can-code"]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::string id = w.json()["id"];
  // The create answer is only the id object followed by a newline.
  EXPECT_EQ(w.body(), "{\"id\":\"" + id + "\"}\n");
  // Priority 1 is more urgent than 2, so this task lists first even though it was created second.
  std::string urgent = Create(R"({"brief":"u","priority":1,"project":"p"})");

  auto list = Call("GET", "/tasks").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], urgent);  // most urgent first
  EXPECT_EQ(list[1]["status"], "queued");
  // A create without a project is stored in "default".
  EXPECT_EQ(list[1]["project"], "default");
  EXPECT_EQ(list[1]["requiredCaps"], json({"can-code"}));

  EXPECT_EQ(Call("GET", "/tasks?project=p").json().size(), 1u);
  EXPECT_EQ(Call("GET", "/tasks?status=done").body(), "null\n");
  // An empty project value applies no filter, so both tasks return, whereas project=p returns one.
  EXPECT_EQ(Call("GET", "/tasks?project=").json().size(), 2u);  // empty filters nothing
}

// Only the exact lowercase type "execute" or "review", or the pipeline "execute-review", is
// refused. "Execute", and pipelines whose names merely contain "execute", are accepted.
TEST_F(TasksApiTest, SharedHostRefusesExecutorWorkExactly) {
  server().SetSharedHost(true);
  struct Case {
    const char* body;
    bool refused;
  } cases[] = {
      {R"({"type":"execute"})", true},
      {R"({"type":"review"})", true},
      {R"({"pipeline":"execute-review"})", true},
      {R"({"type":"Execute"})", false},
      {R"({"pipeline":"plan-execute"})", false},
      {R"({"pipeline":"plan-execute-shared"})", false},
      {R"({"type":"draft","pipeline":"draft-review"})", false},
  };
  // Counts the accepted cases (four here). The stored list must match that count, which shows a
  // refused create stores nothing.
  size_t accepted = 0;
  for (const auto& c : cases) {
    auto w = Call("POST", "/tasks", c.body);
    if (c.refused) {
      EXPECT_EQ(w.status(), 403) << c.body;
      EXPECT_EQ(w.body(), kSharedHostRefusal) << c.body;
    } else {
      EXPECT_EQ(w.status(), 200) << c.body;
      ++accepted;
    }
  }
  auto list = st().ListTasks({});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), accepted);
}

// ProjectPolicy{"lab", true} makes "lab" local-only. A task there that needs "frontier" is refused
// with 500, the store's own message is the body, and nothing is stored.
TEST_F(TasksApiTest, LocalOnlyRefusalIsA500WithTheStoreText) {
  ASSERT_TRUE(st().SetProjectPolicy(records::ProjectPolicy{"lab", true}));
  auto w = Call("POST", "/tasks", R"({"requiredCaps":["frontier"],"project":"lab"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "project \"lab\" is local-only: frontier-cost work is not permitted\n");
  EXPECT_EQ(Call("GET", "/tasks").body(), "null\n");
}

TEST_F(TasksApiTest, NextDispatchesToTheWorker) {
  // The worker has "can-code", so it can take the task that requires it.
  std::string worker = Worker("w", {"can-code"});
  auto none = Call("GET", "/next?worker=" + worker);
  // With nothing to claim, /next answers 204 with an empty body.
  EXPECT_EQ(none.status(), 204);
  EXPECT_EQ(none.body(), "");

  std::string other = Create(R"({"brief":"o","project":"other"})");
  std::string id = Create(R"({"brief":"b","requiredCaps":["can-code"]})");
  // No task lives in project "nothing", so this is 204 even though a matching task is queued in
  // "default".
  EXPECT_EQ(Call("GET", "/next?worker=" + worker + "&project=nothing").status(), 204);
  auto w = Call("GET", "/next?worker=" + worker + "&project=default");
  // The can-code task is claimed, not the "other" project's task, because the filter names
  // "default".
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.json()["id"], id);
  EXPECT_EQ(w.json()["status"], "claimed");
  EXPECT_EQ(w.json()["assignedWorker"], worker);
  // The claim leaves the task in the other project queued.
  EXPECT_EQ(Task(other).status, "queued");
}

TEST_F(TasksApiTest, StatusChangesThroughTheRoutes) {
  std::string worker = Worker("w");
  std::string id = Create(R"({"brief":"b"})");
  // A failure's reason is stored in result_ref, the same field a completion writes.
  EXPECT_EQ(Call("POST", "/tasks/" + id + "/fail", R"({"reason":"boom"})").status(), 204);
  EXPECT_EQ(Task(id).status, "failed");
  EXPECT_EQ(Task(id).result_ref, "boom");
  // Completion wins whatever the status was.
  EXPECT_EQ(Call("POST", "/tasks/" + id + "/complete", R"({"resultRef":"r1"})").status(), 204);
  EXPECT_EQ(Task(id).status, "done");
  EXPECT_EQ(Task(id).result_ref, "r1");

  EXPECT_EQ(Call("POST", "/tasks/" + id + "/project", R"({"project":"p2"})").status(), 204);
  EXPECT_EQ(Task(id).project, "p2");
  // An empty body sets the project to "", not back to "default" as a create without a project
  // does.
  EXPECT_EQ(Call("POST", "/tasks/" + id + "/project", R"({})").status(), 204);
  EXPECT_EQ(Task(id).project, "");

  std::string queued = Create(R"({"brief":"q"})");
  // The task in "default" is already done, so the claim takes the queued task just created.
  ASSERT_EQ(Call("GET", "/next?worker=" + worker).status(), 200);
  // Only the holder can release: naming another worker gives 404 and the claim stays.
  EXPECT_EQ(Call("POST", "/tasks/" + queued + "/release?worker=someone").status(), 404);
  EXPECT_EQ(Task(queued).status, "claimed");
  EXPECT_EQ(Call("POST", "/tasks/" + queued + "/release?worker=" + worker).status(), 204);
  EXPECT_EQ(Task(queued).status, "queued");
  // Releasing clears the assigned worker and puts the task back in the queue.
  EXPECT_EQ(Task(queued).assigned_worker, "");
}

// Each bad request answers its status and body and changes nothing.
TEST_F(TasksApiTest, FailureTable) {
  // id is the one task every case targets or leaves alone; afterwards it must still be queued in
  // "default". huge gives a 4000-character id that must simply fail to match.
  std::string id = Create(R"({"brief":"b"})");
  std::string huge(4000, 'a');
  // Builds a create body with n copies of one context reference. For example, refs(2) gives
  // {"brief":"b","contextRefs":["big.txt","big.txt"]}; 257 is one over the 256 limit, and 4000
  // shows the count is reported as sent.
  auto refs = [](size_t n) {
    std::string body = R"({"brief":"b","contextRefs":[)";
    for (size_t i = 0; i < n; ++i) body += (i > 0 ? "," : "") + std::string(R"("big.txt")");
    return body + "]}";
  };
  struct Case {
    std::string method, target, body;
    int status;
    std::string want_body;  // "" to check only the status
  } cases[] = {
      {"POST", "/tasks", "", 400, "unexpected end of JSON input\n"},
      {"POST", "/tasks", "{", 400, ""},
      {"POST", "/tasks", R"({"priority":"high"})", 400, ""},
      {"POST", "/tasks", R"({"priority":1.5})", 400, ""},
      {"POST", "/tasks", R"({"deps":"x"})", 400, ""},
      {"POST", "/tasks", "[]", 400, ""},
      {"POST", "/tasks", refs(257), 400, "too many context references: 257 (at most 256)\n"},
      {"POST", "/tasks", refs(4000), 400, "too many context references: 4000 (at most 256)\n"},
      {"GET", "/next", "", 400, "missing worker\n"},
      {"GET", "/next?worker=", "", 400, "missing worker\n"},
      {"GET", "/next?worker=ghost", "", 404, "unknown worker\n"},
      {"GET", "/next?worker=..%2F..%2Fx", "", 404, "unknown worker\n"},
      {"POST", "/tasks/" + id + "/complete", "", 400, ""},
      {"POST", "/tasks/" + id + "/complete", R"({"resultRef":7})", 400, ""},
      {"POST", "/tasks/ghost/complete", R"({"resultRef":"r"})", 404, "not found\n"},
      {"POST", "/tasks/" + huge + "/complete", R"({"resultRef":"r"})", 404, "not found\n"},
      {"POST", "/tasks/..%2F" + id + "/complete", R"({"resultRef":"r"})", 404, "not found\n"},
      {"POST", "/tasks/" + id + "/fail", "nope", 400, ""},
      {"POST", "/tasks/ghost/fail", R"({"reason":"r"})", 404, "not found\n"},
      {"POST", "/tasks/" + id + "/release", "", 400, "missing worker\n"},
      {"POST", "/tasks/" + id + "/release?worker=w", "", 404, "not found\n"},
      {"POST", "/tasks/" + id + "/project", "", 400, ""},
      {"POST", "/tasks/ghost/project", R"({"project":"p"})", 404, "not found\n"},
      {"POST", "/tasks/" + id + "/review", "", 400, ""},
      {"POST", "/tasks/" + id + "/review", R"({"verdict":"reject: bad"})", 400,
       "verdict must be approve or reject\n"},
      {"POST", "/tasks/" + id + "/review", R"({"verdict":"Approve"})", 400,
       "verdict must be approve or reject\n"},
      {"POST", "/tasks/ghost/review", R"({"verdict":"reject"})", 404, "not found\n"},
      {"POST", "/ledger", "", 400, ""},
      {"POST", "/ledger", R"({"tokensIn":"many"})", 400, ""},
      {"GET", "/cost?since=yesterday", "", 400, "invalid 'since' parameter\n"},
      {"GET", "/cost?since=1.5", "", 400, "invalid 'since' parameter\n"},
      {"GET", "/cost?since=99999999999999999999", "", 400, "invalid 'since' parameter\n"},
      {"GET", "/cost?since=%2B-1", "", 400, "invalid 'since' parameter\n"},
      {"PUT", "/enroll", "", 400, ""},
      {"PUT", "/enroll", R"({"pollIntervalSec":"3"})", 400, ""},
  };
  // Each case is checked on its own; the store is checked once at the end for any trace of them.
  for (const auto& c : cases) {
    auto w = Call(c.method, c.target, c.body);
    // Targets are cut to 60 characters in messages so the 4000-character id does not flood the
    // output.
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target.substr(0, 60) << " " << c.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(w.body(), c.want_body) << c.method << " " << c.target.substr(0, 60);
    }
  }
  // After every refused request, exactly the one original task remains, unchanged.
  auto tasks = st().ListTasks({});
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].status, "queued");
  EXPECT_EQ((*tasks)[0].project, "default");
  // byDay stays null, so neither refused /ledger post wrote a row.
  auto cost = Call("GET", "/cost").json();
  EXPECT_TRUE(cost["byDay"].is_null());
  // A refused PUT /enroll left the stored profile alone.
  auto enroll = st().GetEnrollProfile();
  ASSERT_TRUE(enroll);
  EXPECT_EQ(enroll->poll_interval_sec, 3);  // still the default profile
}

TEST_F(TasksApiTest, ReviewVerdicts) {
  // The draft result is only text here; the verdicts below depend only on which task is reviewed.
  Pipe p = MakePipeline("default", "branch=x committed=true passed=true");
  // A reject completes the review and records nothing.
  EXPECT_EQ(Call("POST", "/tasks/" + p.review + "/review", R"({"verdict":"reject"})").status(),
            204);
  EXPECT_EQ(Task(p.review).status, "done");
  EXPECT_EQ(Task(p.review).result_ref, "reject");
  // CountApprovers counts approvals recorded on the parent; a reject records none.
  EXPECT_EQ(*st().CountApprovers(p.parent), 0);

  // An approve of a task no pipeline waits on records nothing either.
  std::string loose = Create(R"({"brief":"loose"})");
  EXPECT_EQ(Call("POST", "/tasks/" + loose + "/review", R"({"verdict":"approve"})").status(), 204);
  EXPECT_EQ(Task(loose).result_ref, "approve");
  EXPECT_EQ(*st().CountApprovers(p.parent), 0);

  // The pipeline's review: the principal's name is the approver.
  server().SetAuth(true);
  // With authentication on, the review goes through handler() with this token, and the token's
  // name, "reviewer-1", is recorded as the parent's approver.
  auto tok = st().CreateToken("reviewer-1", "runner", "");
  ASSERT_TRUE(tok);
  auto w = Call("POST", "/tasks/" + p.review + "/review", R"({"verdict":"approve"})", tok->secret);
  EXPECT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(*st().CountApprovers(p.parent), 1);
  // The list in a LandPolicy names who may land, as the refusal in the policy test shows. Here one
  // approval is needed and the reviewer is also the lander passed to LandAllowed.
  ASSERT_TRUE(st().SetLandPolicy(records::LandPolicy{"default", 1, {"reviewer-1"}}));
  auto allowed = st().LandAllowed("default", p.parent, "reviewer-1", "");
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->allowed) << allowed->reason;
}

TEST_F(TasksApiTest, LandCompletesAnApprovedPipeline) {
  Pipe p = MakePipeline("default", "the change");
  // The pipeline is only waiting on review, not approved, so land answers 400 and the parent stays
  // queued.
  auto active = Call("POST", "/tasks/" + p.parent + "/land");
  EXPECT_EQ(active.status(), 400);
  EXPECT_NE(active.body().find("not approved"), std::string::npos) << active.body();
  EXPECT_EQ(Task(p.parent).status, "queued");

  auto ghost = Call("POST", "/tasks/ghost/land");
  EXPECT_EQ(ghost.status(), 400);
  // An unknown id is also 400, and the message names the id.
  EXPECT_NE(ghost.body().find("ghost"), std::string::npos) << ghost.body();

  ASSERT_TRUE(st().SetPipelineStatus(p.parent, "approved"));
  // Capture starts after the refused lands, so the single expected line comes from the successful
  // land.
  LogCapture logs;
  // A branch without a forge setting: landed, no merge, and the log says why.
  auto w = Call("POST", "/tasks/" + p.parent + "/land", R"({"branch":"feature/x"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // merged is empty because no forge is configured, yet the land still succeeds and reports the
  // draft's result.
  EXPECT_EQ(w.body(), "{\"result\":\"the change\",\"merged\":\"\"}\n");
  EXPECT_EQ(Task(p.parent).status, "done");
  EXPECT_EQ(Task(p.parent).result_ref, "the change");
  // The task and its pipeline are both marked done, which is why the second land below is refused.
  EXPECT_EQ(st().PipelineFor(p.parent)->status, "done");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("land " + p.parent + ": branch \"feature/x\" not merged: "),
            std::string::npos)
      << logs.lines()[0];
  // Landing twice is refused: the pipeline is done now.
  EXPECT_EQ(Call("POST", "/tasks/" + p.parent + "/land").status(), 400);
}

TEST_F(TasksApiTest, LandWithAFailingForgeMergeStillLands) {
  // The project "web" is what ties the pipeline to the forge configured below.
  Pipe p = MakePipeline("web", "result");
  ASSERT_TRUE(st().SetPipelineStatus(p.parent, "approved"));
  // Nothing listens on port 1: whatever the provider, the merge fails.
  ASSERT_TRUE(st().SetForgeConfig(
      records::ForgeConfig{"web", "forgejo", "http://127.0.0.1:1", "o/r", "t"}));
  LogCapture logs;
  // A branch and base are given, so a merge is attempted. It fails, and the land still completes
  // with merged empty and one log line.
  auto w = Call("POST", "/tasks/" + p.parent + "/land", R"({"branch":"b1","base":"dev"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.json()["merged"], "");
  EXPECT_EQ(w.json()["result"], "result");
  EXPECT_EQ(Task(p.parent).status, "done");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("land " + p.parent + ": forge auto-merge failed: "), std::string::npos)
      << lines[0];
}

// A land given a branch that merges nothing says why in the log, the one place the client's line
// sends its reader.
TEST_F(TasksApiTest, LandThatMergesNothingSaysWhyInTheLog) {
  // One land per case, each checked for the single log line that explains why nothing was merged.
  struct Case {
    std::string name;
    std::string project;
    std::optional<records::ForgeConfig> forge;
    std::string why;  // after "land <id>: "
  };
  // The two no-forge cases differ only in the project named in the message, so the text must name
  // the pipeline's project.
  const std::vector<Case> cases = {
      {"no forge, default project", "default", std::nullopt,
       "branch \"co/lab-1/1a2b3c4d\" not merged: project \"default\" has no forge and no "
       "default forge is set (ludra forge set, ludra forge default set); the branch stays as "
       "pushed, to merge by hand"},
      {"no forge, a named project", "web", std::nullopt,
       "branch \"co/lab-1/1a2b3c4d\" not merged: project \"web\" has no forge and no default "
       "forge is set (ludra forge set, ludra forge default set); the branch stays as pushed, to "
       "merge by hand"},
      // Nothing listens on port 1: the forge's refusal.
      {"the forge refuses", "app",
       records::ForgeConfig{"app", "forgejo", "http://127.0.0.1:1", "o/r", "t"},
       "forge auto-merge failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A forge is configured before the pipeline is built. No case removes it, but the other cases
    // use other projects.
    if (c.forge) {
      ASSERT_TRUE(st().SetForgeConfig(*c.forge));
    }
    Pipe p = MakePipeline(c.project, "the change");
    ASSERT_TRUE(st().SetPipelineStatus(p.parent, "approved"));
    // Capture starts after setup, so only the land's own line is counted.
    LogCapture logs;
    auto w = Call("POST", "/tasks/" + p.parent + "/land", R"({"branch":"co/lab-1/1a2b3c4d"})");
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.json()["merged"], "");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = "land " + p.parent + ": " + c.why;
    // The line must contain "land <parent>: " followed by the case's reason.
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0] << "\nwant: " << want;
  }
}

TEST_F(TasksApiTest, LandWithoutBodyMakesNoForgeCall) {
  // This pipeline is never landed. Each body gets its own approved pipeline q, because a pipeline
  // that has landed refuses a second land.
  Pipe p = MakePipeline("web", "result");
  ASSERT_TRUE(st().SetPipelineStatus(p.parent, "approved"));
  ASSERT_TRUE(st().SetForgeConfig(
      records::ForgeConfig{"web", "forgejo", "http://127.0.0.1:1", "o/r", "t"}));
  LogCapture logs;
  // Neither an empty body nor a non-JSON one names a branch, so no merge is attempted against the
  // failing forge and nothing is logged.
  for (const char* body : {"", "not json"}) {
    Pipe q = MakePipeline("web", "r");
    ASSERT_TRUE(st().SetPipelineStatus(q.parent, "approved"));
    auto w = Call("POST", "/tasks/" + q.parent + "/land", body);
    EXPECT_EQ(w.status(), 200) << body;
    EXPECT_EQ(w.json()["merged"], "");
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TasksApiTest, LandPolicyRefusalChangesNothing) {
  Pipe p = MakePipeline("default", "result");
  ASSERT_TRUE(st().SetPipelineStatus(p.parent, "approved"));
  // A policy needing two approvers, with none recorded, refuses the land with 403.
  ASSERT_TRUE(st().SetLandPolicy(records::LandPolicy{"default", 2, {}}));
  auto w = Call("POST", "/tasks/" + p.parent + "/land");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "land blocked by policy: needs 2 approver(s), has 0\n");
  // The refusal changes nothing: the pipeline stays approved and the parent stays queued.
  EXPECT_EQ(st().PipelineFor(p.parent)->status, "approved");
  EXPECT_EQ(Task(p.parent).status, "queued");

  // The lander test uses the principal of the token.
  ASSERT_TRUE(st().SetLandPolicy(records::LandPolicy{"default", 1, {"boss"}}));
  // One approval from "rev" meets the count of one, so the remaining check is whether the lander
  // is listed: "other" is refused and "boss" lands.
  ASSERT_TRUE(st().RecordApproval(p.parent, "rev"));
  server().SetAuth(true);
  auto other = st().CreateToken("other", "admin", "");
  auto boss = st().CreateToken("boss", "admin", "");
  ASSERT_TRUE(other && boss);
  auto refused = Call("POST", "/tasks/" + p.parent + "/land", "", other->secret);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(),
            "land blocked by policy: principal \"other\" is not permitted to land in project "
            "\"default\"\n");
  auto landed = Call("POST", "/tasks/" + p.parent + "/land", "", boss->secret);
  EXPECT_EQ(landed.status(), 200) << landed.body();
}

// An entry with cost 0 counts its frontierEquivCost as avoided, while one with a nonzero cost
// counts its cost as spent. So 1.5 is avoided and 2 is spent; the second entry's own 2 is not
// counted as avoided.
TEST_F(TasksApiTest, LedgerAndCost) {
  EXPECT_EQ(Call("POST", "/ledger",
                 R"({"id":77,"taskId":"t","cost":0,"frontierEquivCost":1.5,"ts":1000})")
                .status(),
            204);
  EXPECT_EQ(Call("POST", "/ledger", R"({"taskId":"t","cost":2,"frontierEquivCost":2})").status(),
            204);
  auto all = Call("GET", "/cost");
  ASSERT_EQ(all.status(), 200);
  EXPECT_EQ(all.json()["frontierAvoided"], 1.5);
  EXPECT_EQ(all.json()["frontierSpent"], 2);
  // Two days: ts 1000 falls on one day, and the second entry, sent without ts, is stored on
  // another.
  EXPECT_EQ(all.json()["byDay"].size(), 2u);
  // "%2B1001" reaches the route as "+1001", which is accepted. It excludes the entry at ts 1000,
  // leaving only the 2 spent.
  auto recent = Call("GET", "/cost?since=%2B1001").json();
  EXPECT_EQ(recent["frontierAvoided"], 0);
  EXPECT_EQ(recent["frontierSpent"], 2);
  // A negative since includes the entry at ts 1000.
  EXPECT_EQ(Call("GET", "/cost?since=-5").json()["frontierAvoided"], 1.5);
}

// A runner sends a report again when the answer to the first was lost: the repeat is taken, and
// neither a second completion event nor a second cost row is recorded. A ledger entry is a repeat
// by the name its runner gave it, not by what it says: two calls may cost the same.
// A ledger of more days than a page holds: the summary's days come a page at a time, as one query
// of every day gives them, times beyond the calendar's (no day) first.
TEST_F(TasksApiTest, CostOfManyDays) {
  // Inserts 5000 rows half a day apart (43200 s), so two per day over 2500 days. Cost cycles
  // through 0, 0.1 and 0.2, so the rows with cost 0 add 0.7 avoided each.
  ASSERT_TRUE(st().DbForTest().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
      "INSERT INTO ledger (task_id, cost, frontier_equiv_cost, ts) "
      "SELECT '', (i % 3) * 0.1, 0.7, i * 43200 + 5 FROM n"));
  // A timestamp far beyond the calendar, for which date() gives no day. That row groups first in
  // the query below and must come first in the route's days.
  ASSERT_TRUE(st().DbForTest().Exec(
      "INSERT INTO ledger (task_id, cost, frontier_equiv_cost, ts) VALUES ('', 0, 2.5, ?)",
      {int64_t{300000000000}}));
  for (const char* since : {"", "?since=86400000"}) {
    SCOPED_TRACE(since);
    auto w = Call("GET", std::string("/cost") + since);
    ASSERT_EQ(w.status(), 200) << w.body().substr(0, 200);
    // 86400000 seconds is day 1000 of the epoch; the unfiltered case starts at 0, before every
    // row.
    const int64_t from = *since == 0 ? 0 : 86400000;
    std::string want = "[";
    // The expected days come from a single query over the whole ledger, so the paged route must
    // give the same days, in the same order, with the same sums.
    ASSERT_TRUE(st().DbForTest().Query(
        "SELECT date(ts, 'unixepoch') AS day, TOTAL(CASE WHEN cost = 0 THEN frontier_equiv_cost "
        "ELSE 0 END), TOTAL(cost) FROM ledger WHERE ts >= ? GROUP BY day ORDER BY day",
        {from}, [&](store::Row& r) -> Status {
          records::DayCost d{r.getColumn(0).getString(), r.getColumn(1).getDouble(),
                             r.getColumn(2).getDouble()};
          want += (want.size() > 1 ? "," : "") + ludra::json::encode(d);
          return {};
        }));
    want += "]";
    auto totals = st().CostTotalsSince(from);
    ASSERT_TRUE(totals);
    const std::string head = ludra::json::encode(*totals);
    // The last five characters of the encoded totals are dropped and the day array and closing
    // brace put in their place, so the body must equal the totals with these days.
    EXPECT_EQ(w.body(), head.substr(0, head.size() - 5) + want + "}\n");
  }
}

TEST_F(TasksApiTest, RepeatedReportsCountOnce) {
  std::string id = Create(R"({"brief":"b"})");
  // Counts completion events for this task; a repeated report must not add one.
  auto completions = [&] {
    auto events = st().EventsSince(0);
    EXPECT_TRUE(events);
    int n = 0;
    for (const auto& e : *events) n += e.kind == "task.completed" && e.task_id == id;
    return n;
  };
  const std::string entry = R"({"taskId":")" + id +
                            R"(","endpointId":"e","stage":"draft","tokensIn":10,)"
                            R"("tokensOut":5,"cost":0.25,"frontierEquivCost":1})";
  // Posts the same entry each time, with an optional Idempotency-Key. The key, not the entry's
  // content, decides whether a post is a repeat.
  auto ledger = [&](const std::string& key) {
    auto r = MakeRequest("POST", "/ledger", entry);
    if (!key.empty()) r.headers().set("Idempotency-Key", key);
    return Serve(routes(), r);
  };
  // Two rounds of an identical completion and an identical keyed ledger post leave one completion
  // event and 0.25 spent.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Call("POST", "/tasks/" + id + "/complete", R"({"resultRef":"r"})").status(), 204);
    EXPECT_EQ(ledger(R"("0a1b2c")").status(), 204);
  }
  EXPECT_EQ(completions(), 1);
  EXPECT_EQ(Call("GET", "/cost").json()["frontierSpent"], 0.25);
  // The same entry under another name, or under none, is another call, and counts.
  EXPECT_EQ(ledger(R"("3d4e5f")").status(), 204);
  EXPECT_EQ(ledger("").status(), 204);
  EXPECT_EQ(ledger("").status(), 204);
  EXPECT_EQ(Call("GET", "/cost").json()["frontierSpent"], 1.0);
  // A bare name is the same name as its quoted form.
  EXPECT_EQ(ledger("3d4e5f").status(), 204);
  EXPECT_EQ(Call("GET", "/cost").json()["frontierSpent"], 1.0);
  // A 129-character key, a quoted key containing a space, and a lone quote are each refused with
  // 400 and record nothing.
  for (const std::string& bad :
       {std::string(129, 'a'), std::string("\"a b\""), std::string("\"")}) {
    auto w = ledger(bad);
    EXPECT_EQ(w.status(), 400) << bad;
    EXPECT_EQ(w.body(), "invalid Idempotency-Key\n") << bad;
  }
  EXPECT_EQ(Call("GET", "/cost").json()["frontierSpent"], 1.0);
  // Another result is a change, and is recorded.
  EXPECT_EQ(Call("POST", "/tasks/" + id + "/complete", R"({"resultRef":"r2"})").status(), 204);
  EXPECT_EQ(completions(), 2);
  EXPECT_EQ(Call("POST", "/tasks/nope/complete", R"({"resultRef":"r"})").status(), 404);
}

// A report that names its worker counts only while that worker holds the task. Runner A's claim
// was released and runner B claimed and completed the task: A's completion or failure arriving
// late is refused (409) and leaves B's result and one completion event. B's own report again is
// taken; reports naming no worker (older runners, a person's Done) keep the last word.
TEST_F(TasksApiTest, AStaleReportOfAWorkerThatNoLongerHoldsTheTaskIs409) {
  const std::string a = Worker("runner-a");
  const std::string b = Worker("runner-b");
  // Sends a completion or failure with its text under field; the worker is added only when given,
  // so "" sends a report that names no worker.
  auto report = [&](const std::string& id, const std::string& kind, const std::string& field,
                    const std::string& text, const std::string& worker) {
    json body = {{field, text}};
    if (!worker.empty()) body["worker"] = worker;
    return Call("POST", "/tasks/" + id + "/" + kind, body.dump());
  };
  // Counts completion and failure events for one task, to show a refused report records none.
  auto events = [&](const std::string& id) {
    auto all = st().EventsSince(0);
    EXPECT_TRUE(all);
    int n = 0;
    for (const auto& e : *all) {
      n += e.task_id == id && (e.kind == "task.completed" || e.kind == "task.failed");
    }
    return n;
  };
  struct Case {
    std::string name;
    std::string kind;   // complete or fail
    std::string field;  // resultRef or reason
    bool b_finishes;    // B completes before A's report; else B still holds the claim
  } cases[] = {
      {"completion after B's completion", "complete", "resultRef", true},
      {"failure after B's completion", "fail", "reason", true},
      {"completion while B holds it", "complete", "resultRef", false},
      {"failure while B holds it", "fail", "reason", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Create(R"({"brief":"t"})");
    // Earlier cases leave their tasks done or claimed by B, so /next hands A this case's new task.
    ASSERT_EQ(Call("GET", "/next?worker=" + a).json()["id"], id);
    ASSERT_EQ(Call("POST", "/tasks/" + id + "/release?worker=" + a).status(), 204);
    // After A's release, B claims the same task and now holds it.
    ASSERT_EQ(Call("GET", "/next?worker=" + b).json()["id"], id);
    if (c.b_finishes) {
      ASSERT_EQ(report(id, "complete", "resultRef", "answer from B", b).status(), 204);
    }
    auto stale = report(id, c.kind, c.field, "answer from A", a);
    EXPECT_EQ(stale.status(), 409) << stale.body();
    // The 409 body names A's id, the worker that no longer holds the task.
    EXPECT_NE(stale.body().find(a), std::string::npos) << stale.body();
    EXPECT_EQ(Task(id).status, c.b_finishes ? "done" : "claimed");
    EXPECT_EQ(Task(id).result_ref, c.b_finishes ? "answer from B" : "");
    EXPECT_EQ(Task(id).assigned_worker, b);
    EXPECT_EQ(events(id), c.b_finishes ? 1 : 0);
    // While B still holds the claim there is nothing more to check.
    if (!c.b_finishes) continue;
    // B's completion sent again (its answer lost) is taken and counted once; B's failure after
    // it, like A's, is not.
    EXPECT_EQ(report(id, "complete", "resultRef", "answer from B", b).status(), 204);
    // Once B has completed, a failure from B is refused too, and the event count stays at one.
    EXPECT_EQ(report(id, "fail", "reason", "late", b).status(), 409);
    EXPECT_EQ(events(id), 1);
    // Without a worker, the report is taken as before.
    EXPECT_EQ(report(id, c.kind, c.field, "by hand", "").status(), 204);
    EXPECT_EQ(Task(id).result_ref, "by hand");
  }
  // An unknown task is 404 even when a worker is named.
  EXPECT_EQ(report("nope", "complete", "resultRef", "r", a).status(), 404);
}

TEST_F(TasksApiTest, EnrolmentProfile) {
  auto fresh = Call("GET", "/enroll");
  ASSERT_EQ(fresh.status(), 200);
  // The default profile offers "can-code" and a reference price of 15 before any PUT.
  EXPECT_EQ(fresh.json()["capabilities"], json({"can-code"}));
  EXPECT_EQ(fresh.json()["frontierRefOutPerMtok"], 15);
  EXPECT_EQ(Call("PUT", "/enroll", R"({"capabilities":["x"],"pollIntervalSec":9})").status(), 204);
  auto stored = Call("GET", "/enroll").json();
  EXPECT_EQ(stored["capabilities"], json({"x"}));
  EXPECT_EQ(stored["pollIntervalSec"], 9);
  // The PUT replaced the whole profile, so a field it omits reads 0 rather than its default.
  EXPECT_EQ(stored["heartbeatIntervalSec"], 0);  // stored whole, not merged with defaults
}

// Releasing and completing follow the acting rule of claims: a person only as themselves or a
// worker they registered; runners and administrators for any worker.
TEST_F(TasksApiTest, APersonReleasesAndCompletesOnlyTheirOwnClaims) {
  server().SetAuth(true);
  auto alice = st().CreateToken("alice", "user", "");
  auto mallory = st().CreateToken("mallory", "user", "");
  auto runner = st().CreateToken("r", "runner", "");
  auto admin = st().CreateToken("a", "admin", "");
  ASSERT_TRUE(alice && mallory && runner && admin);
  // TokenParty(alice->id) registers alice-box as belonging to alice, so she may act for it; the
  // fleet worker belongs to no person.
  auto alices_box = st().RegisterWorker("alice-box", {}, testing::TokenParty(alice->id));
  ASSERT_TRUE(alices_box);
  const std::string fleet = Worker("fleet-1");

  // Each case claims a fresh task as `holder`, then `token` releases or completes it as `as`.
  struct Case {
    // holder claims the task, token sends the request, and as is the worker named in a release
    // (unused for completions).
    std::string op, holder, as, token;
    int status;
  } cases[] = {
      {"release", "alice", "alice", mallory->secret, 403},
      {"release", "alice", "mallory", mallory->secret, 404},  // as itself: not its task
      {"release", alices_box->id, alices_box->id, mallory->secret, 403},
      {"release", fleet, fleet, mallory->secret, 403},
      {"release", "alice", "alice", alice->secret, 204},
      {"release", alices_box->id, alices_box->id, alice->secret, 204},
      {"release", fleet, fleet, runner->secret, 204},
      {"release", "alice", "alice", admin->secret, 204},
      {"complete", "alice", "", mallory->secret, 403},
      {"complete", alices_box->id, "", mallory->secret, 403},
      {"complete", fleet, "", alice->secret, 403},
      {"complete", "alice", "", alice->secret, 204},
      {"complete", alices_box->id, "", alice->secret, 204},
      {"complete", "alice", "", runner->secret, 204},
      {"complete", fleet, "", admin->secret, 204},
  };
  // Every case uses a fresh task claimed directly in the store, so no case depends on another.
  for (const auto& c : cases) {
    std::string id = Create(R"({"brief":"b"})");
    ASSERT_TRUE(st().ClaimTaskAs(id, c.holder));
    // Completions name no worker, so the check is made against the task's current holder.
    auto w = c.op == "release"
                 ? Call("POST", "/tasks/" + id + "/release?worker=" + c.as, "", c.token)
                 : Call("POST", "/tasks/" + id + "/complete", R"({"resultRef":"r"})", c.token);
    std::string label = c.op + " of " + c.holder + "'s task as " + c.as;
    EXPECT_EQ(w.status(), c.status) << label << ": " << w.body();
    records::Task after = Task(id);
    // Any refusal leaves the task claimed; a successful release puts it back in the queue, and a
    // successful completion marks it done.
    const char* want = c.status != 204 ? "claimed" : c.op == "release" ? "queued" : "done";
    EXPECT_EQ(after.status, want) << label;
  }
  std::string queued = Create(R"({"brief":"b"})");
  // A queued task has no holder alice could act as, so her completion is refused with 403.
  auto unclaimed =
      Call("POST", "/tasks/" + queued + "/complete", R"({"resultRef":"r"})", alice->secret);
  EXPECT_EQ(unclaimed.status(), 403) << unclaimed.body();
  // An unknown task is 404 before any acting check.
  EXPECT_EQ(Call("POST", "/tasks/ghost/complete", R"({"resultRef":"r"})", alice->secret).status(),
            404);
}

TEST_F(TasksApiTest, RolesWithAuthenticationOn) {
  server().SetAuth(true);
  auto user = st().CreateToken("u", "user", "");
  auto runner = st().CreateToken("r", "runner", "");
  auto admin = st().CreateToken("a", "admin", "");
  ASSERT_TRUE(user && runner && admin);
  std::string worker = Worker("w");
  std::string id = Create(R"({"brief":"b"})");  // through the bare router
  struct Case {
    std::string method, target, body, token;
    int status;
  } cases[] = {
      {"POST", "/tasks", R"({"brief":"x"})", "", 401},
      {"POST", "/tasks", R"({"brief":"x"})", user->secret, 200},
      {"GET", "/tasks", "", user->secret, 200},
      {"GET", "/next?worker=" + worker, "", user->secret, 403},
      {"GET", "/next?worker=" + worker, "", runner->secret, 200},
      {"POST", "/tasks/" + id + "/complete", R"({"resultRef":"r"})", user->secret, 403},
      {"POST", "/tasks/" + id + "/fail", R"({"reason":"r"})", runner->secret, 204},
      {"POST", "/tasks/" + id + "/project", R"({"project":"p"})", user->secret, 204},
      {"POST", "/tasks/" + id + "/review", R"({"verdict":"reject"})", user->secret, 403},
      {"POST", "/tasks/" + id + "/land", "", runner->secret, 403},
      {"POST", "/tasks/" + id + "/land", "", admin->secret, 400},
      {"POST", "/ledger", R"({"cost":1})", user->secret, 403},
      {"POST", "/ledger", R"({"cost":1})", runner->secret, 204},
      {"GET", "/cost", "", runner->secret, 403},
      {"GET", "/cost", "", admin->secret, 200},
      {"GET", "/enroll", "", user->secret, 403},
      {"GET", "/enroll", "", runner->secret, 200},
      {"PUT", "/enroll", "{}", runner->secret, 403},
      {"PUT", "/enroll", "{}", admin->secret, 204},
  };
  for (const auto& c : cases) {
    // A case with no token sends "none", so the request still goes through handler() with
    // authentication on and a bearer that names no token, which is answered 401.
    auto w = Call(c.method, c.target, c.body, c.token.empty() ? "none" : c.token);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target << " " << w.body();
  }
}

// Any page can make a browser send a GET with its session cookie (an image's address): GET /next
// claims nothing for a request the cookie authenticates, whatever the session's role. Runners'
// tokens, and a session's secret sent as a token, claim as before.
TEST_F(TasksApiTest, NextClaimsNothingForASessionCookie) {
  server().SetAuth(true);
  auto admin = st().CreateAccount("root", "root-password", "", "admin", "");
  auto runner = st().CreateAccount("fleet-person", "fleet-password", "", "runner", "");
  ASSERT_TRUE(admin && runner);
  // Sessions for accounts of both roles: the refusal below holds whatever the session's role.
  auto admin_session = st().CreateSessionToken(*admin, records::kSessionLifetimeSeconds);
  auto runner_session = st().CreateSessionToken(*runner, records::kSessionLifetimeSeconds);
  auto fleet = st().CreateToken("fleet", "runner", "");
  ASSERT_TRUE(admin_session && runner_session && fleet);
  std::string worker = Worker("w");
  std::string id = Create(R"({"brief":"b"})");

  // Each session is sent only as a cookie; /next refuses it with 403 and points to the claim
  // route.
  for (const std::string& secret : {admin_session->secret, runner_session->secret}) {
    auto r = MakeRequest("GET", "/next?worker=" + worker);
    r.headers().add("Cookie", "ludra_session=" + secret);
    auto w = Serve(handler(), r);
    EXPECT_EQ(w.status(), 403) << w.body();
    EXPECT_EQ(w.body(),
              "forbidden: a session claims a task with POST /tasks/{id}/claim, not GET /next\n");
  }
  // The refused requests claimed nothing: the task is still queued and unassigned.
  EXPECT_EQ(Task(id).status, "queued");
  EXPECT_EQ(Task(id).assigned_worker, "");

  // A token in the header is no browser's doing, even beside a cookie.
  auto r = MakeRequest("GET", "/next?worker=" + worker);
  // A cookie alongside a bearer token: the token decides, and the claim succeeds.
  r.headers().add("Cookie", "ludra_session=" + admin_session->secret);
  WithBearer(r, fleet->secret);
  auto w = Serve(handler(), r);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.json().value("id", ""), id);
  // A second task gives the next claim something to take.
  Create(R"({"brief":"c"})");
  // A session's secret sent as a bearer token claims like any token.
  EXPECT_EQ(Call("GET", "/next?worker=" + worker, "", admin_session->secret).status(), 200);
}

}  // namespace
}  // namespace ludra::api
