// Every forge operation against one recording fake: the exact requests each provider sends and
// what it makes of each answer.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "forge/forge.h"

// The case table leaves trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ludra::forge {
namespace {

constexpr std::string_view kToken = "tok-s3cret";

using Headers = std::map<std::string, std::string>;

const Headers kForgejoHeaders = {{"Authorization", "token tok-s3cret"},
                                 {"Content-Type", "application/json"}};
const Headers kGitHubHeaders = {{"Authorization", "Bearer tok-s3cret"},
                                {"Accept", "application/vnd.github+json"},
                                {"X-GitHub-Api-Version", "2022-11-28"},
                                {"Content-Type", "application/json"}};
const Headers kGitLabHeaders = {{"PRIVATE-TOKEN", "tok-s3cret"},
                                {"Content-Type", "application/json"}};
const Headers kGitLabBare = {{"PRIVATE-TOKEN", "tok-s3cret"}};

struct Sent {
  std::string method, target;
  Headers headers;
  std::string body;
};

// Each case runs one operation; its text result is the address, or "" for a state change.
using Op = std::function<Result<std::string>(const Config&)>;

Op Issue(std::vector<std::string> labels = {"bug"}) {
  return [labels](const Config& c) {
    return CreateIssue(std::stop_token(), c, "[bug] Crash", "It <crashes> & stops", labels);
  };
}
Op Merge() {
  return [](const Config& c) {
    return MergeBranch(std::stop_token(), c, "main", "co/w/1", "Land t1");
  };
}
Op State(std::string address, std::string state, std::string reason) {
  return [=](const Config& c) -> Result<std::string> {
    auto st = SetIssueState(std::stop_token(), c, address, state, reason);
    if (!st) return fail(st.error());
    return std::string();
  };
}

fakes::ScriptedResponse Answer(int status, std::string body = "") {
  fakes::ScriptedResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

struct Case {
  std::string name;
  std::string provider, repo;
  Op op;
  std::vector<fakes::ScriptedResponse> answers;
  std::vector<Sent> want;
  std::string result;
  std::string error;               // exact; with a trailing "*" only its start is checked
  std::string server_suffix = "";  // appended to the fake's root
};

const std::string kIssueBody =
    R"({"body":"It \u003ccrashes\u003e \u0026 stops","title":"[bug] Crash"})";

std::vector<Case> Cases() {
  return {
      // ---- forgejo ----
      {"forgejo issue",
       "gitea",
       "acme/web",
       Issue(),
       {Answer(201, R"({"html_url":"https://f/acme/web/issues/3","number":3})")},
       {{"POST", "/api/v1/repos/acme/web/issues", kForgejoHeaders, kIssueBody}},
       "https://f/acme/web/issues/3",
       "",
       "//"},
      {"forgejo issue refused",
       "forgejo",
       "acme/web",
       Issue(),
       {Answer(500, "boom")},
       {{"POST", "/api/v1/repos/acme/web/issues", kForgejoHeaders, kIssueBody}},
       "",
       "forgejo issue create: status 500"},
      {"forgejo issue answer unreadable",
       "forgejo",
       "acme/web",
       Issue(),
       {Answer(201, "<html>")},
       {{"POST", "/api/v1/repos/acme/web/issues", kForgejoHeaders, kIssueBody}},
       "",
       "parse error at line 1, column 1: *"},
      {"forgejo owner and name escaped",
       "forgejo",
       "ac me/w?b#c/d",
       Issue(),
       {Answer(201, R"({"html_url":"https://f/u"})")},
       {{"POST", "/api/v1/repos/ac%20me/w%3Fb%23c%2Fd/issues", kForgejoHeaders, kIssueBody}},
       "https://f/u"},
      {"forgejo dot segments escaped",
       "forgejo",
       "../..",
       Issue(),
       {Answer(201, R"({"html_url":"https://f/u"})")},
       {{"POST", "/api/v1/repos/%2E%2E/%2E%2E/issues", kForgejoHeaders, kIssueBody}},
       "https://f/u"},
      {"forgejo close issue 12",
       "forgejo",
       "acme/web",
       State("https://f/acme/web/issues/12", "closed", "completed"),
       {Answer(200)},
       {{"PATCH", "/api/v1/repos/acme/web/issues/12", kForgejoHeaders, R"({"state":"closed"})"}},
       ""},
      {"forgejo state accepts 201",
       "forgejo",
       "acme/web",
       State("https://f/acme/web/issues/12", "open", "reopened"),
       {Answer(201)},
       {{"PATCH", "/api/v1/repos/acme/web/issues/12", kForgejoHeaders, R"({"state":"open"})"}},
       ""},
      {"forgejo issue number escaped",
       "forgejo",
       "acme/web",
       State("https://f/acme/web/issues/..", "closed", ""),
       {Answer(200)},
       {{"PATCH", "/api/v1/repos/acme/web/issues/%2E%2E", kForgejoHeaders,
         R"({"state":"closed"})"}},
       ""},
      {"forgejo state refused",
       "forgejo",
       "acme/web",
       State("https://f/acme/web/issues/12", "closed", ""),
       {Answer(404)},
       {{"PATCH", "/api/v1/repos/acme/web/issues/12", kForgejoHeaders, R"({"state":"closed"})"}},
       "",
       "forgejo issue state: status 404"},
      {"forgejo bad issue address",
       "forgejo",
       "acme/web",
       State("https://f/acme/web/issues/", "closed", ""),
       {},
       {},
       "",
       R"(bad issue url "https://f/acme/web/issues/")"},
      {"forgejo address without slash",
       "forgejo",
       "acme/web",
       State("12", "closed", ""),
       {},
       {},
       "",
       R"(bad issue url "12")"},
      {"forgejo merge",
       "forgejo",
       "acme/web",
       Merge(),
       {Answer(201, R"({"number":7,"html_url":"https://f/acme/web/pulls/7"})"), Answer(200)},
       {{"POST", "/api/v1/repos/acme/web/pulls", kForgejoHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"},
        {"POST", "/api/v1/repos/acme/web/pulls/7/merge", kForgejoHeaders, R"({"Do":"merge"})"}},
       "https://f/acme/web/pulls/7"},
      {"forgejo merge accepts 201",
       "forgejo",
       "acme/web",
       Merge(),
       {Answer(201, R"({"number":7,"html_url":"https://f/P"})"), Answer(201)},
       {{"POST", "/api/v1/repos/acme/web/pulls", kForgejoHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"},
        {"POST", "/api/v1/repos/acme/web/pulls/7/merge", kForgejoHeaders, R"({"Do":"merge"})"}},
       "https://f/P"},
      {"forgejo pull refused",
       "forgejo",
       "acme/web",
       Merge(),
       {Answer(422)},
       {{"POST", "/api/v1/repos/acme/web/pulls", kForgejoHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"}},
       "",
       "forgejo merge: status 422"},
      {"forgejo merge refused",
       "forgejo",
       "acme/web",
       Merge(),
       {Answer(201, R"({"number":7,"html_url":"https://f/P"})"), Answer(405)},
       {{"POST", "/api/v1/repos/acme/web/pulls", kForgejoHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"},
        {"POST", "/api/v1/repos/acme/web/pulls/7/merge", kForgejoHeaders, R"({"Do":"merge"})"}},
       "",
       "forgejo merge: status 405"},
      {"forgejo pull answer unreadable",
       "forgejo",
       "acme/web",
       Merge(),
       {Answer(201, "nope")},
       {{"POST", "/api/v1/repos/acme/web/pulls", kForgejoHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"}},
       "",
       "forgejo merge: parse error*"},

      // ---- github ----
      {"github issue with labels",
       " GitHub ",
       "acme/web",
       Issue(),
       {Answer(201, R"({"html_url":"https://gh/acme/web/issues/4"})")},
       {{"POST", "/api/v3/repos/acme/web/issues", kGitHubHeaders,
         R"({"body":"It \u003ccrashes\u003e \u0026 stops","labels":["bug"],"title":"[bug] Crash"})"}},
       "https://gh/acme/web/issues/4",
       "",
       "/"},
      {"github issue without labels",
       "github",
       "acme/web",
       Issue({}),
       {Answer(201, R"({"html_url":"https://f/u"})")},
       {{"POST", "/api/v3/repos/acme/web/issues", kGitHubHeaders,
         R"({"body":"It \u003ccrashes\u003e \u0026 stops","labels":null,"title":"[bug] Crash"})"}},
       "https://f/u"},
      {"github issue address that is no web address is not kept",
       "github",
       "acme/web",
       Issue({}),
       {Answer(201, R"({"html_url":"javascript:alert(document.cookie)//\u001b[2J"})")},
       {{"POST", "/api/v3/repos/acme/web/issues", kGitHubHeaders,
         R"({"body":"It \u003ccrashes\u003e \u0026 stops","labels":null,"title":"[bug] Crash"})"}},
       ""},
      {"github issue address keeps no user information, however it is spelled",
       "github",
       "acme/web",
       Issue({}),
       {Answer(201, R"({"html_url":"https://u:p/ss?#@x@gh/acme/web/issues/5"})")},
       {{"POST", "/api/v3/repos/acme/web/issues", kGitHubHeaders,
         R"({"body":"It \u003ccrashes\u003e \u0026 stops","labels":null,"title":"[bug] Crash"})"}},
       "https://gh/acme/web/issues/5"},
      {"github issue address past 2048 bytes is not kept",
       "github",
       "acme/web",
       Issue({}),
       {Answer(201, R"({"html_url":"https://gh/)" + std::string(3 << 20, 'a') + R"(/issues/6"})")},
       {{"POST", "/api/v3/repos/acme/web/issues", kGitHubHeaders,
         R"({"body":"It \u003ccrashes\u003e \u0026 stops","labels":null,"title":"[bug] Crash"})"}},
       ""},
      {"github merge address that is no web address is not kept",
       "github",
       "acme/web",
       Merge(),
       {Answer(201, R"({"number":9,"html_url":"data:text/html,<script>x</script>"})"), Answer(200)},
       {{"POST", "/api/v3/repos/acme/web/pulls", kGitHubHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"},
        {"PUT", "/api/v3/repos/acme/web/pulls/9/merge", kGitHubHeaders, ""}},
       ""},
      {"github issue refused",
       "github",
       "acme/web",
       Issue(),
       {Answer(410)},
       {{"POST", "/api/v3/repos/acme/web/issues", kGitHubHeaders,
         R"({"body":"It \u003ccrashes\u003e \u0026 stops","labels":["bug"],"title":"[bug] Crash"})"}},
       "",
       "github issue create: status 410"},
      {"github owner and name escaped",
       "github",
       "a%b/c d",
       State("https://gh/x/issues/1 2", "closed", "not_planned"),
       {Answer(200)},
       {{"PATCH", "/api/v3/repos/a%25b/c%20d/issues/1%202", kGitHubHeaders,
         R"({"state":"closed","state_reason":"not_planned"})"}},
       ""},
      {"github state without reason",
       "github",
       "acme/web",
       State("https://gh/acme/web/issues/12", "open", ""),
       {Answer(200)},
       {{"PATCH", "/api/v3/repos/acme/web/issues/12", kGitHubHeaders, R"({"state":"open"})"}},
       ""},
      {"github state wants 200",
       "github",
       "acme/web",
       State("https://gh/acme/web/issues/12", "open", "reopened"),
       {Answer(201)},
       {{"PATCH", "/api/v3/repos/acme/web/issues/12", kGitHubHeaders,
         R"({"state":"open","state_reason":"reopened"})"}},
       "",
       "github issue state: status 201"},
      {"github bad issue address",
       "github",
       "acme/web",
       State("https://gh/acme/web/issues/", "closed", "completed"),
       {},
       {},
       "",
       R"(bad issue url "https://gh/acme/web/issues/")"},
      {"github merge",
       "github",
       "acme/web",
       Merge(),
       {Answer(201, R"({"number":9,"html_url":"https://gh/acme/web/pull/9"})"), Answer(200)},
       {{"POST", "/api/v3/repos/acme/web/pulls", kGitHubHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"},
        {"PUT", "/api/v3/repos/acme/web/pulls/9/merge", kGitHubHeaders, ""}},
       "https://gh/acme/web/pull/9"},
      {"github pull refused",
       "github",
       "acme/web",
       Merge(),
       {Answer(422)},
       {{"POST", "/api/v3/repos/acme/web/pulls", kGitHubHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"}},
       "",
       "github merge: status 422"},
      {"github merge refused",
       "github",
       "acme/web",
       Merge(),
       {Answer(201, R"({"number":9,"html_url":"https://f/P"})"), Answer(405)},
       {{"POST", "/api/v3/repos/acme/web/pulls", kGitHubHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"},
        {"PUT", "/api/v3/repos/acme/web/pulls/9/merge", kGitHubHeaders, ""}},
       "",
       "github merge: status 405"},
      {"github merge wants 200",
       "github",
       "acme/web",
       Merge(),
       {Answer(201, R"({"number":9,"html_url":"https://f/P"})"), Answer(201)},
       {{"POST", "/api/v3/repos/acme/web/pulls", kGitHubHeaders,
         R"({"base":"main","head":"co/w/1","title":"Land t1"})"},
        {"PUT", "/api/v3/repos/acme/web/pulls/9/merge", kGitHubHeaders, ""}},
       "",
       "github merge: status 201"},

      // ---- gitlab ----
      {"gitlab issue, group path in one segment",
       "GitLab",
       "grp/sub/web",
       Issue(),
       {Answer(201, R"({"web_url":"https://gl/grp/sub/web/-/issues/5","iid":5})")},
       {{"POST", "/api/v4/projects/grp%2Fsub%2Fweb/issues", kGitLabHeaders,
         R"({"description":"It \u003ccrashes\u003e \u0026 stops","title":"[bug] Crash"})"}},
       "https://gl/grp/sub/web/-/issues/5",
       "",
       "/"},
      {"gitlab numeric project",
       "gitlab",
       "42",
       Issue(),
       {Answer(201, R"({"web_url":"https://f/u"})")},
       {{"POST", "/api/v4/projects/42/issues", kGitLabHeaders,
         R"({"description":"It \u003ccrashes\u003e \u0026 stops","title":"[bug] Crash"})"}},
       "https://f/u"},
      {"gitlab issue refused",
       "gitlab",
       "42",
       Issue(),
       {Answer(400)},
       {{"POST", "/api/v4/projects/42/issues", kGitLabHeaders,
         R"({"description":"It \u003ccrashes\u003e \u0026 stops","title":"[bug] Crash"})"}},
       "",
       "gitlab issue create: status 400"},
      {"gitlab issue answer unreadable",
       "gitlab",
       "42",
       Issue(),
       {Answer(201, "[")},
       {{"POST", "/api/v4/projects/42/issues", kGitLabHeaders,
         R"({"description":"It \u003ccrashes\u003e \u0026 stops","title":"[bug] Crash"})"}},
       "",
       "gitlab issue create: unexpected end of JSON input"},
      {"gitlab close",
       "gitlab",
       "grp/web",
       State("https://gl/grp/web/-/issues/5", "closed", "completed"),
       {Answer(200)},
       {{"PUT", "/api/v4/projects/grp%2Fweb/issues/5", kGitLabHeaders,
         R"({"state_event":"close"})"}},
       ""},
      {"gitlab reopen",
       "gitlab",
       "grp/web",
       State("https://gl/grp/web/-/issues/5", "open", "reopened"),
       {Answer(200)},
       {{"PUT", "/api/v4/projects/grp%2Fweb/issues/5", kGitLabHeaders,
         R"({"state_event":"reopen"})"}},
       ""},
      {"gitlab address ending in slash is sent",
       "gitlab",
       "grp/web",
       State("https://gl/grp/web/-/issues/", "closed", ""),
       {Answer(404)},
       {{"PUT", "/api/v4/projects/grp%2Fweb/issues/", kGitLabHeaders,
         R"({"state_event":"close"})"}},
       "",
       "gitlab set issue state: status 404"},
      {"gitlab dot project escaped",
       "gitlab",
       "..",
       State("5", "closed", ""),
       {Answer(200)},
       {{"PUT", "/api/v4/projects/%2E%2E/issues/5", kGitLabHeaders, R"({"state_event":"close"})"}},
       ""},
      {"gitlab merge",
       "gitlab",
       "grp/web",
       Merge(),
       {Answer(201, R"({"iid":3,"web_url":"https://gl/grp/web/-/merge_requests/3"})"), Answer(200)},
       {{"POST", "/api/v4/projects/grp%2Fweb/merge_requests", kGitLabHeaders,
         R"({"source_branch":"co/w/1","target_branch":"main","title":"Land t1"})"},
        {"PUT", "/api/v4/projects/grp%2Fweb/merge_requests/3/merge", kGitLabBare, ""}},
       "https://gl/grp/web/-/merge_requests/3"},
      {"gitlab merge request refused",
       "gitlab",
       "grp/web",
       Merge(),
       {Answer(422)},
       {{"POST", "/api/v4/projects/grp%2Fweb/merge_requests", kGitLabHeaders,
         R"({"source_branch":"co/w/1","target_branch":"main","title":"Land t1"})"}},
       "",
       "gitlab merge: status 422"},
      {"gitlab merge refused",
       "gitlab",
       "grp/web",
       Merge(),
       {Answer(201, R"({"iid":3,"web_url":"https://f/M"})"), Answer(405)},
       {{"POST", "/api/v4/projects/grp%2Fweb/merge_requests", kGitLabHeaders,
         R"({"source_branch":"co/w/1","target_branch":"main","title":"Land t1"})"},
        {"PUT", "/api/v4/projects/grp%2Fweb/merge_requests/3/merge", kGitLabBare, ""}},
       "",
       "gitlab merge: status 405"},
  };
}

// Headers a provider must not send besides its own.
const char* const kForeignAuth[] = {"Authorization", "PRIVATE-TOKEN", "Content-Type"};

TEST(ForgeProvidersTest, RequestsAndAnswers) {
  // One fake serves every case: each case's answers are handed out in order from its first request.
  fakes::FakeHttp fake;
  std::mutex mu;
  std::vector<fakes::ScriptedResponse> answers;
  size_t first = 0;
  fake.otherwise([&](const fakes::RecordedRequest&) {
    std::lock_guard lock(mu);
    size_t n = fake.count() - first;
    return n <= answers.size() ? answers[n - 1] : Answer(599);
  });
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      answers = c.answers;
      first = fake.count();
    }
    Config cfg{"web", c.provider, fake.url(c.server_suffix), c.repo, std::string(kToken)};
    Result<std::string> got = c.op(cfg);

    auto all = fake.requests();
    std::vector<fakes::RecordedRequest> sent(all.begin() + static_cast<long>(first), all.end());
    ASSERT_EQ(sent.size(), c.want.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      const Sent& want = c.want[i];
      EXPECT_EQ(sent[i].method, want.method);
      EXPECT_EQ(sent[i].target, want.target);
      EXPECT_EQ(sent[i].body, want.body);
      for (const auto& [name, value] : want.headers) {
        EXPECT_EQ(sent[i].header(name), value) << name;
      }
      for (const char* name : kForeignAuth) {
        if (!want.headers.contains(name)) {
          EXPECT_FALSE(sent[i].has_header(name)) << name;
        }
      }
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got) << *got;
      if (c.error.back() == '*') {
        EXPECT_EQ(got.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
            << got.error().message;
      } else {
        EXPECT_EQ(got.error().message, c.error);
      }
      EXPECT_EQ(got.error().message.find(kToken), std::string::npos);
    }
  }
}

// The public service is the default only for GitHub: a stopped call names the address it would
// have used without sending anything.
TEST(ForgeProvidersTest, GitHubWithoutServerUsesThePublicService) {
  std::stop_source stop;
  stop.request_stop();
  Config cfg{"web", "github", "", "acme/web", std::string(kToken)};
  auto got = CreateIssue(stop.get_token(), cfg, "t", "b", {"bug"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            R"(Post "https://api.github.com/repos/acme/web/issues": canceled)");
}

// Transport failures: issue calls of forgejo and github come back unchanged, the rest wrapped; no
// text carries the token or credentials written into the server address.
TEST(ForgeProvidersTest, TransportFailuresHideCredentials) {
  struct FailCase {
    std::string provider;
    Op op;
    std::string want;  // the start of the message
  };
  const std::string server = "http://user:pa55word@127.0.0.1:1";
  const FailCase cases[] = {
      {"forgejo", Issue(), R"(Post "http://127.0.0.1:1/api/v1/repos/acme/web/issues": )"},
      {"forgejo", Merge(),
       R"(forgejo merge: Post "http://127.0.0.1:1/api/v1/repos/acme/web/pulls": )"},
      {"forgejo", State("https://f/i/3", "closed", ""),
       R"(Patch "http://127.0.0.1:1/api/v1/repos/acme/web/issues/3": )"},
      {"github", Issue(), R"(Post "http://127.0.0.1:1/api/v3/repos/acme/web/issues": )"},
      {"github", Merge(),
       R"(github merge: Post "http://127.0.0.1:1/api/v3/repos/acme/web/pulls": )"},
      {"gitlab", Issue(),
       R"(gitlab issue create: Post "http://127.0.0.1:1/api/v4/projects/acme%2Fweb/issues": )"},
      {"gitlab", State("https://g/i/3", "closed", ""),
       R"(gitlab set issue state: Put "http://127.0.0.1:1/api/v4/projects/acme%2Fweb/issues/3": )"},
      {"gitlab", Merge(),
       R"(gitlab merge: Post "http://127.0.0.1:1/api/v4/projects/acme%2Fweb/merge_requests": )"},
  };
  for (const auto& c : cases) {
    Config cfg{"web", c.provider, server, "acme/web", std::string(kToken)};
    auto got = c.op(cfg);
    ASSERT_FALSE(got) << c.want;
    const std::string& msg = got.error().message;
    EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    EXPECT_EQ(msg.find("pa55word"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kToken), std::string::npos) << msg;
  }
}

// An answer far larger than any issue fails the call instead of filling the memory.
TEST(ForgeProvidersTest, AnOversizedAnswerFailsTheCall) {
  fakes::FakeHttp fake;
  fake.otherwise([](const fakes::RecordedRequest&) {
    return Answer(201, R"({"html_url":")" + std::string(5 << 20, 'x') + R"("})");
  });
  Config cfg{"web", "forgejo", fake.url(), "acme/web", std::string(kToken)};
  auto got = CreateIssue(std::stop_token(), cfg, "t", "b", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Post \"" + fake.url("/api/v1/repos/acme/web/issues") +
                                     "\": answer larger than 4194304 bytes");
}

// Without a server address forgejo and gitlab have nowhere to go: the call fails, nothing is sent.
TEST(ForgeProvidersTest, EmptyServerFailsForSelfHostedForges) {
  for (const char* provider : {"forgejo", "gitlab"}) {
    Config cfg{"web", provider, "", "acme/web", std::string(kToken)};
    auto got = CreateIssue(std::stop_token(), cfg, "t", "b", {});
    ASSERT_FALSE(got) << provider;
    EXPECT_NE(got.error().message.find("unsupported protocol scheme"), std::string::npos)
        << got.error().message;
  }
}

}  // namespace
}  // namespace ludra::forge
