#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ludra::url {
namespace {

TEST(Url, Escape) {
  struct Case {
    std::string in, query, path;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {";,?#%", "%3B%2C%3F%23%25", "%3B%2C%3F%23%25"},
      {"!'()*", "%21%27%28%29%2A", "%21%27%28%29%2A"},
      {"é\n\x7f", "%C3%A9%0A%7F", "%C3%A9%0A%7F"},
      {std::string("\0", 1), "%00", "%00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_escape(c.in), c.query) << c.in;
    EXPECT_EQ(path_escape(c.in), c.path) << c.in;
  }
}

// A value from outside stays one segment, and one of dots climbs nowhere.
TEST(Url, PathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".", "%2E"},   {"..", "%2E%2E"}, {"...", "..."},       {"../x", "..%2Fx"},
      {"a.b", "a.b"}, {"", ""},         {"?x#y", "%3Fx%23y"}, {"%2E%2E", "%252E%252E"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_segment(in), want) << in;
}

TEST(Url, WebAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://gh/acme/web/issues/7", true},
      {"HTTP://Example.org", true},
      {"http://[::1]:8080/x", true},
      {"javascript:alert(document.cookie)", false},
      {"JavaScript://example.org/%0Aalert(1)", false},
      {"data:text/html,<script>x</script>", false},
      {"//example.org/x", false},
      {"/issues/7", false},
      {"http:///x", false},
      {"ftp://example.org/x", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_web_address(in), want) << in;
}

TEST(Url, Unescape) {
  struct Case {
    std::string in;
    Mode mode;
    std::string want;  // or the error text when err is set
    bool err = false;
  };
  const std::vector<Case> cases = {
      {"a+b%20c", Mode::query, "a b c"},
      {"a+b%20c", Mode::path, "a+b c"},
      {"%2f%2F%41", Mode::path, "//A"},
      {"%c3%a9", Mode::query, "é"},
      {"", Mode::query, ""},
      {"%", Mode::query, "invalid URL escape \"%\"", true},
      {"a%4", Mode::query, "invalid URL escape \"%4\"", true},
      {"%zz1", Mode::path, "invalid URL escape \"%zz\"", true},
      {"ok%G1x", Mode::query, "invalid URL escape \"%G1\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = unescape(c.in, c.mode);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
  // Escaping then unescaping gives every byte back.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(unescape(query_escape(all), Mode::query).value(), all);
  EXPECT_EQ(unescape(path_escape(all), Mode::path).value(), all);
}

TEST(Url, ParseQuery) {
  Values v = parse_query("b=2&a=1&&a=3&c&d=&e=x%3Dy+z&bad=%zz&semi=1;x=2&%41=k&=empty");
  EXPECT_EQ(v.get("a"), "1");
  EXPECT_EQ(v.all("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v.get("b"), "2");
  EXPECT_TRUE(v.has("c"));
  EXPECT_EQ(v.get("c"), "");
  EXPECT_TRUE(v.has("d"));
  EXPECT_EQ(v.get("e"), "x=y z");
  EXPECT_FALSE(v.has("bad"));
  EXPECT_FALSE(v.has("semi"));
  EXPECT_FALSE(v.has("x"));
  EXPECT_EQ(v.get("A"), "k");
  EXPECT_EQ(v.get(""), "empty");
  EXPECT_EQ(v.get("missing"), "");
  EXPECT_TRUE(v.all("missing").empty());
  EXPECT_TRUE(parse_query("").empty());
  EXPECT_TRUE(parse_query("&&;").empty());
}

TEST(Url, EncodeQuery) {
  Values v;
  EXPECT_EQ(encode_query(v), "");
  v.add("state", "open");
  v.add("b", "x y");
  v.add("a", "2");
  v.add("a", "1");
  v.add("q", "k&v=/é");
  EXPECT_EQ(encode_query(v), "a=2&a=1&b=x+y&q=k%26v%3D%2F%C3%A9&state=open");
  v.set("a", "3");
  v.erase("state");
  EXPECT_EQ(encode_query(v), "a=3&b=x+y&q=k%26v%3D%2F%C3%A9");
  // Round trip through the parser.
  EXPECT_EQ(encode_query(parse_query(encode_query(v))), encode_query(v));
}

TEST(Url, Parse) {
  struct Case {
    std::string raw, scheme, user, host, hostname, port, path, query, fragment, opaque;
  };
  const std::vector<Case> cases = {
      {"http://example.com", "http", "", "example.com", "example.com", "", "", "", "", ""},
      {"HTTPS://u:p%40@Host.example:8443/a%20b/c?x=1&y=2#frag%21", "https", "u:p%40",
       "Host.example:8443", "Host.example", "8443", "/a b/c", "x=1&y=2", "frag!", ""},
      {"http://[::1]:7000/v1", "http", "", "[::1]:7000", "::1", "7000", "/v1", "", "", ""},
      {"http://h:/p", "http", "", "h:", "h", "", "/p", "", "", ""},
      {"http://a@b@c/", "http", "a@b", "c", "c", "", "/", "", "", ""},
      {"/just/a/path?q", "", "", "", "", "", "/just/a/path", "q", "", ""},
      {"//host/p", "", "", "host", "host", "", "/p", "", "", ""},
      {"mailto:ops@example.com", "mailto", "", "", "", "", "", "", "", "ops@example.com"},
      {"http:///p", "http", "", "", "", "", "/p", "", "", ""},
      {"", "", "", "", "", "", "", "", "", ""},
      {"rel/a+b", "", "", "", "", "", "rel/a+b", "", "", ""},
      {"ftp://f.example/x?", "ftp", "", "f.example", "f.example", "", "/x", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = parse(c.raw);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->user_info, c.user);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->hostname(), c.hostname);
    EXPECT_EQ(r->port(), c.port);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->raw_query, c.query);
    EXPECT_EQ(r->fragment, c.fragment);
    EXPECT_EQ(r->opaque, c.opaque);
  }
}

TEST(Url, ParseErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":x", "parse \":x\": missing protocol scheme"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h:8o/", "parse \"http://h:8o/\": invalid port \":8o\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://x\n", "parse \"http://x\\n\": net/url: invalid control character in URL"},
      {"http://u{s@h/", "parse \"http://u{s@h/\": net/url: invalid userinfo"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/#%z", "parse \"http://h/#%z\": invalid URL escape \"%z\""},
      {
          "a:b/c:d",
          "",
      },
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto r = parse(raw);
    if (want.empty()) {
      EXPECT_TRUE(r);  // a scheme, then an opaque part
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, want);
  }
}

// The user part ends at the last "@" before the host, whatever the password holds; every form of
// the address drops all of the password.
TEST(Url, UserInformation) {
  struct Case {
    std::string raw;
    std::string bare;     // without_user_info
    std::string no_pass;  // without_password
    std::string origin;
  };
  const Case cases[] = {
      {"http://user:pa/ss@host/x", "http://host/x", "http://user@host/x", "http://host"},
      {"http://user:pa#ss@host:8/x", "http://host:8/x", "http://user@host:8/x", "http://host:8"},
      {"http://user:pa?ss@host", "http://host", "http://user@host", "http://host"},
      {"https://u:p@ss@h/a?b#c", "https://h/a?b#c", "https://u@h/a?b#c", "https://h"},
      {"https://u:a/b?c#d@git.example.com/api?x=1", "https://git.example.com/api?x=1",
       "https://u@git.example.com/api?x=1", "https://git.example.com"},
      {"http://user@host/x", "http://host/x", "http://user@host/x", "http://host"},
      {"http://h/a@b", "http://h/a@b", "http://h/a@b", "http://h"},
      {"http://h/search?q=a@b.example", "http://h/search?q=a@b.example",
       "http://h/search?q=a@b.example", "http://h"},
      {"http://h", "http://h", "http://h", "http://h"},
      {"host/a:b@c", "host/a:b@c", "host/a:b@c", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(without_user_info(c.raw), c.bare);
    EXPECT_EQ(without_password(c.raw), c.no_pass);
    EXPECT_EQ(origin(c.raw), c.origin);
  }
}

}  // namespace
}  // namespace ludra::url
