#include "api/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
    const char* token_id;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.5", "", "", "ip:203.0.113.5"},
      // Headers from a client that is not our own proxy change nothing.
      {"203.0.113.5", "198.51.100.7", "", "ip:203.0.113.5"},
      {"2001:db8::5", "198.51.100.7", "", "ip:2001:db8::5"},
      {"128.0.0.1", "198.51.100.7", "", "ip:128.0.0.1"},
      {"::ffff:10.0.0.1", "198.51.100.7", "", "ip:::ffff:10.0.0.1"},
      // Through a proxy on this machine, the address the proxy appended, trimmed.
      {"127.0.0.1", "198.51.100.7", "", "ip:198.51.100.7"},
      {"127.8.9.10", " 198.51.100.7 ", "", "ip:198.51.100.7"},
      {"::1", "2001:db8::1", "", "ip:2001:db8::1"},
      {"[::1]", "2001:db8::1", "", "ip:2001:db8::1"},
      {"::ffff:127.0.0.1", "198.51.100.7", "", "ip:198.51.100.7"},
      // What the client wrote before the proxy's entry is not trusted.
      {"127.0.0.1", "1.2.3.4, 198.51.100.7", "", "ip:198.51.100.7"},
      {"127.0.0.1", "1.2.3.4,198.51.100.7,10.0.0.9", "", "ip:10.0.0.9"},
      // A proxy entry that is no address leaves the connection's.
      {"127.0.0.1", "", "", "ip:127.0.0.1"},
      {"127.0.0.1", "unknown", "", "ip:127.0.0.1"},
      {"127.0.0.1", "1.2.3.4,", "", "ip:127.0.0.1"},
      // An authenticated token has its own bucket wherever it comes from.
      {"203.0.113.5", "198.51.100.7", "t1", "tok:t1"},
      {"127.0.0.1", "198.51.100.7", "t1", "tok:t1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RateKey(c.remote, c.forwarded_for, c.token_id), c.want)
        << c.remote << " | " << c.forwarded_for << " | " << c.token_id;
  }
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
