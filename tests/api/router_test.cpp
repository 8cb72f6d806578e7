#include "api/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ludra::api {
namespace {

// A realistic slice of the route table, with the shapes that make routing tricky: the exact root,
// literals beside wildcards under other methods, and deep wildcard paths.
constexpr std::string_view kRoutes[] = {
    "GET /{$}",
    "GET /status",
    "GET /healthz",
    "POST /tasks",
    "GET /tasks",
    "POST /tasks/{id}/complete",
    "POST /tasks/{id}/fail",
    "GET /tasks/{id}/files",
    "POST /files",
    "POST /files/ref",
    "GET /files/{id}",
    "GET /files/{id}/meta",
    "POST /tokens",
    "GET /tokens",
    "DELETE /tokens/{id}",
    "POST /workers/register",
    "POST /workers/{id}/heartbeat",
    "DELETE /workers/{id}",
    "DELETE /jobs/{name}",
    "POST /scim/v2/Users",
    "GET /scim/v2/Users",
    "GET /scim/v2/Users/{id}",
    "PUT /scim/v2/Users/{id}",
    "PATCH /scim/v2/Users/{id}",
    "DELETE /scim/v2/Users/{id}",
    "GET /update/manifest",
    "GET /update/work/manifest",
};

Router TableRouter() {
  Router r;
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    Status st = r.Add(kRoutes[i], i);
    EXPECT_TRUE(st) << kRoutes[i] << ": " << st.error();
  }
  return r;
}

using Kind = RouteMatch::Kind;

struct Case {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  Kind kind;
  // found: the pattern; 405: the Allow list; 301: the location.
  std::string_view want = {};
  std::vector<std::pair<std::string, std::string>> params = {};
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.method << " \"" << c.path << "\" ?" << c.query;
}

class RouterMatch : public testing::TestWithParam<Case> {};

TEST_P(RouterMatch, Answers) {
  static const Router router = TableRouter();
  const Case& c = GetParam();
  RouteMatch m = router.Match(c.method, c.path, c.query);
  ASSERT_EQ(m.kind, c.kind);
  switch (c.kind) {
    case Kind::found:
      EXPECT_EQ(m.pattern, c.want);
      EXPECT_EQ(kRoutes[m.route], c.want);  // the route value is the one the table gave
      EXPECT_EQ(m.params.items(), c.params);
      break;
    case Kind::method_not_allowed:
      EXPECT_EQ(m.allow, c.want);
      break;
    case Kind::redirect:
      EXPECT_EQ(m.location, c.want);
      break;
    default:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouterMatch,
    testing::Values(
        // Exact matches, the exact root, HEAD on GET routes.
        Case{"GET", "/", "", Kind::found, "GET /{$}"},
        Case{"HEAD", "/", "", Kind::found, "GET /{$}"},
        Case{"GET", "/status", "", Kind::found, "GET /status"},
        Case{"HEAD", "/tasks", "", Kind::found, "GET /tasks"},
        Case{"POST", "/tasks", "", Kind::found, "POST /tasks"},
        Case{"GET", "/update/work/manifest", "", Kind::found, "GET /update/work/manifest"},
        // Wildcards, by name, decoded after the raw path is split.
        Case{"POST",
             "/tasks/t1/complete",
             "",
             Kind::found,
             "POST /tasks/{id}/complete",
             {{"id", "t1"}}},
        Case{"POST",
             "/tasks/a%2Fb/complete",
             "",
             Kind::found,
             "POST /tasks/{id}/complete",
             {{"id", "a/b"}}},
        Case{"GET",
             "/files/a%20b%3F/meta",
             "",
             Kind::found,
             "GET /files/{id}/meta",
             {{"id", "a b?"}}},
        Case{"GET", "/files/%2E%2E", "", Kind::found, "GET /files/{id}", {{"id", ".."}}},
        Case{"GET", "/tas%6Bs", "", Kind::found, "GET /tasks"},
        Case{"DELETE", "/tokens/abc", "", Kind::found, "DELETE /tokens/{id}", {{"id", "abc"}}},
        Case{"DELETE",
             "/jobs/nightly",
             "",
             Kind::found,
             "DELETE /jobs/{name}",
             {{"name", "nightly"}}},
        Case{"HEAD",
             "/scim/v2/Users/u1",
             "",
             Kind::found,
             "GET /scim/v2/Users/{id}",
             {{"id", "u1"}}},
        // A literal under another method must not hide a wildcard under this one.
        Case{"GET", "/files/ref", "", Kind::found, "GET /files/{id}", {{"id", "ref"}}},
        Case{"POST", "/files/ref", "", Kind::found, "POST /files/ref"},
        Case{"POST",
             "/workers/register/heartbeat",
             "",
             Kind::found,
             "POST /workers/{id}/heartbeat",
             {{"id", "register"}}},
        // 405: every method of the path, sorted, HEAD beside GET.
        Case{"DELETE", "/tasks", "", Kind::method_not_allowed, "GET, HEAD, POST"},
        Case{"get", "/tasks", "", Kind::method_not_allowed, "GET, HEAD, POST"},
        Case{"GET", "/files", "", Kind::method_not_allowed, "POST"},
        Case{"HEAD", "/tasks/x/complete", "", Kind::method_not_allowed, "POST"},
        Case{"DELETE", "/files/ref", "", Kind::method_not_allowed, "GET, HEAD, POST"},
        Case{"POST", "/scim/v2/Users/u1", "", Kind::method_not_allowed,
             "DELETE, GET, HEAD, PATCH, PUT"},
        // 404: a trailing slash is clean but names nothing; wildcards never match it.
        Case{"GET", "/tasks/", "", Kind::not_found}, Case{"GET", "/files/", "", Kind::not_found},
        Case{"GET", "/x", "", Kind::not_found}, Case{"GET", "/SCIM/v2/Users", "", Kind::not_found},
        Case{"GET", "/tasks/x/complete/more", "", Kind::not_found},
        // 301 to the clean path, the raw query kept.
        Case{"GET", "//tasks", "", Kind::redirect, "/tasks"},
        Case{"GET", "//tasks", "status=queued&p=a%20b", Kind::redirect,
             "/tasks?status=queued&p=a%20b"},
        Case{"POST", "/tasks/./x/complete", "", Kind::redirect, "/tasks/x/complete"},
        Case{"GET", "/a/../tasks", "q=1", Kind::redirect, "/tasks?q=1"},
        Case{"GET", "/tasks/.", "", Kind::redirect, "/tasks"},
        Case{"GET", "/tasks/x/..", "", Kind::redirect, "/tasks"},
        Case{"GET", "/tasks//", "", Kind::redirect, "/tasks/"},
        Case{"GET", "/..", "", Kind::redirect, "/"}, Case{"GET", "/./", "", Kind::redirect, "/"},
        Case{"GET", "", "", Kind::redirect, "/"},
        Case{"GET", "tasks", "", Kind::redirect, "/tasks"},
        Case{"DELETE", "//nothing/here", "", Kind::redirect, "/nothing/here"},
        // Escapes already in the path stay as they are; bytes a Location may not hold get escaped,
        // so a cleaned "/\host" cannot send a browser to another site.
        Case{"GET", "//files/a%2Fb", "", Kind::redirect, "/files/a%2Fb"},
        Case{"GET", "/\\evil.example/.", "", Kind::redirect, "/%5Cevil.example"},
        Case{"GET", "//caf\xc3\xa9", "a b", Kind::redirect, "/caf%C3%A9?a%20b"},
        // A malformed escape is refused before anything else.
        Case{"GET", "/files/%zz", "", Kind::bad_request},
        Case{"GET", "//files/%4", "", Kind::bad_request}));

struct BadPattern {
  std::string_view pattern;
  std::string_view why;  // text the message must hold
};

class RouterAdd : public testing::TestWithParam<BadPattern> {};

TEST_P(RouterAdd, RefusesLoudly) {
  Router r = TableRouter();
  const size_t before = r.size();
  Status st = r.Add(GetParam().pattern, 99);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Errc::bad_input);
  EXPECT_NE(st.error().message.find(GetParam().why), std::string::npos) << st.error();
  EXPECT_EQ(r.size(), before);
  // A refused pattern leaves no trace in the matching either.
  EXPECT_NE(r.Match("GET", "/healthz").route, 99u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouterAdd,
    testing::Values(
        // Overlaps, whatever the wildcard names: one request could reach either handler.
        BadPattern{"GET /tasks", "overlaps \"GET /tasks\""},
        BadPattern{"POST /tasks/{task}/complete", "overlaps \"POST /tasks/{id}/complete\""},
        BadPattern{"HEAD /status", "overlaps \"GET /status\""},
        BadPattern{"GET /files/{a}/{b}", "overlaps \"GET /files/{id}/meta\""},
        BadPattern{"GET /{page}", "overlaps \"GET /status\""},
        BadPattern{"GET /{x}/v2/Users/{id}", "overlaps \"GET /scim/v2/Users/{id}\""},
        // Malformed patterns.
        BadPattern{"GET", "want \"METHOD /path\""}, BadPattern{"get /x", "bad method"},
        BadPattern{"GET x", "must begin with \"/\""}, BadPattern{"GET /", "empty segment"},
        BadPattern{"GET /x/", "empty segment"}, BadPattern{"GET /a//b", "empty segment"},
        BadPattern{"GET /a/./b", "\".\" and \"..\""}, BadPattern{"GET /a/..", "\".\" and \"..\""},
        BadPattern{"GET /a/{id", "bad wildcard"}, BadPattern{"GET /a/{}", "bad wildcard"},
        BadPattern{"GET /a/{id...}", "bad wildcard"}, BadPattern{"GET /a/x{id}", "whole segment"},
        BadPattern{"GET /a/{id}/{id}", "duplicate wildcard"},
        BadPattern{"GET /{$}/x", "{$} must end"}, BadPattern{"GET /a%zz", "invalid URL escape"}));

TEST(Router, WildcardBesideLiteralAndExactTrailingSlash) {
  // Patterns that do not overlap are all accepted, and the most literal one never shadows the
  // others: "/a/{$}" takes only "/a/", the wildcard neither "/a/" nor "/a".
  Router r;
  ASSERT_TRUE(r.Add("GET /a", 0));
  ASSERT_TRUE(r.Add("GET /a/{$}", 1));
  ASSERT_TRUE(r.Add("GET /a/{id}", 2));
  ASSERT_TRUE(r.Add("GET /a/b/c", 3));
  ASSERT_TRUE(r.Add("GET /a/{id}/d", 4));
  EXPECT_EQ(r.Match("GET", "/a").route, 0u);
  EXPECT_EQ(r.Match("GET", "/a/").route, 1u);
  EXPECT_EQ(r.Match("GET", "/a/x").route, 2u);
  EXPECT_EQ(r.Match("GET", "/a/b/c").route, 3u);
  EXPECT_EQ(r.Match("GET", "/a/b/d").route, 4u);  // the literal "b" path ends elsewhere
  EXPECT_EQ(r.Match("GET", "/a/b/d").params.Get("id"), "b");
  EXPECT_EQ(r.Match("GET", "/a/b/e").kind, Kind::not_found);
  EXPECT_EQ(r.Match("GET", "/").kind, Kind::not_found);  // no root pattern here
}

}  // namespace
}  // namespace ludra::api
