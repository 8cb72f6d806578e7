// The registry, the shared request helpers, and the guards every provider shares: base addresses
// must be http or https, item ids are escaped as path segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "tracker/http.h"
#include "tracker/tracker.h"

namespace ludra::tracker {
namespace {

fakes::ScriptedResponse Answer(int status, std::string body) {
  fakes::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.headers = {{"Connection", "close"}};
  return r;
}

TEST(TrackerRegistryTest, EighteenSortedNamesEachFoundExactly) {
  const std::vector<std::string> want = {"asana",   "azuredevops", "bugzilla", "clickup",  "github",
                                         "gitlab",  "jira",        "linear",   "monday",   "notion",
                                         "redmine", "servicenow",  "shortcut", "teamwork", "trello",
                                         "wrike",   "youtrack",    "zendesk"};
  EXPECT_EQ(Supported(), want);
  for (const std::string& name : want) {
    const Provider* p = Get(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->Name(), name);
  }
  EXPECT_EQ(Get("GitHub"), nullptr);
  EXPECT_EQ(Get(" github"), nullptr);
}

TEST(TrackerRegistryTest, UnknownProviderTexts) {
  Config cfg;
  cfg.provider = "Github";
  auto s = Search({}, cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "tracker: unknown provider \"Github\" (have [asana azuredevops bugzilla clickup "
            "github gitlab jira linear monday notion redmine servicenow shortcut teamwork "
            "trello wrike youtrack zendesk])");
  auto c = AddComment({}, cfg, "1", "x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "tracker: unknown provider \"Github\"");
  auto st = SetStatus({}, cfg, "1", "Done");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "tracker: unknown provider \"Github\"");
}

TEST(HttpJsonTest, RefusalShowsTheFirst200BytesAndNoQuery) {
  fakes::FakeHttp fake;
  fake.on("GET", "/x", Answer(404, std::string(300, 'a') + std::string(200, 'b')));
  json::Value dest;
  auto st = httpJSON({}, "GET", fake.url("/x?key=k1&token=t1"), nullptr, &dest, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "GET " + fake.url("/x") + ": status 404: " + std::string(200, 'a'));
}

TEST(HttpJsonTest, EmptyAnswerLeavesDestinationAndBadJsonFails) {
  fakes::FakeHttp fake;
  fake.on("GET", "/empty", Answer(204, ""));
  fake.on("GET", "/bad", Answer(200, "not json"));
  json::Value dest = json::Value{{"kept", true}};
  ASSERT_TRUE(httpJSON({}, "GET", fake.url("/empty"), nullptr, &dest, {}));
  EXPECT_EQ(dest, (json::Value{{"kept", true}}));
  EXPECT_FALSE(httpJSON({}, "GET", fake.url("/bad"), nullptr, &dest, {}));
  EXPECT_TRUE(httpJSON({}, "GET", fake.url("/bad"), nullptr, nullptr, {}))
      << "without a destination the body is not read";
}

// An answer larger than any page of results fails the call without being read further.
TEST(HttpJsonTest, AnOversizedAnswerFailsTheCall) {
  fakes::FakeHttp fake;
  fake.on("GET", "/big", Answer(200, "[\"" + std::string(kMaxAnswerBytes, 'x') + "\"]"));
  json::Value dest;
  auto st = httpJSON({}, "GET", fake.url("/big"), nullptr, &dest, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Get \"" + fake.url("/big") + "\": answer larger than " +
                                    std::to_string(kMaxAnswerBytes) + " bytes");
}

// An answer within its size whose tree would be many times larger (empty objects by the hundred
// thousand) fails the call at the reader's budget of values, before the tree is built.
TEST(HttpJsonTest, AnAnswerOfMoreValuesThanTheReaderBuildsFailsTheCall) {
  fakes::FakeHttp fake;
  std::string crowd = "[{}";
  for (size_t i = 0; i < json::kMaxValues; ++i) crowd += ",{}";
  crowd += "]";
  fake.on("GET", "/crowd", Answer(200, crowd));
  json::Value dest = "kept";
  auto st = httpJSON({}, "GET", fake.url("/crowd"), nullptr, &dest, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "JSON holds more values than " + std::to_string(json::kMaxValues) +
                                    " (the most read here)");
  EXPECT_EQ(dest, "kept");
}

TEST(HttpJsonTest, HelpersTexts) {
  EXPECT_EQ(basicAuth("user", ""), "Basic dXNlcjo=");
  EXPECT_EQ(flexID(json::Value(1234)), "1234");
  EXPECT_EQ(flexID(json::Value("1234")), "1234");
  EXPECT_EQ(gqlStr("a\"b\\c\n"), R"("a\"b\\c\n")");
}

TEST(HttpJsonTest, GraphQLErrorsWinOverData) {
  fakes::FakeHttp fake;
  fake.on("POST", "/gql", Answer(200, R"({"data":{"x":1},"errors":[{"message":"first"}]})"));
  json::Value dest;
  auto st = graphQL({}, fake.url("/gql"), "query { x }", &dest, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "graphql: first");
  EXPECT_EQ(fake.last().body, R"({"query":"query { x }"})");
}

// Trello carries its key and token in the query string; a failed send names the address without
// it.
TEST(TrackerGuardsTest, TransportFailureShowsNoCredentials) {
  int port = 0;
  {
    fakes::FakeHttp closed;
    port = closed.port();
  }
  Config cfg;
  cfg.provider = "trello";
  cfg.base_url = "http://127.0.0.1:" + std::to_string(port);
  cfg.email = "key-abc";
  cfg.token = "token-xyz";
  cfg.query = "L1";
  auto st = SetStatus({}, cfg, "c1", "L2");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("/cards/c1"), std::string::npos) << st.error().message;
  EXPECT_EQ(st.error().message.find("key-abc"), std::string::npos) << st.error().message;
  EXPECT_EQ(st.error().message.find("token-xyz"), std::string::npos) << st.error().message;
}

// A base without a scheme would have the HTTP library guess one and send the token there; every
// provider refuses it before anything is sent, whatever the operation.
TEST(TrackerGuardsTest, BaseMustBeHttpOrHttps) {
  const std::vector<std::string> bases = {"127.0.0.1:1", "localhost:1/api", "ftp://127.0.0.1/",
                                          "//127.0.0.1:1", "http://"};
  for (const std::string& name : Supported()) {
    for (const std::string& base : bases) {
      SCOPED_TRACE(name + " " + base);
      Config cfg;
      cfg.provider = name;
      cfg.base_url = base;
      cfg.email = "key1";
      cfg.token = "secret-token";
      cfg.query = name == "github" ? "acme/web" : "123";
      for (int op = 0; op < 3; ++op) {
        Status st;
        if (op == 0) {
          auto r = Search({}, cfg);
          if (!r) st = std::unexpected(r.error());
        } else if (op == 1) {
          st = AddComment({}, cfg, "1", "x");
        } else {
          st = SetStatus({}, cfg, "1", "Done");
        }
        ASSERT_FALSE(st) << "op " << op;
        EXPECT_EQ(st.error().message, name + ": baseUrl must be an http or https address");
      }
    }
  }
}

// Every provider reads a success answer that holds no list of items where its items are due as a
// failure, never as an empty search.
TEST(TrackerGuardsTest, ASearchAnswerOfTheWrongShapeFails) {
  fakes::FakeHttp fake;
  fake.otherwise([](const fakes::RecordedRequest&) {
    return Answer(200, R"({"data":{"items_page":{}},"value":{}})");
  });
  for (const std::string& name : Supported()) {
    SCOPED_TRACE(name);
    Config cfg;
    cfg.provider = name;
    cfg.base_url = fake.url();
    cfg.email = "key1";
    cfg.token = "secret-token";
    cfg.query = name == "github" ? "acme/web" : "123";
    auto r = Search({}, cfg);
    ASSERT_FALSE(r) << r->size() << " items";
    EXPECT_EQ(r.error().message, name + ": search answer holds no list of items");
  }
}

// Ids come from the tracker's own answers; one holding "/", "?" or ".." must stay one segment of
// the later request's path.
TEST(TrackerGuardsTest, ItemIdsAreOnePathSegment) {
  struct Case {
    std::string provider, query, path_prefix;
  };
  const std::vector<Case> cases = {
      {"asana", "1", "/tasks/"},
      {"azuredevops", "P", "/P/_apis/wit/workItems/"},
      {"bugzilla", "p", "/rest/bug/"},
      {"clickup", "1", "/task/"},
      {"github", "acme/web", "/repos/acme/web/issues/"},
      {"gitlab", "7", "/projects/7/issues/"},
      {"jira", "", "/rest/api/3/issue/"},
      {"redmine", "p", "/issues/"},
      {"servicenow", "", "/api/now/table/incident/"},
      {"shortcut", "1", "/stories/"},
      {"teamwork", "1", "/tasks/"},
      {"trello", "1", "/cards/"},
      {"wrike", "1", "/tasks/"},
      {"youtrack", "", "/api/issues/"},
      {"zendesk", "", "/api/v2/tickets/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    fakes::FakeHttp fake;
    fake.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "{}"); });
    Config cfg;
    cfg.provider = c.provider;
    cfg.base_url = fake.url();
    cfg.token = "t";
    cfg.query = c.query;
    ASSERT_TRUE(AddComment({}, cfg, "../1/x?y", "note"));
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.last().target.substr(0, c.path_prefix.size() + 14),
              c.path_prefix + "..%2F1%2Fx%3Fy");
  }
}

// A server that decodes a path before resolving it reads "%2E%2E" as "..": an id of dots is
// refused before any request, by every provider, for comments and status moves alike.
TEST(TrackerGuardsTest, DotItemIdsNeverReachARequest) {
  fakes::FakeHttp fake;
  fake.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "{}"); });
  for (const std::string& name : Supported()) {
    for (std::string_view id : {".", ".."}) {
      SCOPED_TRACE(name + " " + std::string(id));
      Config cfg;
      cfg.provider = name;
      cfg.base_url = fake.url();
      cfg.token = "t";
      cfg.query = "1";
      Status comment = AddComment({}, cfg, id, "note");
      ASSERT_FALSE(comment);
      EXPECT_EQ(comment.error().message,
                "tracker: item id \"" + std::string(id) + "\" cannot name an item");
      EXPECT_FALSE(SetStatus({}, cfg, id, "Done"));
    }
  }
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_FALSE(UsableID(""));
  EXPECT_TRUE(UsableID("..."));
  EXPECT_TRUE(UsableID("a..b"));
}

TEST(TrackerGuardsTest, GitHubAndGitLabCloseOnlyForDoneWords) {
  struct Case {
    std::string word, status_start, status_done;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"In Progress", "", "", false},
      {"Done", "", "", true},
      {"DONE", "", "", true},
      {"closed", "", "", true},
      {"Close", "", "", true},
      {"open", "", "", false},
      {"Started", "Started", "", false},
      {"Shipped", "Started", "Shipped", true},
      {"Resolved", "", "", false},
  };
  for (const char* name : {"github", "gitlab"}) {
    const std::string provider = name;
    for (const Case& c : cases) {
      SCOPED_TRACE(provider + " " + c.word);
      fakes::FakeHttp fake;
      fake.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "{}"); });
      Config cfg;
      cfg.provider = provider;
      cfg.base_url = fake.url();
      cfg.query = "acme/web";
      cfg.status_start = c.status_start;
      cfg.status_done = c.status_done;
      ASSERT_TRUE(SetStatus({}, cfg, "5", c.word));
      std::string want =
          provider == "github"
              ? (c.closes ? R"({"state":"closed"})" : R"({"state":"open"})")
              : (c.closes ? R"({"state_event":"close"})" : R"({"state_event":"reopen"})");
      EXPECT_EQ(fake.last().body, want);
    }
  }
}

}  // namespace
}  // namespace ludra::tracker
