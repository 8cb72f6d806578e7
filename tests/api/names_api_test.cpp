// One name rule for everything that carries a name: accounts (sign-up, the administrator's
// creation, SCIM), API tokens and workers (a runner's or an agent session's registration). A
// name that holds a control, format or separator character, or one that draws nothing, is
// refused at every door, and nothing is made.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_test_util.h"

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
  struct Door {
    std::string label;
    // Sends name through the door; the answer.
    std::function<RecordingWriter(const std::string& name)> send;
  };
  const Door doors[] = {
      {"sign-up",
       [&](const std::string& n) {
         return post("/signup", {{"username", n}, {"password", kPassword}}, "");
       }},
      {"account",
       [&](const std::string& n) {
         return post("/accounts", {{"username", n}, {"password", kPassword}}, admin_);
       }},
      {"scim",
       [&](const std::string& n) {
         return post("/scim/v2/Users", {{"userName", n}}, admin_);
       }},
      {"token",
       [&](const std::string& n) {
         return post("/tokens", {{"name", n}, {"role", "user"}}, admin_);
       }},
      {"worker",
       [&](const std::string& n) {
         return post("/workers/register", {{"name", n}}, runner_);
       }},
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
  };
  const std::vector<size_t> before = Counts();
  for (const Door& door : doors) {
    for (const Name& n : names) {
      SCOPED_TRACE(door.label + ": " + nlohmann::json(n.name).dump());
      RecordingWriter w = door.send(n.name);
      EXPECT_EQ(w.status(), 400) << w.body();
      EXPECT_NE(w.body().find(n.fault), std::string::npos) << w.body();
    }
  }
  EXPECT_EQ(Counts(), before) << "nothing is made by a refused name";

  // The same doors take a plain name, each its own.
  int i = 0;
  for (const Door& door : doors) {
    SCOPED_TRACE(door.label);
    RecordingWriter w = door.send("plain-name-" + std::to_string(i++));
    EXPECT_LT(w.status(), 300) << w.body();
  }
}

}  // namespace
}  // namespace ludra::api
