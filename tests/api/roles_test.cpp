// The role of every route of the API, checked against requiredRole and against the route table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "api/server.h"

namespace ludra::api {
namespace {

// Pairs one route pattern with the role a caller needs for it; both fields are string_views over
// literals, so the whole table below can be constexpr.
struct RouteRole {
  // Holds the method, a single blank, then the path; Split depends on that one blank to separate
  // the two.
  std::string_view pattern;
  std::string_view role;  // "" for open routes
};

// Every route the API serves, with the role it needs.
constexpr RouteRole kAllRoutes[] = {
    {"GET /healthz", ""},
    {"POST /tokens", "admin"},
    {"GET /tokens", "admin"},
    {"DELETE /tokens/{id}", "admin"},
    {"POST /login", ""},
    {"POST /logout", ""},
    {"GET /session", ""},
    {"POST /signup", ""},
    {"POST /accounts", "admin"},
    {"GET /accounts", "admin"},
    {"POST /accounts/{id}/disable", "admin"},
    {"POST /accounts/{id}/role", "admin"},
    {"DELETE /accounts/{id}", "admin"},
    {"GET /audit", "admin"},
    {"GET /audit/verify", "admin"},
    {"GET /audit/export", "admin"},
    {"GET /{$}", "user"},
    {"GET /status", "user"},
    {"GET /manifest.webmanifest", ""},
    {"GET /sw.js", ""},
    {"GET /icon.svg", ""},
    {"GET /icon-192.png", ""},
    {"GET /icon-512.png", ""},
    {"GET /apple-touch-icon.png", ""},
    {"POST /workers/register", "runner"},
    {"POST /workers/{id}/heartbeat", "runner"},
    {"GET /workers", "user"},
    {"PUT /workers/{id}/metadata", "runner"},
    {"DELETE /workers/{id}", "admin"},
    {"POST /endpoints", "runner"},
    {"GET /endpoints", "user"},
    {"DELETE /endpoints/{id}", "admin"},
    {"POST /endpoints/{id}/available", "runner"},
    {"POST /tasks", "user"},
    {"GET /tasks", "user"},
    {"POST /tasks/{id}/complete", "user"},
    {"POST /tasks/{id}/fail", "runner"},
    {"GET /next", "runner"},
    {"POST /tasks/{id}/release", "user"},
    {"POST /tasks/{id}/project", "user"},
    {"POST /tasks/{id}/land", "admin"},
    {"POST /tasks/{id}/review", "runner"},
    {"POST /ledger", "runner"},
    {"GET /cost", "admin"},
    {"GET /enroll", "runner"},
    {"PUT /enroll", "admin"},
    {"GET /events", "user"},
    {"POST /files", "user"},
    {"POST /files/ref", "user"},
    {"GET /files/{id}", "user"},
    {"GET /files/{id}/meta", "user"},
    {"GET /tasks/{id}/files", "user"},
    {"POST /diag", "runner"},
    {"GET /diag", "admin"},
    {"GET /chat/models", "user"},
    {"POST /chat", "user"},
    {"POST /v1/chat/completions", "user"},
    {"GET /v1/models", "user"},
    {"POST /models/capability", "runner"},
    {"GET /models/capability", "user"},
    {"GET /sso/config", "admin"},
    {"POST /sso/config", "admin"},
    {"GET /sso/login", ""},
    {"GET /sso/callback", ""},
    {"GET /saml/config", "admin"},
    {"POST /saml/config", "admin"},
    {"GET /saml/metadata", ""},
    {"GET /saml/login", ""},
    {"POST /saml/acs", ""},
    {"POST /scim/v2/Users", "admin"},
    {"GET /scim/v2/Users", "admin"},
    {"GET /scim/v2/Users/{id}", "admin"},
    {"PUT /scim/v2/Users/{id}", "admin"},
    {"PATCH /scim/v2/Users/{id}", "admin"},
    {"DELETE /scim/v2/Users/{id}", "admin"},
    {"GET /app", ""},
    {"GET /my", ""},
    {"POST /tasks/{id}/claim", "user"},
    {"POST /projects", "user"},
    {"GET /projects", "user"},
    {"GET /protocol", "user"},
    {"PUT /protocol", "user"},
    {"POST /budget", "admin"},
    {"GET /budget", "admin"},
    {"DELETE /budget", "admin"},
    {"POST /policy", "admin"},
    {"GET /policy", "admin"},
    {"DELETE /policy", "admin"},
    {"POST /land-policy", "admin"},
    {"GET /land-policy", "admin"},
    {"DELETE /land-policy", "admin"},
    {"POST /frontier", "admin"},
    {"GET /frontier", "admin"},
    {"POST /backup", "user"},
    {"POST /claims", "user"},
    {"GET /claims", "user"},
    {"DELETE /claims/{id}", "user"},
    {"POST /messages", "user"},
    {"GET /messages", "user"},
    {"POST /messages/{id}/ack", "user"},
    {"POST /jobs", "user"},
    {"GET /jobs", "user"},
    {"DELETE /jobs/{name}", "user"},
    {"PUT /facts", "user"},
    {"GET /facts", "user"},
    {"POST /integrations/forge", "admin"},
    {"GET /integrations/forge", "admin"},
    {"DELETE /integrations/forge", "admin"},
    {"POST /integrations/forge/default", "admin"},
    {"GET /integrations/forge/default", "admin"},
    {"POST /integrations/github", "admin"},
    {"GET /integrations/github", "admin"},
    {"POST /integrations/tracker", "admin"},
    {"GET /integrations/tracker", "admin"},
    {"DELETE /integrations/tracker", "admin"},
    {"POST /integrations/notify", "admin"},
    {"GET /integrations/notify", "admin"},
    {"DELETE /integrations/notify", "admin"},
    {"POST /integrations/notify/test", "admin"},
    {"POST /reports", "user"},
    {"GET /reports", "user"},
    {"POST /reports/{id}/status", "admin"},
    {"GET /runner/version", "runner"},
    {"GET /runner/binary", "runner"},
    {"GET /update/manifest", ""},
    {"GET /update/binary", ""},
    {"GET /update/work/manifest", ""},
    {"GET /update/work/binary", ""},
    {"GET /install-work.sh", ""},
    {"GET /install.sh", ""},
};

// A request path for a pattern: wildcards filled with plain segments.
std::string SamplePath(std::string_view path) {
  // The exact-root pattern has no segment to fill, so it maps straight to "/"; without this the
  // loop below would leave the literal "/{$}" as the request path.
  if (path == "/{$}") return "/";
  std::string out(path);
  // Each wildcard name used in the table gets a fixed plain value, for example
  // "/tasks/{id}/complete" becomes "/tasks/x1/complete" and "/jobs/{name}" becomes
  // "/jobs/nightly". A wildcard with any other name would stay in the path with its braces.
  for (auto [wild, value] : {std::pair{"{id}", "x1"}, std::pair{"{name}", "nightly"}}) {
    // The search restarts from the beginning after every replacement, so a path holding the same
    // wildcard twice gets both filled. The replacement values hold no braces, so the loop always
    // ends.
    for (size_t at = out.find(wild); at != std::string::npos; at = out.find(wild)) {
      out.replace(at, std::string_view(wild).size(), value);
    }
  }
  return out;
}

// Splits at the first blank, so "GET /status" gives {"GET", "/status"}. With no blank, find
// returns npos: the first part is the whole pattern, and blank + 1 wraps to 0, so the second part
// is the whole pattern too.
std::pair<std::string, std::string> Split(std::string_view pattern) {
  size_t blank = pattern.find(' ');
  return {std::string(pattern.substr(0, blank)), std::string(pattern.substr(blank + 1))};
}

// For every listed pattern, checks that it appears only once and that requiredRole on a sample
// path gives the listed role. It also checks that HEAD needs the same role as GET, and tallies how
// many routes need each role.
TEST(RolesTest, EveryRouteNeedsItsRole) {
  std::map<std::string_view, int> counts;
  std::set<std::string_view> seen;
  for (const RouteRole& route : kAllRoutes) {
    // Each failure inside this iteration is tagged with the pattern it came from.
    SCOPED_TRACE(route.pattern);
    // insert reports false in .second when the pattern is already in the set, which flags a
    // duplicate entry.
    EXPECT_TRUE(seen.insert(route.pattern).second) << "listed twice";
    auto [method, path] = Split(route.pattern);
    std::string sample = SamplePath(path);
    EXPECT_EQ(requiredRole(method, sample), route.role) << sample;
    if (method == "GET") {
      EXPECT_EQ(requiredRole("HEAD", sample), route.role) << "HEAD " << sample;
    }
    // string_view keys compare by content, so the "" of an open route and the literal "" used
    // below count under the same key.
    ++counts[route.role];
  }
  // Pins the table's size and its split by role: 24 + 39 + 14 + 53 = 130. Adding a route or
  // changing a role moves these numbers, and they must move with it.
  EXPECT_EQ(std::size(kAllRoutes), 130u);
  EXPECT_EQ(counts[""], 24);
  EXPECT_EQ(counts["user"], 39);
  EXPECT_EQ(counts["runner"], 14);
  EXPECT_EQ(counts["admin"], 53);
}

// Walks the table the server actually registers. Each registered pattern must be unique, must
// appear in kAllRoutes with the same role, must agree with requiredRole, and must have a handler.
// Listed patterns that are never registered are not caught by this loop.
TEST(RolesTest, RouteTableCarriesTheRoleRequiredRoleGives) {
  std::map<std::string_view, std::string_view> listed;
  // Builds a lookup from pattern to role so each registered route can be found in kAllRoutes.
  for (const RouteRole& route : kAllRoutes) listed[route.pattern] = route.role;
  std::set<std::string_view> seen;
  for (const Route& route : RouteTable()) {
    SCOPED_TRACE(route.pattern);
    EXPECT_TRUE(seen.insert(route.pattern).second) << "registered twice";
    auto it = listed.find(route.pattern);
    // An ASSERT returns from the whole test body, so the first unknown pattern stops the test
    // before it->second is read from the end iterator.
    ASSERT_NE(it, listed.end()) << "not a route of the API";
    EXPECT_EQ(route.role, it->second);
    auto [method, path] = Split(route.pattern);
    EXPECT_EQ(route.role, requiredRole(method, SamplePath(path)));
    EXPECT_NE(route.handler, nullptr);
  }
}

// Rules that turn on the method, on order, or on paths outside the table.
TEST(RolesTest, RuleOrderAndPathsOutsideTheTable) {
  // Each case gives a method and a raw path exactly as sent, plus the role requiredRole must
  // return for them, "" for an open path.
  struct Case {
    std::string_view method, path, role;
  };
  // The paths here are mostly not routes in the table: near misses, method variants and ordering
  // cases, each pinning how requiredRole decides.
  const Case cases[] = {
      {"DELETE", "/workers/x/heartbeat", "admin"},  // deletion before heartbeat
      {"POST", "/workers/x/heartbeat", "runner"},
      {"GET", "/workers/x/metadata", "runner"},
      {"POST", "/tasks/x/land", "admin"},  // landing before the runner's task calls
      {"POST", "/reports/status", "admin"},
      {"GET", "/reports/x/status", "user"},
      {"HEAD", "/cost", "admin"},
      {"POST", "/cost", "user"},
      {"GET", "/diag", "admin"},
      {"POST", "/diag", "runner"},
      {"PATCH", "/diag", "user"},
      {"GET", "/x", "user"},
      {"GET", "/icons/anything", ""},
      {"POST", "/healthz", ""},
      {"GET", "/healthz/", "user"},  // compared before cleaning
      {"GET", "/accounts-export", "admin"},
      {"GET", "/tokensx", "admin"},
      {"GET", "/frontier/x", "user"},
      {"GET", "/update", "user"},
      {"GET", "/update/anything", ""},
      {"get", "/next", "user"},  // the method is compared exactly
      {"GET", "/runner/", "runner"},
      {"HEAD", "/enroll", "runner"},  // reading the profile, not changing it
      {"POST", "/enroll", "admin"},
  };
  // The method and path are passed through unchanged, and the failure message repeats them so a
  // broken rule can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(requiredRole(c.method, c.path), c.role) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace ludra::api
