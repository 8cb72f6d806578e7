// Worker and endpoint routes, driven in-process through the router and the composed handler.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_test_util.h"

namespace ludra::api {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

// The fixture's helpers go through routes(), the bare router, so no authentication applies; only
// the roles test serves through handler(), which is the composed handler.
class WorkersApiTest : public ApiTest {
 protected:
  // Builds the request from the three parts and serves it in-process. The returned writer records
  // the status, the headers and the body, so tests read the answer straight from it.
  RecordingWriter Call(std::string method, std::string target, std::string body = "") {
    return Serve(routes(), MakeRequest(std::move(method), std::move(target), std::move(body)));
  }

  // Expects a 200, then returns the "id" field of the answer. If the field is absent the result is
  // "", and the failed EXPECT is recorded while the test carries on.
  std::string Register(const std::string& body) {
    auto w = Call("POST", "/workers/register", body);
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.json().value("id", "");
  }

  // Reads every stored event from the start and counts those whose kind matches exactly. Tests use
  // it to see how many events of one kind a route has added.
  size_t EventCount(const std::string& kind) {
    auto events = st().EventsSince(0);
    EXPECT_TRUE(events) << events.error().message;
    size_t n = 0;
    for (const auto& e : *events) n += e.kind == kind ? 1 : 0;
    return n;
  }
};

// The answer echoes what was sent and adds a 16-character id, the status "idle" and a positive
// lastHeartbeat. One registration adds both a worker.registered event and a worker.metadata event,
// and the metadata is also written to the store.
TEST_F(WorkersApiTest, RegisterAnswersTheWorkerAsSent) {
  auto w = Call("POST", "/workers/register",
                R"({"name":"mac-1","capabilities":["can-code","gpu"],"metadata":{"host":"m1"}})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  json j = w.json();
  EXPECT_EQ(j["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(j["name"], "mac-1");
  EXPECT_EQ(j["capabilities"], json({"can-code", "gpu"}));
  EXPECT_EQ(j["status"], "idle");
  EXPECT_GT(j["lastHeartbeat"].get<int64_t>(), 0);
  EXPECT_EQ(j["metadata"], json({{"host", "m1"}}));
  EXPECT_EQ(EventCount("worker.registered"), 1u);
  EXPECT_EQ(EventCount("worker.metadata"), 1u);
  auto stored = st().GetWorker(j["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->metadata.at("host"), "m1");
}

// A worker's name belongs to one runner process at a time: its restart (the same instance) takes
// it again, another process is refused with the reason while the first is heard from, and takes
// it once the first has gone quiet. A runner that names no instance is never refused.
TEST_F(WorkersApiTest, ASecondRunningProcessIsRefusedTheName) {
  // Pairs a register body with the status it must get.
  struct Step {
    std::string body;
    int status;
  };
  // Instance "a" now holds the name "box", and its id is what every later successful "box"
  // registration must return.
  const std::string first = Register(R"({"name":"box","capabilities":[],"instance":"a"})");
  // While "box" is freshly heard from, its own instance takes it again (200). Instance "b" gets
  // 409. A body with no instance gets 200. A different name gets 200 even from "b", because the
  // claim is per name.
  const Step while_heard[] = {
      {R"({"name":"box","capabilities":[],"instance":"a"})", 200},
      {R"({"name":"box","capabilities":[],"instance":"b"})", 409},
      {R"({"name":"box","capabilities":[]})", 200},
      {R"({"name":"other","capabilities":[],"instance":"b"})", 200},
  };
  for (const Step& step : while_heard) {
    SCOPED_TRACE(step.body);
    auto w = Call("POST", "/workers/register", step.body);
    EXPECT_EQ(w.status(), step.status) << w.body();
    // A refusal must carry its reason in the body. Accepted "box" bodies must answer the first id,
    // while the "other" row is only checked for its status.
    if (step.status == 409) {
      EXPECT_NE(w.body().find("in use by another running runner"), std::string::npos) << w.body();
    } else if (step.body.find("\"box\"") != std::string::npos) {
      EXPECT_EQ(w.json().value("id", ""), first);
    }
  }
  // Moves every worker's heartbeat 1000 back directly in the database, so "box" now counts as gone
  // quiet without the test having to wait.
  ASSERT_TRUE(st().DbForTest().Exec("UPDATE workers SET last_heartbeat = last_heartbeat - 1000"));
  // Instance "b" now takes the quiet name. That registration makes "box" freshly heard from again,
  // so the old instance "a" is refused next.
  EXPECT_EQ(Call("POST", "/workers/register", R"({"name":"box","capabilities":[],"instance":"b"})")
                .status(),
            200);
  EXPECT_EQ(Call("POST", "/workers/register", R"({"name":"box","capabilities":[],"instance":"a"})")
                .status(),
            409);
}

// Re-registering keeps the id and adds no second worker.registered event. The empty metadata in
// the second body does not replace the stored map. The omitted capabilities are listed afterwards
// as an empty array, so the earlier ["a"] does not survive.
TEST_F(WorkersApiTest, ReRegisteringKeepsTheIdAndStoredMetadata) {
  std::string first = Register(R"({"name":"box","capabilities":["a"],"metadata":{"k":"v"}})");
  auto w = Call("POST", "/workers/register", R"({"name":"box","metadata":{}})");
  ASSERT_EQ(w.status(), 200);
  json j = w.json();
  EXPECT_EQ(j["id"], first);
  EXPECT_TRUE(j["capabilities"].is_null());  // absent in the body, absent in the answer
  EXPECT_EQ(j["metadata"], json::object());  // the stored metadata is not shown
  EXPECT_EQ(EventCount("worker.registered"), 1u);

  auto list = Call("GET", "/workers");
  ASSERT_EQ(list.status(), 200);
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["metadata"], json({{"k", "v"}}));
  EXPECT_EQ(list.json()[0]["capabilities"], json::array());
}

// An empty JSON object registers a worker whose name is the empty string. Its id is assigned and
// listed like any other.
TEST_F(WorkersApiTest, EmptyNameIsAWorkerLikeAnyOther) {
  std::string id = Register(R"({})");
  auto list = Call("GET", "/workers").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["name"], "");
}

// A list with no rows is written as the JSON literal null plus a newline, not as [].
TEST_F(WorkersApiTest, EmptyListsAnswerNull) {
  for (const char* path : {"/workers", "/endpoints"}) {
    auto w = Call("GET", path);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body(), "null\n") << path;
  }
}

// A heartbeat answers 204 with no body and stores the status it was sent. It also appends a
// worker.heartbeat event whose data is that status.
TEST_F(WorkersApiTest, HeartbeatStoresTheStatusAndRecordsAnEvent) {
  std::string id = Register(R"({"name":"w"})");
  auto w = Call("POST", "/workers/" + id + "/heartbeat", R"({"status":"paused"})");
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(st().GetWorker(id)->status, "paused");
  auto events = st().EventsSince(0);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().kind, "worker.heartbeat");
  EXPECT_EQ(events->back().data, "paused");

  // An empty object is still a valid heartbeat; the status it lacks overwrites the stored one with
  // "".
  EXPECT_EQ(Call("POST", "/workers/" + id + "/heartbeat", "{}").status(), 204);
  EXPECT_EQ(st().GetWorker(id)->status, "");  // missing status stores empty
}

// Each bad request answers its status and body and changes nothing.
TEST_F(WorkersApiTest, FailureTable) {
  // The worker starts "idle" with metadata k:v, and the checks after the loop require both to be
  // unchanged.
  std::string id = Register(R"({"name":"w","metadata":{"k":"v"}})");
  // A 5000-character id checks that an overlong path segment is simply not found.
  std::string huge(5000, 'f');
  // Row order matters only for readability: no row may change state, so each one runs against the
  // same stored worker.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want_body;  // "" to check only the status
  } cases[] = {
      {"POST", "/workers/register", "", 400, "unexpected end of JSON input\n"},
      {"POST", "/workers/register", "{\"name\":", 400, ""},
      {"POST", "/workers/register", R"({"name":5})", 400, ""},
      {"POST", "/workers/register", R"({"capabilities":"x"})", 400, ""},
      {"POST", "/workers/register", R"({"metadata":{"k":1}})", 400, ""},
      {"POST", "/workers/" + id + "/heartbeat", "", 400, ""},
      {"POST", "/workers/" + id + "/heartbeat", R"({"status":true})", 400, ""},
      {"POST", "/workers/nope/heartbeat", R"({"status":"idle"})", 404, "not found\n"},
      {"POST", "/workers/..%2F..%2Fetc/heartbeat", R"({"status":"x"})", 404, "not found\n"},
      {"POST", "/workers/" + huge + "/heartbeat", R"({"status":"x"})", 404, "not found\n"},
      {"PUT", "/workers/" + id + "/metadata", "", 400, ""},
      {"PUT", "/workers/" + id + "/metadata", R"(["a"])", 400, ""},
      {"PUT", "/workers/" + id + "/metadata", R"({"a":{"b":"c"}})", 400, ""},
      {"PUT", "/workers/nope/metadata", R"({"a":"b"})", 404, "not found\n"},
      {"DELETE", "/workers/nope", "", 404, "not found\n"},
      {"DELETE", "/workers/..%2F" + id, "", 404, "not found\n"},
      {"POST", "/endpoints", "", 400, ""},
      {"POST", "/endpoints", R"({"capabilityTier":1.5})", 400, ""},
      {"POST", "/endpoints", R"({"available":"yes"})", 400, ""},
      {"DELETE", "/endpoints/nope", "", 404, "not found\n"},
      {"POST", "/endpoints/x/available", "", 400, ""},
      {"POST", "/endpoints/x/available", R"({"available":1})", 400, ""},
  };
  // An empty body fails JSON decoding with the end-of-input message; malformed or wrongly typed
  // fields give 400. Encoded "..%2F" segments are treated as plain ids and are not found. The
  // /endpoints/x/available rows fail on the body before any lookup is made, because an unknown
  // endpoint with a valid body answers 204.
  for (const auto& c : cases) {
    auto w = Call(c.method, c.target, c.body);
    // The target is cut to 60 characters so the huge id does not flood the failure message.
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target.substr(0, 60) << " " << c.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(w.body(), c.want_body) << c.target.substr(0, 60);
    }
    // Every error answer is sent as UTF-8 plain text, whatever the route.
    if (c.status >= 400) {
      EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Confirms that no failed request changed anything: the status is still idle, the metadata is
  // unchanged, no endpoint was created and no heartbeat event was recorded.
  auto list = Call("GET", "/workers").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "idle");
  EXPECT_EQ(list[0]["metadata"], json({{"k", "v"}}));
  EXPECT_EQ(Call("GET", "/endpoints").body(), "null\n");
  EXPECT_EQ(EventCount("worker.heartbeat"), 0u);
}

// A PUT replaces the whole map, so "a" and "b" are gone. It adds a second worker.metadata event;
// the first came from registration.
TEST_F(WorkersApiTest, MetadataReplacesTheWholeMap) {
  std::string id = Register(R"({"name":"w","metadata":{"a":"1","b":"2"}})");
  EXPECT_EQ(Call("PUT", "/workers/" + id + "/metadata", R"({"c":"3"})").status(), 204);
  auto list = Call("GET", "/workers").json();
  EXPECT_EQ(list[0]["metadata"], json({{"c", "3"}}));
  EXPECT_EQ(EventCount("worker.metadata"), 2u);
}

// The task is created and then claimed by this worker, so it is assigned before the delete.
TEST_F(WorkersApiTest, DeleteWorkerLeavesItsClaimedTask) {
  std::string id = Register(R"({"name":"w"})");
  records::Task task;
  task.brief = "b";
  auto created = st().CreateTask(task);
  ASSERT_TRUE(created);
  // ClaimNext returns a result that holds an optional, so both the call and the claim must
  // succeed.
  auto claimed = st().ClaimNext(id, "");
  ASSERT_TRUE(claimed && claimed->has_value());
  EXPECT_EQ(Call("DELETE", "/workers/" + id).status(), 204);
  EXPECT_EQ(Call("GET", "/workers").body(), "null\n");
  // Deleting the worker leaves the task "claimed" and still assigned to the deleted id. A second
  // delete then finds nothing and answers 404.
  auto after = st().GetTask(*created);
  EXPECT_EQ(after->status, "claimed");
  EXPECT_EQ(after->assigned_worker, id);
  EXPECT_EQ(Call("DELETE", "/workers/" + id).status(), 404);
}

// Endpoints are upserted on the four fields in base. The create answer is exactly {"id":...} plus
// a newline.
TEST_F(WorkersApiTest, EndpointsUpsertByProviderAddressModelMachine) {
  const std::string base =
      R"("provider":"ollama","address":"http://m:11434","model":"q","machine":"m")";
  auto first = Call("POST", "/endpoints", "{" + base + R"(,"costOutPerMtok":1,"available":true})");
  ASSERT_EQ(first.status(), 200) << first.body();
  std::string id = first.json()["id"];
  EXPECT_EQ(first.body(), "{\"id\":\"" + id + "\"}\n");

  // Same four fields, so the same id comes back. The row is replaced: the cost becomes 2.5, and
  // "available" reverts to false because this body omits it.
  auto second = Call("POST", "/endpoints", "{" + base + R"(,"costOutPerMtok":2.5})");
  ASSERT_EQ(second.status(), 200);
  EXPECT_EQ(second.json()["id"], id);

  // A client-supplied id is kept as given.
  auto given = Call("POST", "/endpoints", R"({"id":"mine","provider":"p","available":true})");
  EXPECT_EQ(given.json()["id"], "mine");

  auto list = Call("GET", "/endpoints").json();
  ASSERT_EQ(list.size(), 2u);  // ordered by id
  // Finds the upserted endpoint whichever position the id ordering puts it in.
  json ep = list[0]["id"] == id ? list[0] : list[1];
  EXPECT_EQ(ep["costOutPerMtok"], 2.5);
  EXPECT_EQ(ep["available"], false);  // the second call had no "available"
}

// Setting availability on a known endpoint answers 204 and shows in the list.
TEST_F(WorkersApiTest, AvailabilityAndDeleteOfEndpoints) {
  std::string id = Call("POST", "/endpoints", R"({"provider":"p"})").json()["id"];
  EXPECT_EQ(Call("POST", "/endpoints/" + id + "/available", R"({"available":true})").status(), 204);
  EXPECT_EQ(Call("GET", "/endpoints").json()[0]["available"], true);
  // An unknown endpoint is no error and stores nothing.
  auto unknown = Call("POST", "/endpoints/ghost/available", R"({"available":true})");
  EXPECT_EQ(unknown.status(), 204);
  EXPECT_EQ(unknown.body(), "");
  EXPECT_EQ(Call("GET", "/endpoints").json().size(), 1u);

  // The first delete answers 204; the second finds nothing and answers 404. The list is then null
  // again.
  EXPECT_EQ(Call("DELETE", "/endpoints/" + id).status(), 204);
  EXPECT_EQ(Call("DELETE", "/endpoints/" + id).status(), 404);
  EXPECT_EQ(Call("GET", "/endpoints").body(), "null\n");
}

// With authentication on, each route needs its role.
TEST_F(WorkersApiTest, RolesWithAuthenticationOn) {
  // Turns on authentication and creates one token for each role. Their secrets are sent below as
  // bearer tokens.
  server().SetAuth(true);
  auto user = st().CreateToken("u", "user", "");
  auto runner = st().CreateToken("r", "runner", "");
  auto admin = st().CreateToken("a", "admin", "");
  ASSERT_TRUE(user && runner && admin);
  // This registration goes through routes(), so it needs no token.
  std::string wid = Register(R"({"name":"w"})");  // through the bare router

  // With no token the answer is 401 with a message, and an unknown token is also 401. The wrong
  // role gives 403 naming the role required: runner for registering, admin for deletes. The user
  // role may read both lists but may not change metadata or availability.
  struct Case {
    std::string method, target, body, token;
    int status;
    std::string want_body;
  } cases[] = {
      {"POST", "/workers/register", R"({"name":"x"})", "", 401,
       "unauthorized: bearer token required\n"},
      {"POST", "/workers/register", R"({"name":"x"})", "bogus", 401, ""},
      {"POST", "/workers/register", R"({"name":"x"})", user->secret, 403,
       "forbidden: requires role runner\n"},
      {"POST", "/workers/register", R"({"name":"x"})", runner->secret, 200, ""},
      {"POST", "/workers/" + wid + "/heartbeat", R"({"status":"idle"})", runner->secret, 204, ""},
      {"PUT", "/workers/" + wid + "/metadata", R"({"a":"b"})", user->secret, 403, ""},
      {"GET", "/workers", "", user->secret, 200, ""},
      {"GET", "/endpoints", "", "", 401, ""},
      {"GET", "/endpoints", "", user->secret, 200, ""},
      {"POST", "/endpoints", R"({"provider":"p"})", runner->secret, 200, ""},
      {"POST", "/endpoints/x/available", R"({"available":true})", user->secret, 403, ""},
      {"DELETE", "/endpoints/x", "", runner->secret, 403, "forbidden: requires role admin\n"},
      {"DELETE", "/workers/" + wid, "", runner->secret, 403, ""},
      {"DELETE", "/workers/" + wid, "", admin->secret, 204, ""},
  };
  // A bearer header is added only when a token is given. Each request goes through handler(), the
  // composed handler that enforces roles.
  for (const auto& c : cases) {
    auto r = MakeRequest(c.method, c.target, c.body);
    if (!c.token.empty()) WithBearer(r, c.token);
    auto w = Serve(handler(), r);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target << " " << c.token;
    if (!c.want_body.empty()) {
      EXPECT_EQ(w.body(), c.want_body) << c.method << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace ludra::api
