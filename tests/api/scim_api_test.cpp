#include <gtest/gtest.h>

#include <string>

#include "api/api_test_util.h"

namespace ludra::api {
namespace {

using testing::MakeRequest;
using testing::Serve;

class ScimTest : public testing::ApiTest {};

// Every way of deactivating a SCIM user ends the account's sessions at once; activating again
// does not bring them back.
TEST_F(ScimTest, DeactivationRevokesSessions) {
  struct Case {
    std::string label, method, body;
  };
  const Case cases[] = {
      {"put", "PUT", R"({"active":false})"},
      {"patch", "PATCH", R"({"Operations":[{"op":"replace","path":"active","value":false}]})"},
      {"delete", "DELETE", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = st().CreateAccount("person" + std::to_string(n++), "password1", "", "user", "");
    ASSERT_TRUE(a);
    auto session = st().CreateSessionToken(*a, 3600);
    ASSERT_TRUE(session);
    auto w = Serve(handler(), MakeRequest(c.method, "/scim/v2/Users/" + a->id, c.body));
    EXPECT_LT(w.status(), 300) << w.body();
    EXPECT_FALSE(st().Authenticate(session->secret));
    w = Serve(handler(), MakeRequest("PUT", "/scim/v2/Users/" + a->id, R"({"active":true})"));
    EXPECT_EQ(w.json()["active"], true);
    EXPECT_FALSE(st().Authenticate(session->secret));
  }
}

TEST_F(ScimTest, EmptyListIsAnArray) {
  auto w = Serve(handler(), MakeRequest("GET", "/scim/v2/Users"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            "{\"schemas\":[\"urn:ietf:params:scim:api:messages:2.0:ListResponse\"],"
            "\"totalResults\":0,\"Resources\":[]}\n");
}

}  // namespace
}  // namespace ludra::api
