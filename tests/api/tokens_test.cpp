// The token endpoints: minting, listing and revoking API tokens.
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

class TokensTest : public ApiTest {
 protected:
  RecordingWriter Create(std::string body) {
    return Serve(routes(), MakeRequest("POST", "/tokens", std::move(body)));
  }
};

TEST_F(TokensTest, CreateAnswersIdAndSecretThatAuthenticates) {
  RecordingWriter w = Create(R"({"name":"ci","role":"runner","project":"web"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  auto j = w.json();
  ASSERT_TRUE(j.is_object()) << w.body();
  ASSERT_EQ(j.size(), 2u) << w.body();
  const std::string id = j["id"].get<std::string>();
  const std::string secret = j["secret"].get<std::string>();
  EXPECT_EQ(w.body(), R"({"id":")" + id + R"(","secret":")" + secret + "\"}\n");
  auto p = st().Authenticate(secret);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->id, id);
  EXPECT_EQ(p->name, "ci");
  EXPECT_EQ(p->role, "runner");
  EXPECT_EQ(p->project, "web");
}

TEST_F(TokensTest, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  RecordingWriter w = Create(R"({"NAME":"ci","Role":"user","extra":[1,2]} trailing)");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto list = st().ListTokens();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "ci");
  EXPECT_EQ((*list)[0].role, "user");
}

TEST_F(TokensTest, BadBodiesAnswer400AndMintNothing) {
  struct Case {
    std::string body;
    std::string want;  // the whole answer when not empty; else any reader's message
  };
  const Case cases[] = {
      {"", ""},
      {"{", ""},
      {"not json", ""},
      {R"({"name":"ci","role":7})", ""},
      {R"({"name":["x"],"role":"user"})", ""},
      {"{\"name\":\"\xff\xfe\",\"role\":\"user\"", ""},
      {R"({"name":"ci","role":"root"})", "invalid role \"root\" (want user|runner|admin)\n"},
      {R"({"name":"ci"})", "invalid role \"\" (want user|runner|admin)\n"},
  };
  for (const Case& c : cases) {
    RecordingWriter w = Create(c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8") << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.body(), c.want);
    } else {
      EXPECT_GT(w.body().size(), 1u) << c.body;
    }
    EXPECT_EQ(w.body().find("secret"), std::string::npos);
  }
  auto list = st().ListTokens();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
}

// Invalid UTF-8 in a valid body reads as U+FFFD, which stands for some other character: no name
// holds it, so nothing is minted.
TEST_F(TokensTest, InvalidUTF8InAValidBodyReadsAsReplacementCharacterAndNamesNothing) {
  RecordingWriter w = Create("{\"name\":\"ci\xff\",\"role\":\"user\"}");
  EXPECT_EQ(w.status(), 400) << w.body();
  EXPECT_EQ(w.body(),
            "token name \"ci\xef\xbf\xbd\" holds U+FFFD, a stand-in for another character\n");
  auto list = st().ListTokens();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
}

TEST_F(TokensTest, ListIsEmptyArrayThenEntriesWithoutSecrets) {
  RecordingWriter empty = Serve(routes(), MakeRequest("GET", "/tokens"));
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "[]\n");

  auto t = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(st().RevokeToken(t->id));
  ASSERT_TRUE(st().CreateToken("dev", "user", "web"));
  RecordingWriter w = Serve(routes(), MakeRequest("GET", "/tokens"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body().find(t->secret), std::string::npos);
  auto j = w.json();
  ASSERT_TRUE(j.is_array()) << w.body();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["name"], "ops");
  EXPECT_EQ(j[0]["revoked"], true);
  EXPECT_EQ(j[1]["project"], "web");
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 6u);
}

TEST_F(TokensTest, Revoke) {
  auto t = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(t) << t.error();
  for (int i = 0; i < 2; ++i) {  // revoking twice succeeds
    RecordingWriter w = Serve(routes(), MakeRequest("DELETE", "/tokens/" + t->id));
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(w.body(), "");
  }
  auto p = st().Authenticate(t->secret);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "token revoked");

  RecordingWriter missing = Serve(routes(), MakeRequest("DELETE", "/tokens/0123456789abcdef"));
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "not found\n");
}

}  // namespace
}  // namespace ludra::api
