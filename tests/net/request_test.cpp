/*
 * Checks Request by itself, with no server: each test builds one from a method and target, or sets
 * headers, body and context on it, and reads back what the getters derive. The cases cover
 * splitting the target, address keys, query and cookie parsing, in-process bodies and per-request
 * context values.
 */
#include "net/request.h"

#include <gtest/gtest.h>

namespace ludra::net {
namespace {

TEST(RequestTest, SplitsTheTarget) {
  struct Case {
    std::string target, path, raw_query;
  };
  const Case cases[] = {
      {"/tasks/a%2Fb?x=1", "/tasks/a%2Fb", "x=1"},
      {"/", "/", ""},
      {"/p?", "/p", ""},
      {"/p?a=1?b", "/p", "a=1?b"},
      {"http://host:8/abs?q=1", "/abs", "q=1"},
      {"http://host", "/", ""},
      {"*", "*", ""},
  };
  for (const Case& c : cases) {
    Request r("GET", c.target);
    EXPECT_EQ(r.target(), c.target);
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.raw_query(), c.raw_query) << c.target;
  }
}

// What clients share is drawn on per address, and an IPv6 client is its /64.
TEST(RequestTest, AddressKeys) {
  struct Case {
    const char* ip;
    const char* want;
  };
  // A mapped IPv4 address becomes plain IPv4; any other IPv6 address is lowercased, unbracketed
  // and cut to its /64, so "::1" gives "::/64"; a zone-scoped or unparsable text stays as given.
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::7]", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::7", "2001:db8:1:2::/64"},
      {"2001:db8::", "2001:db8::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // no address: as it is
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(address_key(c.ip), c.want) << c.ip;
}

TEST(RequestTest, ReadsQueryParameters) {
  // A repeated key yields its first value; a bad escape or a ';' drops the whole pair, while an
  // empty value or a bare name still counts as present.
  Request r("GET", "/?a=1&a=2&sp=x+y%21&bad=%zz&semi=1;2&empty=&flag");
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.query("sp"), "x y!");
  EXPECT_FALSE(r.query_values().has("bad"));
  EXPECT_FALSE(r.query_values().has("semi"));
  EXPECT_TRUE(r.query_values().has("empty"));
  EXPECT_TRUE(r.query_values().has("flag"));
  EXPECT_EQ(r.query("missing"), "");
}

TEST(RequestTest, ParsesCookies) {
  Request r("GET", "/");
  // Pairs with a space in the name, a backslash in the value or no name are skipped, quotes are
  // stripped, and order runs across both fields.
  r.headers().add("Cookie", " a=1;  b=\"two\"; bad name=x; c=has\\slash; =nameless; d");
  r.headers().add("Cookie", "a=again; e=5");
  std::vector<std::pair<std::string, std::string>> got;
  for (const Cookie& c : r.cookies()) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", "two"}, {"d", ""}, {"a", "again"}, {"e", "5"}}));
  EXPECT_EQ(r.cookie("a"), "1");
  EXPECT_EQ(r.cookie("zz"), std::nullopt);
}

TEST(RequestTest, BodyGivenInProcess) {
  Request r("POST", "/");
  r.set_body("abc");
  ASSERT_TRUE(r.body());
  EXPECT_EQ(*r.body(), "abc");
  std::string streamed;
  ASSERT_TRUE(r.read_body([&](std::string_view p) {
    streamed += p;
    return ok();
  }));
  EXPECT_EQ(streamed, "abc");

  // With no body set, body() succeeds with an empty string.
  Request empty("GET", "/");
  ASSERT_TRUE(empty.body());
  EXPECT_EQ(*empty.body(), "");
}

TEST(RequestTest, CarriesValuesOfTheLayers) {
  Request r("GET", "/");
  r.ctx()["principal"] = std::string("alice");
  ASSERT_NE(r.ctx_value<std::string>("principal"), nullptr);
  EXPECT_EQ(*r.ctx_value<std::string>("principal"), "alice");
  // ctx_value gives null when the stored type differs, not only when the key is absent.
  EXPECT_EQ(r.ctx_value<int>("principal"), nullptr);
  EXPECT_EQ(r.ctx_value<std::string>("store"), nullptr);
  r.set_remote("::1", 5000);
  EXPECT_EQ(r.remote_addr(), "[::1]:5000");
}

}  // namespace
}  // namespace ludra::net
