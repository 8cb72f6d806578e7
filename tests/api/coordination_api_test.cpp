// Path claims, facts, messages and jobs over HTTP, driven in-process; with authentication on, who
// may speak as which worker or sender.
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

class CoordinationApiTest : public ApiTest {
 protected:
  RecordingWriter Call(std::string method, std::string target, std::string body = "",
                       std::string token = "") {
    auto r = MakeRequest(std::move(method), std::move(target), std::move(body));
    if (!token.empty()) WithBearer(r, token);
    return Serve(token.empty() ? routes() : handler(), r);
  }

  std::string Post(const std::string& target, const std::string& body,
                   const std::string& token = "") {
    auto w = Call("POST", target, body, token);
    EXPECT_EQ(w.status(), 200) << target << " " << body << " " << w.body();
    return w.json().value("id", "");
  }

  size_t Count(const std::string& target) {
    auto list = Call("GET", target).json();
    return list.is_array() ? list.size() : 0;
  }
};

TEST_F(CoordinationApiTest, EmptyListsAnswerNull) {
  for (const char* target : {"/claims", "/facts", "/messages", "/jobs"}) {
    auto w = Call("GET", target);
    EXPECT_EQ(w.status(), 200) << target;
    EXPECT_EQ(w.body(), "null\n") << target;
    EXPECT_EQ(w.header("Content-Type"), "application/json") << target;
  }
}

TEST_F(CoordinationApiTest, BadBodiesAnswer400AndStoreNothing) {
  struct Case {
    const char* method;
    const char* target;
  } routes[] = {{"POST", "/claims"}, {"PUT", "/facts"}, {"POST", "/messages"}, {"POST", "/jobs"}};
  for (const auto& route : routes) {
    for (const char* body : {"", "not json", "[1,2]", R"({"project":5})"}) {
      auto w = Call(route.method, route.target, body);
      EXPECT_EQ(w.status(), 400) << route.target << " " << body;
      EXPECT_FALSE(w.body().empty()) << route.target << " " << body;
    }
  }
  for (const char* target : {"/claims", "/facts", "/messages", "/jobs"}) {
    EXPECT_EQ(Count(target), 0u) << target;
  }
}

TEST_F(CoordinationApiTest, OverlappingClaimsAreKeptInOrder) {
  std::string first = Post("/claims", R"({"worker":"w1","paths":["src/a.cc"],"branch":"b1",
                                          "note":"n","created":5})");
  std::string second = Post("/claims", R"({"worker":"w2","paths":["src/a.cc"],"project":"p"})");
  std::string bare = Post("/claims", R"({"worker":"w3"})");
  EXPECT_NE(first, second);

  auto list = Call("GET", "/claims").json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], first);
  EXPECT_EQ(list[0]["project"], "default");
  EXPECT_EQ(list[0]["branch"], "b1");
  EXPECT_NE(list[0]["created"], 5);  // the store's clock, not the body's
  EXPECT_EQ(list[1]["id"], second);
  EXPECT_EQ(list[2]["id"], bare);
  EXPECT_EQ(list[2]["paths"], json::array());

  auto in_p = Call("GET", "/claims?project=p").json();
  ASSERT_EQ(in_p.size(), 1u);
  EXPECT_EQ(in_p[0]["worker"], "w2");
  EXPECT_EQ(Count("/claims?project="), 3u);  // an empty value counts as absent

  // A body id that is already taken is a storage failure.
  auto dup = Call("POST", "/claims", R"({"id":")" + first + R"(","worker":"w9"})");
  EXPECT_EQ(dup.status(), 500);
  EXPECT_TRUE(dup.body().starts_with("create claim: ")) << dup.body();
}

TEST_F(CoordinationApiTest, OnlyTheHolderReleasesAClaim) {
  std::string id = Post("/claims", R"({"worker":"w1","paths":["a"]})");
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/claims/" + id, 400, "missing worker\n"},
      {"/claims/" + id + "?worker=", 400, "missing worker\n"},
      {"/claims/" + id + "?worker=w2", 404, "not found\n"},
      {"/claims/ghost?worker=w1", 404, "not found\n"},
      {"/claims/" + id + "?worker=w1&worker=w2", 204, ""},
      {"/claims/" + id + "?worker=w1", 404, "not found\n"},  // already released
  };
  for (const auto& c : cases) {
    size_t before = Count("/claims");
    auto w = Call("DELETE", c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
    EXPECT_EQ(Count("/claims"), c.status == 204 ? before - 1 : before) << c.target;
  }
}

TEST_F(CoordinationApiTest, FactsPerProject) {
  EXPECT_EQ(Call("PUT", "/facts", R"({"key":"k","value":"one"})").status(), 204);
  EXPECT_EQ(Call("PUT", "/facts", R"({"key":"k","value":"two","updated":7})").status(), 204);
  EXPECT_EQ(Call("PUT", "/facts", R"({"project":"p","key":"k","value":"other"})").status(), 204);
  EXPECT_EQ(Call("PUT", "/facts", R"({"project":"p","key":"","value":"blank"})").status(), 204);

  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/facts?key=k", 200, "{\"value\":\"two\"}\n"},  // no project reads "default"
      {"/facts?key=k&project=default", 200, "{\"value\":\"two\"}\n"},
      {"/facts?key=k&project=p", 200, "{\"value\":\"other\"}\n"},
      {"/facts?key=absent", 404, "fact not found\n"},
      {"/facts?key=k&project=nowhere", 404, "fact not found\n"},
  };
  for (const auto& c : cases) {
    auto w = Call("GET", c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }

  auto all = Call("GET", "/facts").json();
  ASSERT_EQ(all.size(), 3u);
  auto in_p = Call("GET", "/facts?project=p").json();
  ASSERT_EQ(in_p.size(), 2u);
  EXPECT_EQ(in_p[0]["key"], "");  // the empty key is a key like any other, listed by key
  EXPECT_EQ(in_p[0]["value"], "blank");
  EXPECT_EQ(in_p[1]["key"], "k");
  EXPECT_NE(in_p[1]["updated"], 0);
}

TEST_F(CoordinationApiTest, MessagesInboxAndAcknowledgement) {
  std::string to_w = Post("/messages", R"({"sender":"lead","recipient":"w","body":"hi","ts":3})");
  std::string to_all = Post("/messages", R"({"sender":"lead","recipient":"all","body":"all",
                                             "kind":"task","project":"p"})");
  std::string to_x = Post("/messages", R"({"sender":"lead","recipient":"x","body":"x"})");
  std::string done = Post("/messages", R"({"sender":"x","recipient":"w","acked":true})");

  auto all = Call("GET", "/messages").json();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], to_w);
  EXPECT_EQ(all[0]["kind"], "msg");
  EXPECT_EQ(all[0]["project"], "default");
  EXPECT_EQ(all[0]["acked"], false);
  EXPECT_NE(all[0]["ts"], 3);
  EXPECT_EQ(all[1]["kind"], "task");

  auto inbox = Call("GET", "/messages?to=w").json();
  ASSERT_EQ(inbox.size(), 3u);
  EXPECT_EQ(inbox[0]["id"], to_w);
  EXPECT_EQ(inbox[1]["id"], to_all);
  EXPECT_EQ(inbox[2]["id"], done);
  EXPECT_EQ(Count("/messages?to=w&project=p"), 1u);

  // Only the words of a true boolean leave acknowledged messages out.
  struct Case {
    const char* unacked;
    size_t count;
  } cases[] = {{"1", 2},   {"t", 2},    {"T", 2},     {"TRUE", 2}, {"true", 2}, {"True", 2},
               {"yes", 3}, {"tRuE", 3}, {"false", 3}, {"0", 3},    {"", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(Count(std::string("/messages?to=w&unacked=") + c.unacked), c.count) << c.unacked;
  }

  // Acknowledging a message to "all" hides it from every unacknowledged inbox; again is fine.
  for (int i = 0; i < 2; ++i) {
    auto w = Call("POST", "/messages/" + to_all + "/ack");
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(w.body(), "");
  }
  EXPECT_EQ(Count("/messages?to=w&unacked=1"), 1u);
  EXPECT_EQ(Count("/messages?to=x&unacked=1"), 1u);
  auto ghost = Call("POST", "/messages/ghost/ack");
  EXPECT_EQ(ghost.status(), 404);
  EXPECT_EQ(ghost.body(), "not found\n");
  (void)to_x;

  auto events = st().EventsSince(0);
  ASSERT_TRUE(events);
  std::vector<std::string> sent;
  for (const auto& e : *events) {
    if (e.kind == "message.sent") sent.push_back(e.worker_id + ">" + e.data);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"lead>w", "lead>all", "lead>x", "x>w"}));
}

TEST_F(CoordinationApiTest, JobsReplaceByNameAndFilter) {
  EXPECT_EQ(
      Call("POST", "/jobs", R"({"name":"nightly","host":"h1","schedule":"0 3 * * *"})").status(),
      204);
  EXPECT_EQ(Call("POST", "/jobs",
                 R"({"name":"nightly","host":"h2","project":"p","recipe":"r","status":"running"})")
                .status(),
            204);
  EXPECT_EQ(Call("POST", "/jobs", R"({"host":"h1"})").status(), 204);  // the empty name

  auto all = Call("GET", "/jobs").json();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "");
  EXPECT_EQ(all[1]["name"], "nightly");
  EXPECT_EQ(all[1]["host"], "h2");
  EXPECT_EQ(all[1]["project"], "p");
  EXPECT_EQ(all[1]["schedule"], "");  // replaced whole
  EXPECT_EQ(all[1]["status"], "running");

  EXPECT_EQ(Count("/jobs?host=h2"), 1u);
  EXPECT_EQ(Count("/jobs?host=h1"), 1u);
  EXPECT_EQ(Count("/jobs?host=h2&project=default"), 0u);
  EXPECT_EQ(Count("/jobs?project=default"), 1u);

  EXPECT_EQ(Call("DELETE", "/jobs/nightly").status(), 204);
  auto again = Call("DELETE", "/jobs/nightly");
  EXPECT_EQ(again.status(), 404);
  EXPECT_EQ(again.body(), "not found\n");
  EXPECT_EQ(Count("/jobs"), 1u);
}

// With authentication on a principal speaks as itself: an admin for anyone; a runner (the token
// of an agent session, whose name is not the session's) as any registered worker, by id or name;
// a user only under its own name or as a worker it registered itself.
TEST_F(CoordinationApiTest, ActingAsAnotherIsRefusedWithAuthenticationOn) {
  server().SetAuth(true);
  auto ops = st().CreateToken("ops", "admin", "");
  auto agent = st().CreateToken("agent-box", "runner", "");
  auto alice = st().CreateToken("alice", "user", "");
  auto bob = st().CreateToken("bob", "user", "");
  ASSERT_TRUE(ops && agent && alice && bob);
  auto lead = st().RegisterWorker("lead", {});
  // A worker named after a user but registered by another party is not that user's.
  auto named_alice = st().RegisterWorker("alice", {}, testing::TokenParty(agent->id));
  auto alices = st().RegisterWorker("alice-box", {}, testing::TokenParty(alice->id));
  ASSERT_TRUE(lead && named_alice && alices);
  const std::string lead_id = lead->id;

  struct Case {
    std::string token, who;
    int status;
  } cases[] = {
      {agent->secret, lead_id, 200},  // the session's claims name its worker id
      {agent->secret, "lead", 200},   // its messages name the session
      {agent->secret, "agent-box", 200},
      {agent->secret, "alice-box", 200},  // a registered worker, whoever registered it
      {agent->secret, "ghost", 403},
      {agent->secret, "bob", 403},
      {alice->secret, "alice", 200},
      {alice->secret, "alice-box", 200},
      {alice->secret, alices->id, 200},
      {alice->secret, named_alice->id, 403},
      {alice->secret, "lead", 403},
      {alice->secret, lead_id, 403},  // registered before registrants were kept: admin only
      {alice->secret, "bob", 403},
      {alice->secret, "", 403},
      {bob->secret, "bob", 200},  // no worker of that name needed
      {bob->secret, "alice", 403},
      {bob->secret, "alice-box", 403},
      {ops->secret, "anyone", 200},
      {ops->secret, "", 200},
  };
  for (const auto& c : cases) {
    size_t claims = st().ListClaims("")->size();
    json claim = {{"worker", c.who}, {"paths", {"a"}}};
    auto w = Call("POST", "/claims", claim.dump(), c.token);
    EXPECT_EQ(w.status(), c.status) << "claim as " << c.who << ": " << w.body();
    EXPECT_EQ(st().ListClaims("")->size(), claims + (c.status == 200 ? 1 : 0)) << c.who;

    size_t messages = st().Inbox("", "", false)->size();
    json message = {{"sender", c.who}, {"recipient", "all"}, {"body", "b"}};
    w = Call("POST", "/messages", message.dump(), c.token);
    EXPECT_EQ(w.status(), c.status) << "send as " << c.who << ": " << w.body();
    EXPECT_EQ(st().Inbox("", "", false)->size(), messages + (c.status == 200 ? 1 : 0)) << c.who;
    if (c.status == 403) {
      json quoted = c.who;
      EXPECT_EQ(w.body(), "forbidden: may not act as " + quoted.dump() + "\n");
    }
  }
}

// A worker belongs to the party that registered it: an account keeps its workers across sessions
// and a change of role, and no other user may act as them.
TEST_F(CoordinationApiTest, AWorkerIsItsRegistrantsAcrossSessions) {
  server().SetAuth(true);
  auto ops = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(ops);
  auto carol = st().CreateAccount("carol", "long enough", "", "runner", "");
  auto dave = st().CreateAccount("dave", "long enough", "", "user", "");
  ASSERT_TRUE(carol && dave);
  auto login = [&](const std::string& name) {
    auto w =
        Serve(handler(), MakeRequest("POST", "/login",
                                     json{{"username", name}, {"password", "long enough"}}.dump()));
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.json().value("token", "");
  };
  std::string session = login("carol");
  auto reg =
      Call("POST", "/workers/register", R"({"name":"carol-box","capabilities":[]})", session);
  ASSERT_EQ(reg.status(), 200) << reg.body();
  const std::string box_id = reg.json().value("id", "");

  // Demoted to a plain user: a new session still speaks for the worker the account registered.
  auto demote = Call("POST", "/accounts/" + carol->id + "/role", R"({"role":"user"})", ops->secret);
  ASSERT_EQ(demote.status(), 204) << demote.body();
  session = login("carol");
  std::string claim = Post("/claims", R"({"worker":"carol-box","paths":["a"]})", session);
  EXPECT_EQ(Call("POST", "/claims", json{{"worker", box_id}}.dump(), session).status(), 200);

  std::string other = login("dave");
  for (const std::string& who : {std::string("carol-box"), box_id}) {
    EXPECT_EQ(Call("POST", "/claims", json{{"worker", who}}.dump(), other).status(), 403) << who;
    EXPECT_EQ(Call("DELETE", "/claims/" + claim + "?worker=" + who, "", other).status(), 403)
        << who;
  }
  EXPECT_EQ(Call("DELETE", "/claims/" + claim + "?worker=carol-box", "", session).status(), 204);
}

TEST_F(CoordinationApiTest, ReleasingAnothersClaimIsRefusedWithAuthenticationOn) {
  server().SetAuth(true);
  auto ops = st().CreateToken("ops", "admin", "");
  auto alice = st().CreateToken("alice", "user", "");
  auto bob = st().CreateToken("bob", "user", "");
  ASSERT_TRUE(ops && alice && bob);
  std::string mine = Post("/claims", R"({"worker":"alice","paths":["a"]})", alice->secret);
  std::string other = Post("/claims", R"({"worker":"alice","paths":["b"]})", alice->secret);

  struct Case {
    std::string token, target;
    int status;
  } cases[] = {
      {bob->secret, "/claims/" + mine + "?worker=alice", 403},  // posing as the holder
      {bob->secret, "/claims/" + mine + "?worker=bob", 404},    // as itself: not its claim
      {bob->secret, "/claims/" + mine, 400},                    // the missing worker comes first
      {alice->secret, "/claims/" + mine + "?worker=alice", 204},
      {ops->secret, "/claims/" + other + "?worker=alice", 204},  // an admin clears anyone's
  };
  for (const auto& c : cases) {
    auto w = Call("DELETE", c.target, "", c.token);
    EXPECT_EQ(w.status(), c.status) << c.target << ": " << w.body();
  }
  EXPECT_EQ(st().ListClaims("")->size(), 0u);
}

// A runner cannot borrow a person's or another token's name by registering a worker under it,
// and so cannot speak as them afterwards; a worker that already has the name keeps it.
TEST_F(CoordinationApiTest, ANewWorkerCannotTakeANameAPersonOrTokenHolds) {
  server().SetAuth(true);
  auto admin = st().CreateToken("bootstrap-admin", "admin", "");
  auto agent = st().CreateToken("agent-box", "runner", "");
  ASSERT_TRUE(admin && agent);
  ASSERT_TRUE(st().CreateAccount("alice", "long enough", "", "user", ""));
  // Registered before names were checked: it stays its own.
  auto legacy = st().RegisterWorker("bootstrap-admin-old", {});
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(st().CreateToken("bootstrap-admin-old", "runner", ""));

  struct Case {
    std::string name;
    int status;
  } cases[] = {
      {"alice", 409},           {"ALICE", 409},  // account names compare without case
      {" alice ", 400},  // a blank at either end is no part of a name, and shows as none
      {"bootstrap-admin", 409}, {"agent-box", 200},            // its own token's name
      {"agent-box-2", 200},     {"bootstrap-admin-old", 200},  // re-registered, not new
  };
  for (const auto& c : cases) {
    size_t workers = st().ListWorkers()->size();
    bool existed = c.name == "bootstrap-admin-old";
    auto w = Call("POST", "/workers/register", json{{"name", c.name}}.dump(), agent->secret);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(st().ListWorkers()->size(), workers + (c.status == 200 && !existed ? 1 : 0))
        << c.name;
    if (existed) {
      EXPECT_EQ(w.json().value("id", ""), legacy->id);
    }
  }
  auto refused = Call("POST", "/workers/register", R"({"name":"alice"})", agent->secret);
  EXPECT_EQ(refused.body(), "worker name \"alice\" is held by an account or token\n");

  // With no worker of those names, the runner may not speak as them.
  std::string claim = Post("/claims", R"({"worker":"alice","paths":["a"]})", admin->secret);
  EXPECT_EQ(Call("DELETE", "/claims/" + claim + "?worker=alice", "", agent->secret).status(), 403);
  auto sent = Call("POST", "/messages",
                   R"({"sender":"bootstrap-admin","recipient":"all","body":"b"})", agent->secret);
  EXPECT_EQ(sent.status(), 403) << sent.body();
}

// A token named like an account would speak as that person wherever names are compared.
TEST_F(CoordinationApiTest, ATokenCannotTakeAnAccountsName) {
  server().SetAuth(true);
  auto admin = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(st().CreateAccount("alice", "long enough", "", "user", ""));
  struct Case {
    std::string name;
    int status;
  } cases[] = {{"alice", 409}, {"Alice", 409}, {"alice-ci", 200}, {"ops", 200}};
  for (const auto& c : cases) {
    size_t tokens = st().ListTokens()->size();
    auto w =
        Call("POST", "/tokens", json{{"name", c.name}, {"role", "runner"}}.dump(), admin->secret);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(st().ListTokens()->size(), tokens + (c.status == 200 ? 1 : 0)) << c.name;
  }
}

TEST_F(CoordinationApiTest, NoPrincipalCheckWithAuthenticationOff) {
  ASSERT_TRUE(st().CreateToken("alice", "user", ""));
  for (auto [target, body] : {std::pair{"/claims", R"({"worker":"anyone"})"},
                              std::pair{"/messages", R"({"sender":"anyone","recipient":"all"})"}}) {
    auto w = Serve(handler(), MakeRequest("POST", target, body));
    EXPECT_EQ(w.status(), 200) << target << ": " << w.body();
  }
  EXPECT_EQ(Count("/claims"), 1u);
  EXPECT_EQ(Count("/messages"), 1u);
}

}  // namespace
}  // namespace ludra::api
