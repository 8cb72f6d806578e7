// The report routes and their mirroring into forge issues, against a recording fake forge.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "base/log.h"
#include "fakes/fake_http.h"
#include "support/log_lines.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

using Logs = ludra::testing::LogLines;

// Each test reaches the API through Call and a forge only through fake_, which answers the
// requests scripted with on() and records every request it receives, so count() and last() show
// what the server sent to the forge.
class ReportsApiTest : public ApiTest {
 protected:
  // With no token the request goes straight to routes(); with one, it carries a bearer and passes
  // through handler(), so a test that needs a signed-in principal must pass a token, as
  // SignedInReporterWins does.
  RecordingWriter Call(std::string method, std::string target, std::string body = "",
                       std::string token = "") {
    auto r = MakeRequest(std::move(method), std::move(target), std::move(body));
    if (!token.empty()) WithBearer(r, token);
    return Serve(token.empty() ? routes() : handler(), r);
  }

  // A GitHub forge on the fake for project web; issues are answered with address
  // https://gh/acme/web/issues/7.
  void GitHubForge() {
    // The forge's base is the fake's own address, so issue calls for acme/web land on fake_ under
    // the github kind's /api/v3 paths.
    ASSERT_TRUE(st().SetForgeConfig(
        records::ForgeConfig{"web", "github", fake_.url(), "acme/web", "tok-gh"}));
    fakes::ScriptedResponse created;
    created.status = 201;
    created.body = R"({"html_url":"https://gh/acme/web/issues/7"})";
    // Both routes are scripted before any filing; the PATCH answer is a default-constructed
    // response, which is enough for the status syncs below to report success.
    fake_.on("POST", "/api/v3/repos/acme/web/issues", created);
    fake_.on("PATCH", "/api/v3/repos/acme/web/issues/7", fakes::ScriptedResponse{});
  }

  fakes::FakeHttp fake_;
};

TEST_F(ReportsApiTest, FiledWithoutForge) {
  auto w = Call("POST", "/reports", R"({"kind":"feature","title":"Dark mode","id":"mine"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::string id = w.json()["id"];
  // The body's "id":"mine" is not used: the server assigns its own 16-character id.
  EXPECT_EQ(id.size(), 16u);
  // With no forge configured, ghUrl is answered empty; keys come out in alphabetical order and the
  // body ends in a newline.
  EXPECT_EQ(w.body(), "{\"ghUrl\":\"\",\"id\":\"" + id + "\"}\n");
  auto stored = st().GetReport(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->project, "default");
  EXPECT_EQ(stored->status, "open");
  EXPECT_EQ(fake_.count(), 0u);

  // Status changes of a report without an issue touch no forge.
  auto s = Call("POST", "/reports/" + id + "/status", R"({"status":"done"})");
  ASSERT_EQ(s.status(), 200) << s.body();
  EXPECT_EQ(s.body(), "{\"ghSynced\":\"\",\"status\":\"done\"}\n");
}

TEST_F(ReportsApiTest, SignedInReporterWins) {
  server().SetAuth(true);
  auto ana = st().CreateToken("ana", "user", "");
  ASSERT_TRUE(ana);
  // Auth is on and ana's token goes through handler(), so the stored reporter is the token's name,
  // not the "bob" in the body.
  auto w = Call("POST", "/reports", R"({"kind":"bug","title":"T","reporter":"bob"})", ana->secret);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(st().GetReport(std::string(w.json()["id"]))->reporter, "ana");
  // Without a principal the body's reporter stays.
  server().SetAuth(false);
  auto anon = Call("POST", "/reports", R"({"kind":"bug","title":"T","reporter":"bob"})");
  EXPECT_EQ(st().GetReport(std::string(anon.json()["id"]))->reporter, "bob");
}

TEST_F(ReportsApiTest, FilingRefusals) {
  struct Case {
    std::string body, want;
  };
  // Kind matching is case-sensitive, so "Bug" is refused; "{" is malformed JSON and is checked for
  // its status only, because its empty want skips the body comparison.
  const Case cases[] = {
      {R"({"kind":"Bug","title":"T"})", "invalid report kind \"Bug\" (want bug|feature)\n"},
      {R"({"kind":"bug"})", "report title is required\n"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    auto w = Call("POST", "/reports", c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.body(), c.want);
    }
  }
  // None of the refused bodies left a report behind.
  EXPECT_EQ(Call("GET", "/reports").body(), "[]\n");
}

TEST_F(ReportsApiTest, MirroredIssueFollowsTheReport) {
  GitHubForge();
  auto w =
      Call("POST", "/reports",
           R"({"kind":"bug","title":"Crash on start","body":"Steps: open it.","project":"web"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::string id = w.json()["id"];
  EXPECT_EQ(w.json()["ghUrl"], "https://gh/acme/web/issues/7");
  EXPECT_EQ(st().GetReport(id)->gh_url, "https://gh/acme/web/issues/7");
  ASSERT_EQ(fake_.count(), 1u);
  auto issue = fake_.last();
  EXPECT_EQ(issue.method, "POST");
  EXPECT_EQ(issue.header("Authorization"), "Bearer tok-gh");
  // The issue body is the report body, a blank line and a footer naming the report id and, with no
  // reporter given, "anonymous"; the kind becomes the only label and prefixes the title in
  // brackets.
  EXPECT_EQ(issue.body, "{\"body\":\"Steps: open it.\\n\\n— filed via LudraVarn (report `" + id +
                            "`, reporter: anonymous)\",\"labels\":[\"bug\"],\"title\":\"[bug] "
                            "Crash on start\"}");

  struct Case {
    std::string status, body;
  };
  // Report statuses map to issue states: done and wontfix close with completed and not_planned,
  // while open and triaged both reopen; each PATCH is read back as fake_.last().
  const Case cases[] = {
      {"done", R"({"state":"closed","state_reason":"completed"})"},
      {"triaged", R"({"state":"open","state_reason":"reopened"})"},
      {"wontfix", R"({"state":"closed","state_reason":"not_planned"})"},
      {"open", R"({"state":"open","state_reason":"reopened"})"},
  };
  for (const auto& c : cases) {
    auto s = Call("POST", "/reports/" + id + "/status", R"({"status":")" + c.status + "\"}");
    ASSERT_EQ(s.status(), 200) << s.body();
    EXPECT_EQ(s.body(),
              "{\"ghSynced\":\"https://gh/acme/web/issues/7\",\"status\":\"" + c.status + "\"}\n");
    auto sent = fake_.last();
    EXPECT_EQ(sent.method, "PATCH");
    EXPECT_EQ(sent.target, "/api/v3/repos/acme/web/issues/7");
    EXPECT_EQ(sent.body, c.body) << c.status;
    EXPECT_EQ(st().GetReport(id)->status, c.status);
  }
}

// The default forge serves every project whose name the providers can escape, blanks and accents
// included.
TEST_F(ReportsApiTest, EveryProjectGetsTheDefaultForge) {
  // The default forge names only an owner, acme; the repo segment is the project name
  // percent-escaped, so "my proj" becomes my%20proj and each UTF-8 byte of the accented letters
  // becomes its own %XX.
  ASSERT_TRUE(
      st().SetDefaultForge(records::DefaultForge{"github", fake_.url(), "acme", "tok-default"}));
  struct Case {
    std::string project, target;
  };
  const Case cases[] = {
      {"my proj", "/api/v3/repos/acme/my%20proj/issues"},
      {"\xC3\xA9t\xC3\xA9", "/api/v3/repos/acme/%C3%A9t%C3%A9/issues"},
  };
  for (const Case& c : cases) {
    fakes::ScriptedResponse created;
    created.status = 201;
    created.body = R"({"html_url":"https://gh/acme/x/issues/1"})";
    // Each project's create route is scripted before its filing, so last() shows the escaped
    // target the server chose.
    fake_.on("POST", c.target, created);
    auto w =
        Call("POST", "/reports", R"({"kind":"bug","title":"T","project":")" + c.project + R"("})");
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.json()["ghUrl"], "https://gh/acme/x/issues/1") << c.project;
    EXPECT_EQ(fake_.last().target, c.target);
  }
}

TEST_F(ReportsApiTest, ForgeFailuresAreLoggedNotAnswered) {
  ASSERT_TRUE(st().SetForgeConfig(
      records::ForgeConfig{"web", "forgejo", fake_.url(), "acme/web", "tok-fj"}));
  // The forgejo kind uses /api/v1 paths; a 500 from the create still leaves the report filed,
  // answered 200 with an empty ghUrl.
  fakes::ScriptedResponse refused;
  refused.status = 500;
  fake_.on("POST", "/api/v1/repos/acme/web/issues", refused);
  // Logs captures lines only from here on, which is why exactly one line is expected after the
  // filing.
  Logs logs;
  auto w = Call("POST", "/reports", R"({"kind":"bug","title":"T","project":"web"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::string id = w.json()["id"];
  EXPECT_EQ(w.json()["ghUrl"], "");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("forge mirror for report " + id + ": forgejo issue create: status 500"),
            std::string::npos)
      << lines[0];

  // An issue the forge will not move: the change stands, the failure is logged.
  ASSERT_TRUE(st().SetReportGitHubURL(id, "https://f/acme/web/issues/4"));
  fake_.on("PATCH", "/api/v1/repos/acme/web/issues/4", refused);
  auto s = Call("POST", "/reports/" + id + "/status", R"({"status":"done"})");
  ASSERT_EQ(s.status(), 200) << s.body();
  EXPECT_EQ(s.json()["ghSynced"], "");
  EXPECT_EQ(st().GetReport(id)->status, "done");
  lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("sync report " + id + " -> forge issue: forgejo issue state: status 500"),
            std::string::npos)
      << lines[1];
  // Neither logged failure carries the forge token tok-fj.
  for (const auto& l : lines) EXPECT_EQ(l.find("tok-fj"), std::string::npos) << l;
}

// A forge's answer names where its issue lives; anything but a web address is neither stored nor
// answered, and the report stands.
TEST_F(ReportsApiTest, AForgeAddressThatIsNoWebAddressIsNotKept) {
  ASSERT_TRUE(st().SetForgeConfig(
      records::ForgeConfig{"web", "github", fake_.url(), "acme/web", "tok-gh"}));
  fakes::ScriptedResponse created;
  created.status = 201;
  created.body = "{\"html_url\":\"javascript:alert(document.cookie)\"}";
  fake_.on("POST", "/api/v3/repos/acme/web/issues", created);

  auto w = Call("POST", "/reports", R"({"kind":"bug","title":"Crash","project":"web"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.json()["ghUrl"], "");
  // The forge was called once, and its non-web address is kept out of the answer, the stored
  // report and the list alike.
  EXPECT_EQ(fake_.count(), 1u);
  auto stored = st().GetReport(w.json()["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->gh_url, "");
  auto list = Call("GET", "/reports");
  ASSERT_EQ(list.status(), 200);
  EXPECT_EQ(list.body().find("javascript"), std::string::npos);
}

TEST_F(ReportsApiTest, StatusRefusals) {
  auto w = Call("POST", "/reports", R"({"kind":"bug","title":"T"})");
  std::string id = w.json()["id"];
  // An unknown id answers 404 with a plain-text body even when the requested status is valid.
  auto ghost = Call("POST", "/reports/ghost/status", R"({"status":"done"})");
  EXPECT_EQ(ghost.status(), 404);
  EXPECT_EQ(ghost.body(), "no such report\n");
  auto bad = Call("POST", "/reports/" + id + "/status", R"({"status":"closed"})");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "invalid status \"closed\" (want open|triaged|done|wontfix)\n");
  // A body that is not JSON is refused with 400 too, and none of the three refusals changed the
  // stored status.
  EXPECT_EQ(Call("POST", "/reports/" + id + "/status", "nope").status(), 400);
  EXPECT_EQ(st().GetReport(id)->status, "open");
}

TEST_F(ReportsApiTest, ListNarrowsByQuery) {
  // The reports go into the store directly rather than through POST /reports; per the cases, b2 is
  // the only one done and the only one outside web.
  ASSERT_TRUE(st().CreateReport(records::Report{"", "bug", "b1", "", "", "", "web", 0, 0, ""}));
  ASSERT_TRUE(st().CreateReport(records::Report{"", "feature", "f1", "", "", "", "web", 0, 0, ""}));
  ASSERT_TRUE(st().CreateReport(records::Report{"", "bug", "b2", "", "done", "", "api", 0, 0, ""}));
  struct Case {
    std::string query;
    std::vector<std::string> titles;  // as a set: equal creation seconds leave order open
  };
  const Case cases[] = {
      {"", {"b1", "b2", "f1"}}, {"?kind=bug", {"b1", "b2"}},    {"?kind=bug&project=web", {"b1"}},
      {"?status=done", {"b2"}}, {"?kind=", {"b1", "b2", "f1"}}, {"?project=none", {}},
  };
  for (const auto& c : cases) {
    auto w = Call("GET", "/reports" + c.query);
    ASSERT_EQ(w.status(), 200);
    std::vector<std::string> titles;
    for (const auto& r : w.json()) titles.push_back(r["title"]);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, c.titles) << c.query;
    if (c.titles.empty()) {
      EXPECT_EQ(w.body(), "[]\n");
    }
  }
}

}  // namespace
}  // namespace ludra::api
