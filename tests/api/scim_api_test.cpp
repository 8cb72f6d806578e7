/*
 * Drives the SCIM user routes through the test handler and checks the results against the store
 * behind them. One test deactivates users by PUT, PATCH and DELETE and checks their sessions. One
 * posts names that collide with an existing account and checks the SCIM error bodies. The others
 * check the empty list's exact JSON and which filter expressions on the user list are answered or
 * refused. Accounts and sessions are made directly through st(), and requests go through
 * Serve(handler(), ...).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "base/url.h"

namespace ludra::api {
namespace {

using testing::MakeRequest;
using testing::Serve;

class ScimTest : public testing::ApiTest {};

// Every way of deactivating a SCIM user ends the account's sessions at once; activating again
// does not bring them back.
TEST_F(ScimTest, DeactivationRevokesSessions) {
  // One way of deactivating: the HTTP method, and the body it carries; DELETE sends none.
  struct Case {
    std::string label, method, body;
  };
  const Case cases[] = {
      {"put", "PUT", R"({"active":false})"},
      {"patch", "PATCH", R"({"Operations":[{"op":"replace","path":"active","value":false}]})"},
      {"delete", "DELETE", ""},
  };
  // Gives each case its own account name, person0, person1 and person2, so a case never meets the
  // account of the one before it.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = st().CreateAccount("person" + std::to_string(n++), "password1", "", "user", "");
    ASSERT_TRUE(a);
    // A session valid for an hour, made before the deactivation, so any failure to authenticate
    // afterwards comes from the SCIM call and not from expiry.
    auto session = st().CreateSessionToken(*a, 3600);
    ASSERT_TRUE(session);
    auto w = Serve(handler(), MakeRequest(c.method, "/scim/v2/Users/" + a->id, c.body));
    // Any 2xx passes, since the three methods may answer with different success codes.
    EXPECT_LT(w.status(), 300) << w.body();
    EXPECT_FALSE(st().Authenticate(session->secret));
    // Reactivation goes through PUT for every case, including the one deleted by DELETE, and the
    // answer must show the user active again.
    w = Serve(handler(), MakeRequest("PUT", "/scim/v2/Users/" + a->id, R"({"active":true})"));
    EXPECT_EQ(w.json()["active"], true);
    // Checked after reactivation: the old secret stays dead, so sessions are revoked, not merely
    // suspended.
    EXPECT_FALSE(st().Authenticate(session->secret));
  }
}

// A name someone holds, in any form that folds to it, is a uniqueness conflict: the holder's
// account is neither handed to the provisioning client nor changed.
TEST_F(ScimTest, CreatingAHeldNameIsAConflict) {
  // The one account every case collides with; the end of the test compares the directory against
  // it.
  auto alice = st().CreateAccount("alice", "password1", "Alice", "admin", "");
  ASSERT_TRUE(alice) << alice.error();
  struct Case {
    std::string body;
    int status;
    std::string scim_type, detail;
  };
  // In order: a case variant, padding spaces, fullwidth capitals, and a trailing zero-width space.
  // The last case is refused as an invalid value (400) rather than folded into a conflict. The
  // fullwidth detail reports the folded form of the request's name.
  const Case cases[] = {
      {R"({"userName":"ALICE","active":false})", 409, "uniqueness", "username \"alice\" is taken"},
      {R"({"userName":" alice "})", 409, "uniqueness", "username \"alice\" is taken"},
      {R"({"userName":"\uff21\uff2c\uff29\uff23\uff25"})", 409, "uniqueness",
       "username \"\uff41\uff4c\uff49\uff43\uff45\" is taken"},
      {R"({"userName":"alice\u200b"})", 400, "invalidValue",
       "username \"alice\\u200b\" holds U+200B, a format character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = Serve(handler(), MakeRequest("POST", "/scim/v2/Users", c.body));
    EXPECT_EQ(w.status(), c.status) << w.body();
    auto j = w.json();
    EXPECT_EQ(j["schemas"][0], "urn:ietf:params:scim:api:messages:2.0:Error");
    // The SCIM error body carries the status as a JSON string, so it is compared with to_string,
    // not with the integer.
    EXPECT_EQ(j["status"], std::to_string(c.status));
    EXPECT_EQ(j["scimType"], c.scim_type);
    EXPECT_EQ(j["detail"], c.detail);
    // No id in the error body, so nothing of the holder's account reaches the provisioning client.
    EXPECT_FALSE(j.contains("id"));
  }
  // Exactly one account afterwards: no case created a user, even the one posted with active set to
  // false.
  auto list = st().ListAccounts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  // Encoding both sides compares every field at once, so any change to alice's record would fail
  // here.
  EXPECT_EQ(json::encode((*list)[0]), json::encode(*alice));
}

// The body is compared byte for byte, so Resources must be an empty array (not null or absent),
// and the trailing newline is part of the answer.
TEST_F(ScimTest, EmptyListIsAnArray) {
  auto w = Serve(handler(), MakeRequest("GET", "/scim/v2/Users"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            "{\"schemas\":[\"urn:ietf:params:scim:api:messages:2.0:ListResponse\"],"
            "\"totalResults\":0,\"Resources\":[]}\n");
}

// A filter is either understood (one user name, or none at all for every user) or refused with
// RFC 7644's invalidFilter; a filter read as no filter would answer the whole directory.
TEST_F(ScimTest, ListFilterIsUnderstoodOrRefused) {
  // The third name holds a double quote, to test an escaped quote inside a filter's value.
  for (const char* name : {"someone", "other", "x\"y"}) {
    ASSERT_TRUE(st().CreateAccount(name, "password1", "", "user", ""));
  }
  struct Case {
    std::string filter;
    std::vector<std::string> users;  // empty with bad: the filter is refused
    bool bad = false;
  };
  // Accepted filters return users sorted by name. An unquoted single-word value and any letter
  // case in the attribute and operator are accepted. An empty or unmatched value answers an empty
  // list with 200. Every other operator, attribute, combination, grouping or malformed form is
  // refused.
  const Case cases[] = {
      {"", {"other", "someone", "x\"y"}},
      {"   ", {"other", "someone", "x\"y"}},
      {R"(userName eq "Someone")", {"someone"}},
      {"USERNAME EQ Someone", {"someone"}},
      {R"(  userName   eq  "someone"  )", {"someone"}},
      {R"(userName eq "x\"y")", {"x\"y"}},
      {R"(userName eq "")", {}},
      {R"(userName eq "nobody")", {}},
      {R"(userName sw "some")", {}, true},
      {R"(userName ne "someone")", {}, true},
      {R"(emails eq "someone")", {}, true},
      {R"(userName eq "someone" or userName eq "other")", {}, true},
      {R"(userName eq "someone)", {}, true},
      {"userName eq", {}, true},
      {"userName pr", {}, true},
      {R"((userName eq "someone"))", {}, true},
      {R"(userName eq some one)", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string target = "/scim/v2/Users";
    // An empty filter leaves the query out entirely, while the all-spaces case sends filter= with
    // escaped blanks, so both no-filter forms are exercised.
    if (!c.filter.empty()) target += "?filter=" + url::query_escape(c.filter);
    auto w = Serve(handler(), MakeRequest("GET", target));
    auto body = w.json();
    if (c.bad) {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(body["schemas"],
                nlohmann::json::array({"urn:ietf:params:scim:api:messages:2.0:Error"}));
      EXPECT_EQ(body["status"], "400");
      EXPECT_EQ(body["scimType"], "invalidFilter");
      // The detail text is not fixed, only required to be present.
      EXPECT_FALSE(body["detail"].get<std::string>().empty());
      continue;
    }
    ASSERT_EQ(w.status(), 200) << w.body();
    std::vector<std::string> users;
    for (const auto& u : body["Resources"]) users.push_back(u["userName"]);
    EXPECT_EQ(users, c.users);
    // totalResults must agree with the number of Resources returned, zero included.
    EXPECT_EQ(body["totalResults"], c.users.size());
  }
}

}  // namespace
}  // namespace ludra::api
