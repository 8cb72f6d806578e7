// The tracker settings endpoints: provider words checked against the registry, tokens never
// answered, and base addresses that could send a token to a guessed place refused.
#include <gtest/gtest.h>

#include <string>

#include "api/server.h"
#include "api_test_util.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;

const std::string kAllNames =
    "asana, azuredevops, bugzilla, clickup, github, gitlab, jira, linear, monday, notion, "
    "redmine, servicenow, shortcut, teamwork, trello, wrike, youtrack, zendesk";

class TrackersApiTest : public ApiTest {
 protected:
  RecordingWriter Call(std::string method, std::string target, std::string body = "") {
    return Serve(routes(), MakeRequest(std::move(method), std::move(target), std::move(body)));
  }
};

TEST_F(TrackersApiTest, SetThenGetNeverAnswersTheToken) {
  RecordingWriter set = Call("POST", "/integrations/tracker",
                             R"({"provider":"redmine","baseUrl":"http://rm.test","token":"s3cret",)"
                             R"("query":"web","statusStart":"In Progress"})");
  ASSERT_EQ(set.status(), 200) << set.body();
  EXPECT_EQ(set.body(), R"({"baseUrl":"http://rm.test","project":"default","provider":"redmine"})"
                        "\n");
  auto stored = st().GetTrackerConfig("default");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->token, "s3cret");

  RecordingWriter got = Call("GET", "/integrations/tracker");
  ASSERT_EQ(got.status(), 200) << got.body();
  auto j = got.json();
  EXPECT_EQ(j["configured"], true);
  EXPECT_EQ(j["provider"], "redmine");
  EXPECT_EQ(j["query"], "web");
  EXPECT_EQ(j["statusStart"], "In Progress");
  EXPECT_EQ(j["supported"].size(), 18u);
  EXPECT_EQ(got.body().find("s3cret"), std::string::npos);

  RecordingWriter del = Call("DELETE", "/integrations/tracker?project=default");
  EXPECT_EQ(del.status(), 204);
  RecordingWriter after = Call("GET", "/integrations/tracker?project=web");
  EXPECT_EQ(after.body(), R"({"configured":false,"project":"web","supported":["asana",)"
                          R"("azuredevops","bugzilla","clickup","github","gitlab","jira",)"
                          R"("linear","monday","notion","redmine","servicenow","shortcut",)"
                          R"("teamwork","trello","wrike","youtrack","zendesk"]})"
                          "\n");
}

// A base address may carry a password: the answers show the user but never the password.
TEST_F(TrackersApiTest, AnswersNeverShowABaseAddressPassword) {
  RecordingWriter set = Call("POST", "/integrations/tracker",
                             R"({"provider":"redmine","baseUrl":"https://bot:pa55@rm.test/x",)"
                             R"("token":"t","query":"web"})");
  ASSERT_EQ(set.status(), 200) << set.body();
  RecordingWriter got = Call("GET", "/integrations/tracker");
  for (const RecordingWriter* w : {&set, &got}) {
    EXPECT_EQ(w->json()["baseUrl"], "https://bot@rm.test/x") << w->body();
    EXPECT_EQ(w->body().find("pa55"), std::string::npos) << w->body();
  }
  EXPECT_EQ((*st().GetTrackerConfig("default"))->base_url, "https://bot:pa55@rm.test/x");
}

TEST_F(TrackersApiTest, RefusalsStoreNothing) {
  struct Case {
    std::string body, message;
  };
  const Case cases[] = {
      {R"({"provider":"Jira","baseUrl":"https://x.test","token":"t"})",
       "unknown tracker provider; supported: " + kAllNames},
      {R"({"provider":"jira","baseUrl":"https://x.test"})",
       "project, provider, baseUrl and token are required"},
      {R"({"provider":"jira","baseUrl":"x.atlassian.test","token":"t"})",
       "jira: baseUrl must be an http or https address"},
      {R"({"provider":"gitlab","baseUrl":"ftp://gl.test","token":"t"})",
       "gitlab: baseUrl must be an http or https address"},
      {R"({"provider":)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RecordingWriter w = Call("POST", "/integrations/tracker", c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body().substr(0, c.message.size()), c.message) << w.body();
    auto stored = st().GetTrackerConfig("default");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
  }
}

}  // namespace
}  // namespace ludra::api
