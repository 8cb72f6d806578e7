// The answer functions and the layers in front of every handler: rate limiting, authentication
// and what they keep with a request.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "api/respond.h"
#include "api/server.h"
#include "api_test_util.h"
#include "records/auth.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

// json_fields maps JSON keys to members. The encoder follows this order, so "text" is written
// before "amount" rather than alphabetically.
struct Sample {
  std::string text;
  double amount = 0;

  static constexpr auto json_fields() {
    return std::tuple{json::field("text", &Sample::text), json::field("amount", &Sample::amount)};
  }
};

// writeError answers in plain text with nosniff and adds a line feed to the message.
TEST(RespondTest, PlainTextFailure) {
  RecordingWriter w;
  writeError(w, 418, "short and stout");
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(), "short and stout\n");
}

TEST(RespondTest, JSONAnswerEscapesMarkupAndEndsWithLineFeed) {
  RecordingWriter w;
  writeJSON(w, 201, Sample{"<b>&", 2.5});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"text\":\"\\u003cb\\u003e\\u0026\",\"amount\":2.5}\n");
}

// NaN has no JSON form. The status stays 200, and the body is the encoder's message, not an
// object, still ending in a line feed.
TEST(RespondTest, UnencodableValueSendsTheEncodersMessage) {
  RecordingWriter w;
  writeJSON(w, 200, Sample{"x", std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body().find("{"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("NaN"), std::string::npos) << w.body();
  EXPECT_EQ(w.body().back(), '\n');
}

// Not-found maps to 404 "not found" even when wrapped, and the wrapping text is dropped. Every
// other error, bad_input included, is a 500 carrying its own message.
TEST(RespondTest, NoContentOr404) {
  struct Case {
    Status st;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {ok(), 204, ""},
      {fail(store::ErrNotFound()), 404, "not found\n"},
      {fail(wrap("heartbeat \"w1\"", store::ErrNotFound())), 404, "not found\n"},
      {fail(Errc::other, "disk I/O error"), 500, "disk I/O error\n"},
      {fail(Errc::bad_input, "bad"), 500, "bad\n"},
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    writeNoContentOr404(w, c.st);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

// The Authorization header counts only when it starts with "Bearer " exactly. Its value is
// trimmed, and an empty one still hides the cookie. Otherwise the first ludra_session cookie is
// used: of "s1" and "s2", "s1" wins.
TEST(BearerTokenTest, HeaderThenCookie) {
  struct Case {
    std::string authorization;  // "" sends no header
    std::string cookie;         // "" sends no cookie
    std::string want;
  };
  const Case cases[] = {
      {"Bearer abc", "", "abc"},
      {"Bearer   abc  ", "ludra_session=zzz", "abc"},
      {"Bearer    ", "ludra_session=zzz", ""},  // the header wins even when it holds nothing
      {"Basic dXNlcjpw", "ludra_session=zzz", "zzz"},
      {"bearer abc", "ludra_session=zzz", "zzz"},
      {"bearer abc", "", ""},
      {"BearerABC", "", ""},
      {"", "other=1; ludra_session=s1; ludra_session=s2", "s1"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    net::Request r = MakeRequest("GET", "/tasks");
    if (!c.authorization.empty()) r.headers().add("Authorization", c.authorization);
    if (!c.cookie.empty()) r.headers().add("Cookie", c.cookie);
    EXPECT_EQ(bearerToken(r), c.want) << c.authorization << " | " << c.cookie;
  }
}

class LayersTest : public ApiTest {
 protected:
  // Mint makes an API token and returns its secret. On failure it returns an empty string and
  // records the failure through EXPECT.
  std::string Mint(std::string_view name, std::string_view role) {
    auto t = st().CreateToken(name, role, "");
    EXPECT_TRUE(t) << t.error();
    return t ? t->secret : std::string();
  }

  // A session of a new account that lives lifetime seconds (0: already expired).
  std::string Session(std::string_view username, std::string_view role, int64_t lifetime) {
    // The account gets a fixed password. A lifetime of 0 makes the session already expired when
    // used.
    auto a = st().CreateAccount(username, "correct horse", "", role, "");
    EXPECT_TRUE(a) << a.error();
    if (!a) return {};
    auto s = st().CreateSessionToken(*a, lifetime);
    EXPECT_TRUE(s) << s.error();
    return s ? s->secret : std::string();
  }

  // Get goes through handler(), so every layer applies, with an optional bearer token.
  RecordingWriter Get(std::string target, std::string_view token = {}) {
    net::Request r = MakeRequest("GET", std::move(target));
    if (!token.empty()) WithBearer(r, token);
    return Serve(handler(), r);
  }

  // Counts all audit entries. It returns -1 on failure, so comparisons fail rather than match a
  // real count.
  int64_t AuditCount() {
    auto l = st().QueryAudit({});
    EXPECT_TRUE(l) << l.error();
    return l ? static_cast<int64_t>(l->size()) : -1;
  }
};

// The health answer is written without writeJSON's line feed: {"ok":true} is exactly 11 bytes. It
// needs no token even with authentication on.
TEST_F(LayersTest, HealthIsElevenBytesWithoutLineFeed) {
  server().SetAuth(true);
  RecordingWriter w = Get("/healthz");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), R"({"ok":true})");
  EXPECT_EQ(w.body().size(), 11u);
}

// In single mode a tenant-looking Host header still leaves the main store on the request.
TEST_F(LayersTest, HandlersUseTheMainStoreInSingleMode) {
  StoreRef seen;
  HandlerFn h = server().LayersForTest(
      [&](net::Request& r, net::ResponseWriter&) { seen = StoreRefFrom(r); });
  Serve(h, MakeRequest("GET", "/x", "", {{"Host", "t1.example.com"}}));
  EXPECT_EQ(seen, store_);
  // The bare router gets the same store from the test helper.
  EXPECT_EQ(Serve(routes(), MakeRequest("GET", "/tokens")).status(), 200);
}

// Authentication runs before routing: an unknown path answers 401 without a token and 404 with
// one. A runner token is refused admin routes like a user token. HEAD on /audit needs admin too.
// An expired session gets its own message.
TEST_F(LayersTest, AuthenticationAnswers) {
  server().SetAuth(true);
  const std::string admin = Mint("ops", "admin");
  const std::string user = Mint("dev", "user");
  const std::string runner = Mint("box", "runner");
  const std::string expired = Session("carol", "admin", 0);
  struct Case {
    std::string method;
    std::string target;
    std::string token;
    int status;
    std::string body;  // checked when not empty
  };
  const Case cases[] = {
      {"GET", "/tokens", "", 401, "unauthorized: bearer token required\n"},
      {"GET", "/tokens", "bogus", 401, "unauthorized: invalid token\n"},
      {"GET", "/tokens", expired, 401, "unauthorized: session expired\n"},
      {"GET", "/tokens", user, 403, "forbidden: requires role admin\n"},
      {"GET", "/tokens", runner, 403, "forbidden: requires role admin\n"},
      {"GET", "/tokens", admin, 200, ""},
      {"HEAD", "/audit", user, 403, "forbidden: requires role admin\n"},
      {"GET", "/x", "", 401, "unauthorized: bearer token required\n"},
      {"GET", "/x", user, 404, ""},
      {"GET", "/healthz", "bogus", 200, R"({"ok":true})"},
      {"GET", "/iconzzz", expired, 404, ""},  // open: served, without a principal
  };
  for (const Case& c : cases) {
    net::Request r = MakeRequest(c.method, c.target);
    if (!c.token.empty()) WithBearer(r, c.token);
    RecordingWriter w = Serve(handler(), r);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target << " " << c.token;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(LayersTest, TokenSourcesThroughTheLayer) {
  server().SetAuth(true);
  const std::string admin = Mint("ops", "admin");
  const std::string cookie = "ludra_session=" + admin;
  struct Case {
    std::string authorization;
    int status;
  };
  // These run through handler(), so the header rules shown by bearerToken decide whether the admin
  // cookie is reached.
  const Case cases[] = {
      {"Basic dXNlcjpw", 200},   // not a bearer header: the cookie counts
      {"bearer " + admin, 200},  // not recognised: the cookie counts
      {"Bearer   ", 401},        // a bearer header with nothing in it hides the cookie
  };
  for (const Case& c : cases) {
    RecordingWriter w =
        Serve(handler(), MakeRequest("GET", "/tokens", "",
                                     {{"Authorization", c.authorization}, {"Cookie", cookie}}));
    EXPECT_EQ(w.status(), c.status) << c.authorization;
  }
}

// The first handler is built while authentication is off. It sees no principal even with a valid
// admin token.
TEST_F(LayersTest, PrincipalTravelsOnlyWhenAuthenticationIsOn) {
  const std::string admin = Mint("ops", "admin");
  records::Principal seen;
  HandlerFn h = server().LayersForTest(
      [&](net::Request& r, net::ResponseWriter&) { seen = PrincipalFrom(r); });

  seen.name = "unset";
  net::Request off = MakeRequest("GET", "/workers");
  Serve(h, WithBearer(off, admin));
  EXPECT_EQ(seen.name, "");  // authentication off: nobody

  server().SetAuth(true);
  // The layers are built again after SetAuth(true), so the principal reaches this handler.
  HandlerFn on = server().LayersForTest(
      [&](net::Request& r, net::ResponseWriter&) { seen = PrincipalFrom(r); });
  net::Request r = MakeRequest("GET", "/workers");
  Serve(on, WithBearer(r, admin));
  EXPECT_EQ(seen.name, "ops");
  EXPECT_EQ(seen.role, "admin");

  seen.name = "unset";
  net::Request bad = MakeRequest("GET", "/app");
  Serve(on, WithBearer(bad, "bogus"));
  EXPECT_EQ(seen.name, "");  // open route, invalid token: served without a principal
}

// A token may revoke itself, and its next use is refused with "token revoked", a different message
// from an invalid token.
TEST_F(LayersTest, RevokingTheTokenInUseEndsIt) {
  server().SetAuth(true);
  auto t = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(t) << t.error();
  net::Request del = MakeRequest("DELETE", "/tokens/" + t->id);
  EXPECT_EQ(Serve(handler(), WithBearer(del, t->secret)).status(), 204);
  RecordingWriter w = Get("/tokens", t->secret);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "unauthorized: token revoked\n");
}

// A browser's request from another page (another site, another port of this host) that would
// change something is refused before it reaches tenancy, authentication or audit; programs that
// send neither header, and the browser's own same-origin requests, pass.
TEST_F(LayersTest, CrossOriginBrowserRequestsThatChangeSomethingAreRefused) {
  const std::string kHost = "127.0.0.1:18400";
  struct Case {
    std::string method, target, site, origin;
    bool refused;
  } cases[] = {
      {"POST", "/tokens", "same-origin", "", false},
      {"POST", "/tokens", "none", "", false},
      {"POST", "/tokens", "same-site", "", true},
      {"POST", "/tokens", "cross-site", "", true},
      {"POST", "/tokens", "cross-site", "http://127.0.0.1:18400", true},  // the header decides
      {"POST", "/tokens", "same-origin", "http://127.0.0.1:18421", false},
      {"POST", "/tokens", "", "http://127.0.0.1:18400", false},
      {"POST", "/tokens", "", "http://127.0.0.1:18421", true},
      {"POST", "/tokens", "", "http://127.0.0.1", true},
      {"POST", "/tokens", "", "http://localhost:18400", true},
      {"POST", "/tokens", "", "null", true},
      {"POST", "/tokens", "", "", false},  // a program with a bearer token
      {"PUT", "/enroll", "cross-site", "", true},
      {"PATCH", "/scim/v2/Users/x", "same-site", "", true},
      {"DELETE", "/tokens/x", "", "http://evil.example", true},
      {"GET", "/tokens", "cross-site", "http://evil.example", false},
      {"HEAD", "/tokens", "cross-site", "", false},
      {"OPTIONS", "/tokens", "cross-site", "", false},
      {"POST", "/saml/acs", "cross-site", "https://idp.example", false},
  };
  for (const auto& c : cases) {
    // Counts are taken before each request, so a refusal is shown to make no token and write no
    // audit entry.
    size_t tokens = st().ListTokens()->size();
    int64_t audited = AuditCount();
    net::Request r =
        MakeRequest(c.method, c.target, R"({"name":"n","role":"user"})", {{"Host", kHost}});
    if (!c.site.empty()) r.headers().add("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) r.headers().add("Origin", c.origin);
    RecordingWriter w = Serve(handler(), r);
    std::string label = c.method + " " + c.target + " site=" + c.site + " origin=" + c.origin;
    if (c.refused) {
      EXPECT_EQ(w.status(), 403) << label;
      EXPECT_EQ(w.body(), "forbidden: cross-origin request\n") << label;
      EXPECT_EQ(st().ListTokens()->size(), tokens) << label;
      EXPECT_EQ(AuditCount(), audited) << label;
    } else {
      EXPECT_NE(w.status(), 403) << label << ": " << w.body();
    }
    // Authentication is off in this test, so a POST to /tokens that passes the origin check makes
    // a token without one.
    if (!c.refused && c.method == "POST" && c.target == "/tokens") {
      EXPECT_EQ(w.status(), 200) << label << ": " << w.body();
      EXPECT_EQ(st().ListTokens()->size(), tokens + 1) << label;
    }
  }
}

// Limit 1 a minute: a bucket holds 20 and refills one token a minute, so the 21st request of a
// test is refused however slowly the test runs.
class RateLayerTest : public LayersTest {
 protected:
  // The limit is set before any request, so every bucket in these tests starts full at 20.
  void SetUp() override {
    LayersTest::SetUp();
    server().SetRateLimit(1);
  }

  // From sets the client address, with port 5000, and an optional bearer token and X-Forwarded-For
  // header.
  RecordingWriter From(std::string ip, std::string target, std::string_view token = {},
                       std::string forwarded = {}) {
    net::Request r = MakeRequest("GET", std::move(target));
    r.set_remote(std::move(ip), 5000);
    if (!token.empty()) WithBearer(r, token);
    if (!forwarded.empty()) r.headers().add("X-Forwarded-For", forwarded);
    return Serve(handler(), r);
  }

  // Spends a bucket's 20 tokens.
  void Drain(const std::string& ip, std::string_view token = {}) {
    // /x has no route and authentication is off, so each drained request answers 404 and spends
    // one token.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(From(ip, "/x", token).status(), 404) << i;
  }
};

// Request 21 is refused with 429 and Retry-After 1. /healthz is served even with the bucket empty,
// and another address has its own bucket.
TEST_F(RateLayerTest, TwentyFirstRequestIsRefusedButHealthPasses) {
  Drain("203.0.113.5");
  RecordingWriter w = From("203.0.113.5", "/x");
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "rate limit exceeded\n");
  EXPECT_EQ(w.header("Retry-After"), "1");
  EXPECT_EQ(From("203.0.113.5", "/healthz").body(), R"({"ok":true})");
  EXPECT_EQ(From("203.0.113.6", "/x").status(), 404);  // another client, another bucket
}

// The refused POST adds no audit entry. The 20 GETs before it added none either, so the count
// stays 0.
TEST_F(RateLayerTest, RefusedRequestsAreNotAudited) {
  Drain("203.0.113.5");
  net::Request r = MakeRequest("POST", "/tokens", R"({"name":"n","role":"user"})");
  r.set_remote("203.0.113.5", 5000);
  EXPECT_EQ(Serve(handler(), r).status(), 429);
  EXPECT_EQ(AuditCount(), 0);
}

// A valid token's bucket follows the token, not the address, and leaves the address's bucket
// unspent.
TEST_F(RateLayerTest, ValidTokensHaveBucketsOfTheirOwn) {
  const std::string a = Mint("a", "user");
  const std::string b = Mint("b", "user");
  Drain("203.0.113.5", a);
  EXPECT_EQ(From("203.0.113.5", "/x", a).status(), 429);
  EXPECT_EQ(From("198.51.100.9", "/x", a).status(), 429);  // one token, one bucket anywhere
  EXPECT_EQ(From("203.0.113.5", "/x", b).status(), 404);
  EXPECT_EQ(From("203.0.113.5", "/x").status(), 404);  // the address's own bucket is untouched
}

// Both sessions belong to one account, and draining the first empties the second's bucket too.
TEST_F(RateLayerTest, SessionsOfOneAccountShareABucket) {
  auto a = st().CreateAccount("ada", "correct horse", "", "user", "");
  ASSERT_TRUE(a) << a.error();
  auto first = st().CreateSessionToken(*a, 3600);
  auto second = st().CreateSessionToken(*a, 3600);
  ASSERT_TRUE(first && second);
  Drain("203.0.113.5", first->secret);
  // Logging in again mints a session, never a fresh bucket; from elsewhere too.
  EXPECT_EQ(From("203.0.113.5", "/x", second->secret).status(), 429);
  EXPECT_EQ(From("198.51.100.9", "/x", second->secret).status(), 429);
  // Another person's session is not held back.
  EXPECT_EQ(From("203.0.113.5", "/x", Session("bea", "user", 3600)).status(), 404);
}

// At the default limit, a fleet of 100 runners joined with one token, each polling beyond what one
// bucket holds for all of them, is never refused: each machine has its bucket.
TEST_F(LayersTest, OneRunnerTokenFromManyMachinesIsNotRefused) {
  // 25 rounds of 100 machines make 2,500 requests, more than one 200-token bucket holds. Each
  // machine spends only 25, so none is refused. Then machine one sends 2,000 more with about 175
  // tokens left, and refusals must appear.
  server().SetRateLimit(1200);  // 200 a bucket
  const std::string token = Mint("fleet", "runner");
  int refused = 0;
  for (int round = 0; round < 25; ++round) {
    for (int machine = 0; machine < 100; ++machine) {
      net::Request r = MakeRequest("GET", "/x");
      r.set_remote("10.1.0." + std::to_string(machine + 1), 5000);
      WithBearer(r, token);
      if (Serve(handler(), r).status() == 429) ++refused;
    }
  }
  EXPECT_EQ(refused, 0);
  // One machine is still held to its own bucket.
  for (int i = 0; i < 2000; ++i) {
    net::Request r = MakeRequest("GET", "/x");
    r.set_remote("10.1.0.1", 5000);
    WithBearer(r, token);
    if (Serve(handler(), r).status() == 429) ++refused;
  }
  EXPECT_GT(refused, 0);
}

// Unknown tokens and an X-Forwarded-For header from a remote client leave the request on the
// address's drained bucket.
TEST_F(RateLayerTest, MadeUpHeadersBuyNoFreshBucket) {
  Drain("203.0.113.5");
  EXPECT_EQ(From("203.0.113.5", "/x", "made-up-token").status(), 429);
  EXPECT_EQ(From("203.0.113.5", "/x", "another-one").status(), 429);
  EXPECT_EQ(From("203.0.113.5", "/x", {}, "192.0.2.1").status(), 429);
}

TEST_F(RateLayerTest, LocalProxyNamesTheClient) {
  Drain("127.0.0.1");  // the proxy's own bucket
  EXPECT_EQ(From("127.0.0.1", "/x", {}, "spoofed, 192.0.2.7").status(), 404);
  for (int i = 1; i < 20; ++i) From("127.0.0.1", "/x", {}, "192.0.2.7");
  EXPECT_EQ(From("127.0.0.1", "/x", {}, "192.0.2.7").status(), 429);
}

}  // namespace
}  // namespace ludra::api
