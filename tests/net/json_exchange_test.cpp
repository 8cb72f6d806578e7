#include "net/json_exchange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/fake_http.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttp;
using fakes::ScriptedResponse;

struct Point {
  std::string name;
  double x = 0;

  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Point::name), json::field("x", &Point::x)};
  }
};

class JsonExchangeTest : public ::testing::Test {
 protected:
  JsonExchangeTest() { global_init(); }

  FakeHttp fake;
  HttpClient client{10s};
};

// What goes out: the body as application/json only when there is one, the token only when there
// is one, and the address as given.
TEST_F(JsonExchangeTest, SendsTheBodyAndTheTokenOnlyWhenGiven) {
  struct Case {
    const char* name;
    std::string_view method;
    std::string_view token;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"body and token", "POST", "tok", R"({"name":"a","x":1})"},
      {"empty body", "POST", "", ""},
      {"no body", "GET", "tok", std::nullopt},
      {"nothing", "DELETE", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto reply = exchange_json(client, {c.method, fake.url("/p?q=1"), c.token, {}, c.body});
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    fakes::RecordedRequest got = fake.last();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.target, "/p?q=1") << c.name;
    EXPECT_EQ(got.body, c.body.value_or("")) << c.name;
    EXPECT_EQ(got.header("Content-Type"), c.body ? "application/json" : "") << c.name;
    EXPECT_EQ(got.has_header("Content-Type"), c.body.has_value()) << c.name;
    EXPECT_EQ(got.header("Authorization"), c.token.empty() ? "" : "Bearer tok") << c.name;
    EXPECT_EQ(got.has_header("Authorization"), !c.token.empty()) << c.name;
  }
}

// Every status is an answer, handed back with its body as it came; decoding is the caller's.
TEST_F(JsonExchangeTest, HandsBackAnyStatusWithItsBody) {
  ScriptedResponse refused;
  refused.status = 409;
  refused.body = "taken\n";
  fake.on("POST", "/refused", refused);
  ScriptedResponse point;
  point.body = R"({"name":"p","x":2.5} trailing)";
  fake.on("GET", "/point", point);

  auto no = exchange_json(client, {"POST", fake.url("/refused"), "", {}, "{}"});
  ASSERT_TRUE(no) << no.error().message;
  EXPECT_EQ(no->status, 409);
  EXPECT_EQ(no->body, "taken\n");
  Point p;
  EXPECT_FALSE(no->decode(p));

  auto yes = exchange_json(client, {"GET", fake.url("/point"), "", {}, std::nullopt});
  ASSERT_TRUE(yes) << yes.error().message;
  EXPECT_EQ(yes->status, 200);
  ASSERT_TRUE(yes->decode(p));
  EXPECT_EQ(p.name, "p");
  EXPECT_EQ(p.x, 2.5);
}

// No answer: the client's own error, unwrapped, so the caller can put its words in front.
TEST_F(JsonExchangeTest, NoAnswerIsTheClientsError) {
  auto reply = exchange_json(client, {"GET", "localhost/x", "tok", {}, std::nullopt});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, Errc::bad_input);
  EXPECT_EQ(reply.error().message, "Get \"localhost/x\": unsupported protocol scheme \"\"");
  EXPECT_EQ(fake.count(), 0u);
}

TEST(JsonBodyTest, EncodesTheRecordOrRefusesWhatJsonCannotHold) {
  auto text = json_body(Point{"a<b", 10});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"name":"a\u003cb","x":10})");

  auto refused = json_body(Point{"n", std::numeric_limits<double>::quiet_NaN()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::bad_input);
  EXPECT_EQ(refused.error().message, "marshal body: json: unsupported value: NaN or infinity");
}

}  // namespace
}  // namespace ludra::net
