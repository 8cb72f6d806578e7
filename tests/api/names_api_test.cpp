// One name rule for everything that carries a name: accounts (sign-up, the administrator's
// creation, SCIM, OpenID Connect and SAML sign-on), API tokens and workers (a runner's or an agent
// session's registration). A name that holds a control, format or separator character, one that
// draws nothing or a stand-in, or a code point no font draws, is refused at every door, and
// nothing is made.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/sign_on.h"

namespace ludra::api {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

constexpr char kPassword[] = "correct horse";

class NamesTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    server().SetAuth(true);
    server().SetAllowSignup(true);
    auto admin = st().CreateToken("bootstrap-admin", "admin", "");
    auto runner = st().CreateToken("fleet", "runner", "");
    ASSERT_TRUE(admin && runner);
    admin_ = admin->secret;
    runner_ = runner->secret;
  }

  // How many things of each kind there are: accounts, tokens, workers.
  std::vector<size_t> Counts() {
    auto accounts = st().ListAccounts();
    auto tokens = st().ListTokens();
    auto workers = st().ListWorkers();
    EXPECT_TRUE(accounts && tokens && workers);
    if (!accounts || !tokens || !workers) return {};
    return {accounts->size(), tokens->size(), workers->size()};
  }

  std::string admin_, runner_;
};

TEST_F(NamesTest, EveryDoorRefusesNamesThatShowAsAnotherOrAsNothing) {
  auto post = [&](std::string target, nlohmann::json body, const std::string& token) {
    net::Request r = MakeRequest("POST", std::move(target), body.dump());
    if (!token.empty()) WithBearer(r, token);
    return Serve(handler(), r);
  };
  struct Answer {
    int status;
    std::string body;
  };
  struct Door {
    std::string label;
    // Sends name through the door; the answer.
    std::function<Answer(const std::string& name)> send;
    int refused = 400;
  };
  auto answer = [](const RecordingWriter& w) { return Answer{w.status(), w.body()}; };
  // A sign-on that names its account by the provider's name for the person, as the sign-on
  // handlers do when no e-mail address is asserted; refused as the handlers answer.
  auto sign_on = [&](store::AccountOrigin origin, const std::string& n) {
    SignOnClaims claims;
    claims.who = {"https://idp.test", "subject-" + n};
    claims.origin = origin;
    claims.name = n;
    auto made = provisionSSOAccount(st(), claims);
    return made ? Answer{200, ""} : Answer{403, made.error().message};
  };
  const Door doors[] = {
      {"sign-up",
       [&](const std::string& n) {
         return answer(post("/signup", {{"username", n}, {"password", kPassword}}, ""));
       }},
      {"account",
       [&](const std::string& n) {
         return answer(post("/accounts", {{"username", n}, {"password", kPassword}}, admin_));
       }},
      {"scim",
       [&](const std::string& n) {
         return answer(post("/scim/v2/Users", {{"userName", n}}, admin_));
       }},
      {"token",
       [&](const std::string& n) {
         return answer(post("/tokens", {{"name", n}, {"role", "user"}}, admin_));
       }},
      {"worker",
       [&](const std::string& n) {
         return answer(post("/workers/register", {{"name", n}}, runner_));
       }},
      {"oidc sign-on", [&](const std::string& n) { return sign_on(store::AccountOrigin::oidc, n); },
       403},
      {"saml sign-on", [&](const std::string& n) { return sign_on(store::AccountOrigin::saml, n); },
       403},
  };
  struct Name {
    std::string name, fault;
  };
  const Name names[] = {
      {"\u202enimda-partstoob", "holds U+202E, a format character"},
      {"\u202aleft", "holds U+202A, a format character"},
      {"\u2066iso\u2069", "holds U+2066, a format character"},
      {"zero\u200bwidth", "holds U+200B, a format character"},
      {std::string("alicen1\0", 8), "holds U+0000, a control character"},
      {std::string("nelln1\0x", 8), "holds U+0000, a control character"},
      {"\x1b[2Jred", "holds U+001B, a control character"},
      {"two\u00a0words", "holds U+00A0, a separator character"},
      {"line\u2028break", "holds U+2028, a separator character"},
      {"bootstrap-admin\u2800", "holds U+2800, an invisible character"},
      {"\u3164", "holds U+3164, an invisible character"},
      {"x\u115f", "holds U+115F, an invisible character"},
      {"x\u1160", "holds U+1160, an invisible character"},
      {"x\uffa0", "holds U+FFA0, an invisible character"},
      {"bootstrap-admin\ufffc", "holds U+FFFC, a stand-in for another character"},
      {"bootstrap-admin\ufffd", "holds U+FFFD, a stand-in for another character"},
      {"x\ue000", "holds U+E000, a private-use character"},
      {"x\U00100000", "holds U+100000, a private-use character"},
      {"x\u0378", "holds U+0378, an unassigned code point"},
      {"x\ufdd0", "holds U+FDD0, a noncharacter"},
  };
  const std::vector<size_t> before = Counts();
  for (const Door& door : doors) {
    for (const Name& n : names) {
      SCOPED_TRACE(door.label + ": " + nlohmann::json(n.name).dump());
      Answer a = door.send(n.name);
      EXPECT_EQ(a.status, door.refused) << a.body;
      EXPECT_NE(a.body.find(n.fault), std::string::npos) << a.body;
    }
  }
  EXPECT_EQ(Counts(), before) << "nothing is made by a refused name";

  // The same doors take a plain name, each its own.
  int i = 0;
  for (const Door& door : doors) {
    SCOPED_TRACE(door.label);
    Answer a = door.send("plain-name-" + std::to_string(i++));
    EXPECT_LT(a.status, 300) << a.body;
  }
}

}  // namespace
}  // namespace ludra::api
