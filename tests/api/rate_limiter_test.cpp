#include "api/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/party.h"
#include "fakes/fake_clock.h"

namespace ludra::api {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

int Drain(RateLimiter& l, const std::string& key) {
  int n = 0;
  while (l.Allow(key)) ++n;
  return n;
}

TEST(RateLimiter, RateAndCapacityFromTheLimit) {
  struct Case {
    int64_t per_minute;
    double rate;
    double burst;
  };
  for (const Case& c : {Case{1, 1.0 / 60, 20}, Case{100, 100.0 / 60, 20}, Case{600, 10, 100},
                        Case{1200, 20, 200}}) {
    RateLimiter l(c.per_minute);
    EXPECT_DOUBLE_EQ(l.rate_per_sec(), c.rate) << c.per_minute;
    EXPECT_DOUBLE_EQ(l.burst(), c.burst) << c.per_minute;
  }
}

TEST(RateLimiter, BurstThenOneASecond) {
  fakes::FakeClock clock;
  RateLimiter l(60, clock);
  EXPECT_EQ(Drain(l, "ip:a"), 20);
  // Refused requests take nothing more: a second later exactly one passes again.
  EXPECT_FALSE(l.Allow("ip:a"));
  EXPECT_FALSE(l.Allow("ip:a"));
  clock.advance(seconds(1));
  EXPECT_TRUE(l.Allow("ip:a"));
  EXPECT_FALSE(l.Allow("ip:a"));
  clock.advance(seconds(3));
  EXPECT_EQ(Drain(l, "ip:a"), 3);
  // Another key has a bucket of its own, full on its first request.
  EXPECT_EQ(Drain(l, "ip:b"), 20);
  // Refill stops at the capacity.
  clock.advance(minutes(5));
  EXPECT_EQ(Drain(l, "ip:a"), 20);
}

TEST(RateLimiter, SlowLimitKeepsTheMinimumCapacity) {
  fakes::FakeClock clock;
  RateLimiter l(1, clock);
  EXPECT_EQ(Drain(l, "k"), 20);
  clock.advance(seconds(59));
  EXPECT_FALSE(l.Allow("k"));
  clock.advance(seconds(2));
  EXPECT_TRUE(l.Allow("k"));
  EXPECT_FALSE(l.Allow("k"));
}

TEST(RateLimiter, SweepDropsOnlyIdleFullBuckets) {
  fakes::FakeClock clock;
  RateLimiter fast(60, clock);  // refills in 20 s
  RateLimiter slow(1, clock);   // refills in 20 min
  Drain(fast, "idle");
  Drain(slow, "idle");
  clock.advance(minutes(14));
  fast.Allow("recent");
  clock.advance(minutes(2));  // "idle" has waited 16 minutes, "recent" 2
  fast.Sweep();
  slow.Sweep();
  EXPECT_EQ(fast.BucketCountForTest(), 1u);  // "recent" stays
  EXPECT_EQ(slow.BucketCountForTest(), 1u);  // idle but only 16 of 20 tokens back
  clock.advance(minutes(5));
  slow.Sweep();
  EXPECT_EQ(slow.BucketCountForTest(), 0u);
  // A swept key starts again with a full bucket.
  EXPECT_EQ(Drain(fast, "idle"), 20);
}

TEST(RateKey, ChoosesTheBucket) {
  struct Case {
    const char* remote;
    const char* forwarded_for;
    const char* principal_key;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.5", "", "", "ip:203.0.113.5"},
      // Headers from a client that is not our own proxy change nothing.
      {"203.0.113.5", "198.51.100.7", "", "ip:203.0.113.5"},
      {"2001:db8::5", "198.51.100.7", "", "ip:2001:db8::/64"},
      {"128.0.0.1", "198.51.100.7", "", "ip:128.0.0.1"},
      {"::ffff:10.0.0.1", "198.51.100.7", "", "ip:10.0.0.1"},
      // Through a proxy on this machine, the address the proxy appended, trimmed.
      {"127.0.0.1", "198.51.100.7", "", "ip:198.51.100.7"},
      {"127.8.9.10", " 198.51.100.7 ", "", "ip:198.51.100.7"},
      {"::1", "2001:db8::1", "", "ip:2001:db8::/64"},
      {"[::1]", "2001:db8::1", "", "ip:2001:db8::/64"},
      // An IPv6 client is its /64: a host picks any address in it.
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "", "", "ip:2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "", "", "ip:2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "", "", "ip:2001:db8:1:3::/64"},
      {"::ffff:127.0.0.1", "198.51.100.7", "", "ip:198.51.100.7"},
      // What the client wrote before the proxy's entry is not trusted.
      {"127.0.0.1", "1.2.3.4, 198.51.100.7", "", "ip:198.51.100.7"},
      {"127.0.0.1", "1.2.3.4,198.51.100.7,10.0.0.9", "", "ip:10.0.0.9"},
      // A proxy entry that is no address leaves the connection's.
      {"127.0.0.1", "", "", "ip:127.0.0.1"},
      {"127.0.0.1", "unknown", "", "ip:127.0.0.1"},
      {"127.0.0.1", "1.2.3.4,", "", "ip:127.0.0.1"},
      // An authenticated principal's key stands wherever it comes from.
      {"203.0.113.5", "198.51.100.7", "tok:t1", "tok:t1"},
      {"127.0.0.1", "198.51.100.7", "acct:a1", "acct:a1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RateKey(c.remote, c.forwarded_for, c.principal_key), c.want)
        << c.remote << " | " << c.forwarded_for << " | " << c.principal_key;
  }
}

records::Principal Who(std::string id, std::string role, std::string account = "") {
  records::Principal p;
  p.id = std::move(id);
  p.role = std::move(role);
  p.account = std::move(account);
  if (!p.account.empty()) p.expires = 9;  // a session
  return p;
}

TEST(PrincipalRateKey, APersonIsOneBucketAMachineIsOne) {
  struct Case {
    records::Principal p;
    const char* scope;
    const char* want;
  };
  const Case cases[] = {
      // Every session of one account draws on the account's bucket, whatever its role.
      {Who("s1", "user", "a1"), "", "acct:a1"},
      {Who("s2", "user", "a1"), "", "acct:a1"},
      {Who("s3", "runner", "a1"), "", "acct:a1"},
      {Who("s4", "admin", "a2"), "t1/", "acct:t1/a2"},
      // A runner-role API token has a bucket per machine.
      {Who("r1", "runner"), "", "tok:r1@198.51.100.7"},
      {Who("r1", "runner"), "t1/", "tok:t1/r1@198.51.100.7"},
      // Other API tokens have one bucket wherever they come from.
      {Who("u1", "user"), "", "tok:u1"},
      {Who("x1", "admin"), "t1/", "tok:t1/x1"},
      // No token, no key of its own: the address's bucket.
      {Who("", ""), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrincipalRateKey(c.p, c.scope, "198.51.100.7"), c.want) << c.p.id << " " << c.scope;
    // Every door keys a party so; only a runner token's machines form a group, the token.
    PartyKey party = ShareParty(c.p, c.scope, "198.51.100.7");
    EXPECT_EQ(party.key, c.want);
    bool fleet = c.p.role == "runner" && c.p.account.empty();
    EXPECT_EQ(party.group, fleet ? "tok:" + std::string(c.scope) + c.p.id : std::string())
        << c.p.id;
  }
}

TEST(RateLimiter, TheTableKeepsItsBoundDroppingFullBucketsFirst) {
  fakes::FakeClock clock;
  RateLimiter l(1, clock, 10);  // 20 a bucket, one token back a minute
  // A client in the middle of its burst is the one worth keeping.
  EXPECT_EQ(Drain(l, "busy"), 20);
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(l.Allow("ip:10.0.0." + std::to_string(i)));
    clock.advance(minutes(1));  // each new client's bucket is full again a minute later
    ASSERT_LE(l.BucketCountForTest(), 10u) << i;
  }
  EXPECT_EQ(l.BucketCountForTest(), 10u);
  // "busy" is the oldest, yet the newer full buckets went: it has only what 15 minutes gave back.
  EXPECT_EQ(Drain(l, "busy"), 15);
  // With no full bucket among the oldest, the least recently used one goes.
  RateLimiter small(60, clock, 2);
  EXPECT_EQ(Drain(small, "a"), 20);
  EXPECT_EQ(Drain(small, "b"), 20);
  EXPECT_TRUE(small.Allow("c"));
  EXPECT_EQ(small.BucketCountForTest(), 2u);
  EXPECT_EQ(Drain(small, "b"), 0);   // kept, still empty
  EXPECT_EQ(Drain(small, "a"), 20);  // dropped: starts afresh
}

TEST(RateLimiter, ACrowdOfAddressesStaysWithinTheDefaultBound) {
  fakes::FakeClock clock;
  RateLimiter l(1200, clock);
  const size_t crowd = RateLimiter::kMaxBuckets + RateLimiter::kMaxBuckets / 2;
  for (size_t i = 0; i < crowd; ++i) {
    ASSERT_TRUE(l.Allow("ip:2001:db8::" + std::to_string(i))) << i;
  }
  EXPECT_EQ(l.BucketCountForTest(), RateLimiter::kMaxBuckets);
}

TEST(RateLimiter, ARefusalSaysHowLongUntilTheNextToken) {
  fakes::FakeClock clock;
  RateLimiter l(1.0 / 20, 3, clock);  // three at once, then one every 20 s
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.Allow("k")) << i;
  double wait = 0;
  EXPECT_FALSE(l.Allow("k", &wait));
  EXPECT_DOUBLE_EQ(wait, 20);
  clock.advance(seconds(15));
  EXPECT_FALSE(l.Allow("k", &wait));
  EXPECT_DOUBLE_EQ(wait, 5);
  clock.advance(seconds(5));
  EXPECT_TRUE(l.Allow("k"));
}

TEST(RateKey, ChangingHeadersGivesNoFreshBucket) {
  fakes::FakeClock clock;
  RateLimiter l(60, clock);
  for (int i = 0; i < 20; ++i) {
    std::string spoof = "10.0.0." + std::to_string(i);
    EXPECT_TRUE(l.Allow(RateKey("203.0.113.5", spoof, ""))) << i;
  }
  EXPECT_FALSE(l.Allow(RateKey("203.0.113.5", "10.9.9.9", "")));
  // Through the local proxy, earlier entries are the client's own and count for nothing either.
  for (int i = 0; i < 20; ++i) {
    std::string spoof = "10.0.0." + std::to_string(i) + ", 198.51.100.7";
    EXPECT_TRUE(l.Allow(RateKey("127.0.0.1", spoof, ""))) << i;
  }
  EXPECT_FALSE(l.Allow(RateKey("127.0.0.1", "10.9.9.9, 198.51.100.7", "")));
}

TEST(RateLimitExempt, OnlyTheHealthRoute) {
  EXPECT_TRUE(RateLimitExempt("/healthz"));
  EXPECT_FALSE(RateLimitExempt("/healthz/"));
  EXPECT_FALSE(RateLimitExempt("/status"));
  EXPECT_FALSE(RateLimitExempt("/"));
}

}  // namespace
}  // namespace ludra::api
