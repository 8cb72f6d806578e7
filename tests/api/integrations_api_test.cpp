// The integration settings routes: forge settings and the default forge, notification targets and
// their test alert. No answer carries a stored token, and a target's address shows only its scheme
// and host.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "fakes/fake_http.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;

// The fixture's Call serves one request through routes() and returns the recorded answer. The body
// defaults to empty, which the GET, DELETE and test-alert calls below rely on.
class IntegrationsApiTest : public ApiTest {
 protected:
  RecordingWriter Call(std::string method, std::string target, std::string body = "") {
    return Serve(routes(), MakeRequest(std::move(method), std::move(target), std::move(body)));
  }
};

// With neither project nor provider in the body, the route fills in project "default" and provider
// "forgejo". The answer echoes project, provider and repo in key order and leaves the token out,
// while the store keeps the token as sent.
TEST_F(IntegrationsApiTest, SetForgeDefaultsProjectAndProvider) {
  auto w = Call("POST", "/integrations/forge", R"({"repo":"acme/web","token":"tok-1"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"project\":\"default\",\"provider\":\"forgejo\",\"repo\":\"acme/web\"}\n");
  // GetForgeConfig yields two levels: the outer one is the store call's success, the inner one is
  // whether the project has a setting. Both must hold before the fields are read.
  auto stored = st().GetForgeConfig("default");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->provider, "forgejo");
  EXPECT_EQ((*stored)->token, "tok-1");
}

TEST_F(IntegrationsApiTest, SetForgeRefusals) {
  struct Case {
    std::string route, body, want;
  };
  // The cases show the order of checks. Provider "svn" with repo and token fails as unsupported,
  // but "svn" without repo fails as missing fields, so required fields are checked before the
  // provider. The default-forge route does the same, with serverUrl, owner and token as its
  // required fields.
  const Case cases[] = {
      {"/integrations/forge", R"({"project":"web","provider":"svn","repo":"a/b","token":"t"})",
       "unsupported forge provider \"svn\" (supported: forgejo, github, gitlab)\n"},
      {"/integrations/forge", R"({"project":"web","provider":"svn","token":"t"})",
       "repo and token are required\n"},
      {"/integrations/forge", R"({"project":"web","repo":"a/b"})", "repo and token are required\n"},
      {"/integrations/github", R"({"project":"web","repo":"a/b"})",
       "repo and token are required\n"},
      {"/integrations/forge/default", R"({"provider":"github","owner":"acme","token":"t"})",
       "serverUrl, owner and token are required\n"},
      {"/integrations/forge/default",
       R"({"provider":"hg","serverUrl":"https://f","owner":"acme","token":"t"})",
       "unsupported forge provider \"hg\" (supported: forgejo, github, gitlab)\n"},
  };
  // Each refusal is a 400 whose plain-text body must match exactly, line feed included.
  for (const auto& c : cases) {
    auto w = Call("POST", c.route, c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    EXPECT_EQ(w.body(), c.want) << c.body;
  }
  // Unparseable JSON is refused with 400 on all three POST routes. The body is not checked here.
  for (const char* route :
       {"/integrations/forge", "/integrations/github", "/integrations/forge/default"}) {
    EXPECT_EQ(Call("POST", route, "{nope").status(), 400) << route;
  }
  // After every refusal nothing was stored. The project answer reports configured false, and the
  // default-forge answer holds only that flag, with no supported list.
  EXPECT_EQ(Call("GET", "/integrations/forge?project=web").json()["configured"], false);
  EXPECT_EQ(Call("GET", "/integrations/forge/default").body(), "{\"configured\":false}\n");
}

TEST_F(IntegrationsApiTest, GetForgeAnswersWithoutToken) {
  // Provider "GitLab" is accepted and later shown as sent, capitals and all. The serverUrl keeps
  // its trailing slash.
  ASSERT_EQ(
      Call(
          "POST", "/integrations/forge",
          R"({"project":"web","provider":"GitLab","serverUrl":"https://gl/","repo":"g/web","token":"tok-2"})")
          .status(),
      200);
  const std::string want =
      "{\"configured\":true,\"project\":\"web\",\"provider\":\"GitLab\",\"repo\":\"g/web\","
      "\"serverUrl\":\"https://gl/\"}\n";
  // The project answer adds configured true and omits the token. The github route answers the same
  // as the forge route for the same project.
  EXPECT_EQ(Call("GET", "/integrations/forge?project=web").body(), want);
  EXPECT_EQ(Call("GET", "/integrations/github?project=web").body(), want);

  // A project with no setting and no default forge still answers 200, with the supported providers
  // listed.
  EXPECT_EQ(Call("GET", "/integrations/forge?project=api").body(),
            "{\"configured\":false,\"project\":\"api\",\"supported\":[\"forgejo\",\"github\","
            "\"gitlab\"]}\n");
  // Without a project query the route uses "default".
  EXPECT_EQ(Call("GET", "/integrations/forge").json()["project"], "default");

  // Deleting twice gives 204 both times, so removing a setting that is already gone is not an
  // error.
  EXPECT_EQ(Call("DELETE", "/integrations/forge?project=web").status(), 204);
  EXPECT_EQ(Call("DELETE", "/integrations/forge?project=web").status(), 204);
  EXPECT_EQ(Call("GET", "/integrations/forge?project=web").json()["configured"], false);
}

TEST_F(IntegrationsApiTest, DefaultForgeAndGitHubShortcut) {
  // The default forge needs no provider. It is filled in as "forgejo", and the answer carries
  // owner, provider and serverUrl but no token.
  auto set = Call("POST", "/integrations/forge/default",
                  R"({"serverUrl":"https://git.example","owner":"acme","token":"tok-3"})");
  ASSERT_EQ(set.status(), 200) << set.body();
  EXPECT_EQ(
      set.body(),
      "{\"owner\":\"acme\",\"provider\":\"forgejo\",\"serverUrl\":\"https://git.example\"}\n");
  EXPECT_EQ(Call("GET", "/integrations/forge/default").body(),
            "{\"configured\":true,\"owner\":\"acme\",\"provider\":\"forgejo\",\"serverUrl\":"
            "\"https://git.example\"}\n");
  // Project web has no setting of its own, so it falls back to the default forge. Its repo is
  // owner plus project name, "acme" and "web" giving "acme/web".
  EXPECT_EQ(Call("GET", "/integrations/forge?project=web").body(),
            "{\"configured\":true,\"project\":\"web\",\"provider\":\"forgejo\",\"repo\":"
            "\"acme/web\",\"serverUrl\":\"https://git.example\"}\n");

  // The github shortcut answers without a provider field.
  auto gh = Call("POST", "/integrations/github", R"({"repo":"acme/site","token":"tok-4"})");
  ASSERT_EQ(gh.status(), 200) << gh.body();
  EXPECT_EQ(gh.body(), "{\"project\":\"default\",\"repo\":\"acme/site\"}\n");
  // The default project's own setting wins over the default forge. It shows provider github and an
  // empty serverUrl, not the default forge's address.
  EXPECT_EQ(Call("GET", "/integrations/github").body(),
            "{\"configured\":true,\"project\":\"default\",\"provider\":\"github\",\"repo\":"
            "\"acme/site\",\"serverUrl\":\"\"}\n");
}

// The default forge's repository is owner/project, and the providers escape the name: every
// project gets it ("my proj", "été" too) but one whose name is empty, climbs or adds a level.
TEST_F(IntegrationsApiTest, DefaultForgeForEveryProjectThatStaysOneRepository) {
  // The default forge is written straight to the store, so no route checks apply to it.
  ASSERT_TRUE(st().SetDefaultForge(records::DefaultForge{"github", "https://gh", "acme", "t"}));
  struct Case {
    std::string query;
    bool configured;
  };
  // Queries are percent-decoded before the name is judged. "%2E" and "%2E%2E" are refused like
  // "..", and "a%2Fb" becomes "a/b", which adds a level. "+" counts as a space, as in "my proj".
  const Case cases[] = {
      {"web", true},   {"web-1.x_y~", true}, {"my+proj", true}, {"%C3%A9t%C3%A9", true},
      {"q%3Fx", true}, {"a%23b", true},      {"a%2Fb", false},  {"..", false},
      {"%2E", false},  {"%2E%2E", false},
  };
  for (const auto& c : cases) {
    auto w = Call("GET", "/integrations/forge?project=" + c.query);
    // Every answer is 200, and only the configured flag tells accepted names from refused ones.
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.json()["configured"], c.configured) << c.query << ": " << w.body();
  }
  // A project's own setting is its own, whatever its name.
  ASSERT_TRUE(st().SetForgeConfig(records::ForgeConfig{"a/b", "github", "", "acme/ab", "t"}));
  EXPECT_EQ(Call("GET", "/integrations/forge?project=a%2Fb").json()["repo"], "acme/ab");
}

// A forge address may carry a password: the answers show it with the user but without the
// password, whatever the password holds.
TEST_F(IntegrationsApiTest, ForgeAnswersNeverShowAnAddressPassword) {
  // The password part holds '/', '#' and '?', characters that elsewhere mark path, fragment and
  // query. The answers must still cut out exactly the password.
  const std::string body =
      R"({"project":"web","serverUrl":"https://bot:s3/c#r?et@git.example/","repo":"a/b",)"
      R"("owner":"acme","token":"t"})";
  const std::string shown = R"("serverUrl":"https://bot@git.example/")";
  ASSERT_EQ(Call("POST", "/integrations/forge", body).status(), 200);
  // The same body goes to the default-forge route. Its extra project and repo fields do not make
  // it fail.
  auto set_default = Call("POST", "/integrations/forge/default", body);
  ASSERT_EQ(set_default.status(), 200) << set_default.body();
  // Four answers are checked: the default-forge set answer, project web's own setting, project
  // api's fallback to the default forge, and the default-forge read.
  for (const std::string& answer :
       {set_default.body(), Call("GET", "/integrations/forge?project=web").body(),
        Call("GET", "/integrations/forge?project=api").body(),
        Call("GET", "/integrations/forge/default").body()}) {
    EXPECT_NE(answer.find(shown), std::string::npos) << answer;
    // "s3" begins the password, so finding it anywhere would mean some of the password leaked.
    EXPECT_EQ(answer.find("s3"), std::string::npos) << answer;
  }
}

TEST_F(IntegrationsApiTest, NotifyTargetsShowOnlySchemeAndHost) {
  // The set answer keeps scheme, host and port but drops path and query. The channel is not
  // echoed.
  auto set = Call(
      "POST", "/integrations/notify",
      R"({"project":"web","target":"slack","url":"https://hooks.slack.example:8443/services/T0/B0/s3cret?x=1","channel":"#ops"})");
  ASSERT_EQ(set.status(), 200) << set.body();
  EXPECT_EQ(set.body(),
            "{\"project\":\"web\",\"target\":\"slack\",\"url\":\"https://"
            "hooks.slack.example:8443\"}\n");
  // For notify targets the user and password are dropped entirely, unlike forge addresses, which
  // keep the user.
  ASSERT_EQ(
      Call(
          "POST", "/integrations/notify",
          R"({"project":"web","target":"webhook","url":"http://user:pw@hook.example/in","token":"t0ken","minSeverity":"warn","recipients":"ops"})")
          .status(),
      200);

  auto list = Call("GET", "/integrations/notify?project=web");
  ASSERT_EQ(list.status(), 200);
  // Targets come out sorted by target name. Unset fields read as channel "", minSeverity "info"
  // and recipients "". The token shows only as hasToken.
  EXPECT_EQ(list.body(),
            "{\"project\":\"web\",\"supported\":[\"slack\",\"teams\",\"webhook\"],\"targets\":["
            "{\"channel\":\"#ops\",\"hasToken\":false,\"minSeverity\":\"info\",\"recipients\":\"\","
            "\"target\":\"slack\",\"url\":\"https://hooks.slack.example:8443\"},"
            "{\"channel\":\"\",\"hasToken\":true,\"minSeverity\":\"warn\",\"recipients\":\"ops\","
            "\"target\":\"webhook\",\"url\":\"http://hook.example\"}]}\n");
  // A project with no targets answers 200 with an empty list.
  EXPECT_EQ(Call("GET", "/integrations/notify?project=api").body(),
            "{\"project\":\"api\",\"supported\":[\"slack\",\"teams\",\"webhook\"],\"targets\":[]}"
            "\n");

  // One target, then the rest of the project's.
  EXPECT_EQ(Call("DELETE", "/integrations/notify?project=web&target=slack").status(), 204);
  // Deleting with a target query removes only that target, leaving the webhook.
  EXPECT_EQ(Call("GET", "/integrations/notify?project=web").json()["targets"].size(), 1u);
  // A second target is added so the project-wide delete below has more than one to remove.
  ASSERT_EQ(Call("POST", "/integrations/notify",
                 R"({"project":"web","target":"teams","url":"https://t"})")
                .status(),
            200);
  // Without a target query the delete removes every target of the project.
  EXPECT_EQ(Call("DELETE", "/integrations/notify?project=web").status(), 204);
  EXPECT_EQ(Call("GET", "/integrations/notify?project=web").json()["targets"].size(), 0u);
}

TEST_F(IntegrationsApiTest, SetNotifyRefusals) {
  struct Case {
    std::string body, want;
  };
  // Target names are matched case-sensitively, since "Slack" is refused. "pager" with no url gets
  // the unknown-target message, so the target is checked before the required fields. The last case
  // is unparseable JSON, whose body is not compared.
  const Case cases[] = {
      {R"({"target":"Slack","url":"https://h"})",
       "unknown notify target; supported: slack, teams, webhook\n"},
      {R"({"target":"pager"})", "unknown notify target; supported: slack, teams, webhook\n"},
      {R"({"target":"slack"})", "project, target and url are required\n"},
      {"[1,", ""},
  };
  for (const auto& c : cases) {
    auto w = Call("POST", "/integrations/notify", c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.body(), c.want);
    }
  }
  // None of these bodies named a project, and nothing was stored under "default".
  EXPECT_TRUE(st().ListNotifyTargets("default")->empty());
}

TEST_F(IntegrationsApiTest, TestAlertReachesEveryTarget) {
  // With no targets the test alert still answers 200 with sent 0.
  auto none = Call("POST", "/integrations/notify/test?project=web");
  ASSERT_EQ(none.status(), 200);
  EXPECT_EQ(none.body(), "{\"project\":\"web\",\"results\":[],\"sent\":0}\n");

  // The scripted server answers the broken path with 500 and a body, and the slack path with a
  // default response. The teams path is given no script.
  fakes::FakeHttp fake;
  fakes::ScriptedResponse refused;
  refused.status = 500;
  refused.body = "no such hook";
  fake.on("POST", "/broken/s3cret", refused);
  fake.on("POST", "/slack/s3cret", fakes::ScriptedResponse{});
  const records::NotifyTarget targets[] = {
      {"web", "webhook", fake.url("/broken/s3cret"), "t0ken", "", "", ""},
      {"web", "slack", fake.url("/slack/s3cret"), "", "#ops", "", ""},
      {"web", "teams", fake.url("/teams/s3cret"), "", "", "", "error"},  // filtered out
  };
  for (const auto& t : targets) ASSERT_TRUE(st().SetNotifyTarget(t));

  auto w = Call("POST", "/integrations/notify/test?project=web");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Results are sorted by target name, and sent counts all three targets, the failed one included.
  // The error names method, host and port but not the path, so the secret in it stays out.
  EXPECT_EQ(w.body(),
            "{\"project\":\"web\",\"results\":["
            "{\"status\":\"ok\",\"target\":\"slack\"},"
            "{\"status\":\"ok\",\"target\":\"teams\"},"
            "{\"error\":\"POST http://127.0.0.1:" +
                std::to_string(fake.port()) +
                ": status 500: no such hook\",\"status\":\"error\",\"target\":"
                "\"webhook\"}],\"sent\":3}\n");
  // Only two requests arrive, slack's before the webhook's, in target-name order rather than the
  // order the targets were stored.
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/slack/s3cret");
  // The slack payload carries the channel and a text line naming the project.
  EXPECT_EQ(sent[0].body,
            "{\"channel\":\"#ops\",\"text\":\"*LudraVarn test alert*  _(web)_\\nIf you can read "
            "this, notifications are wired up correctly.\"}");
  EXPECT_EQ(sent[1].target, "/broken/s3cret");
  // A webhook's stored token travels as a Bearer Authorization header.
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer t0ken");
  // The webhook payload's keys come out sorted. The test alert has severity "info" and an empty
  // url.
  EXPECT_EQ(sent[1].body,
            "{\"body\":\"If you can read this, notifications are wired up correctly.\",\"kind\":"
            "\"test\",\"project\":\"web\",\"severity\":\"info\",\"title\":\"LudraVarn test "
            "alert\",\"url\":\"\"}");
}

}  // namespace
}  // namespace ludra::api
