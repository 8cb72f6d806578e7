// Per-client request limiting: a token bucket per client key, kept in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancel.h"
#include "base/lru_table.h"
#include "records/auth.h"

namespace ludra::net {
class Request;
}

namespace ludra::api {

// What the layer answers a refused request.
inline constexpr int kRateLimitStatus = 429;
inline constexpr std::string_view kRateLimitMessage = "rate limit exceeded";
inline constexpr std::string_view kRetryAfter = "1";

// Whether a request with this decoded path is never counted: health probes must get through even
// when their client is over its limit.
bool RateLimitExempt(std::string_view path);

// The client's address as the limiter sees it: the connection's address, brackets removed. Only
// when the connection comes from a proxy on this machine (127.0.0.0/8, ::1) does forwarded_for
// (every "X-Forwarded-For" value of the request, joined with ",") name the client instead: its last
// entry, the address the proxy itself saw, when that is an IP address; earlier entries are
// whatever the client wrote.
std::string RateClientIP(std::string_view remote_ip, std::string_view forwarded_for);

// RateClientIP of a request, from its connection and its "X-Forwarded-For" values (middleware.cpp).
std::string ClientIPOf(const net::Request& r);

// New tenants one client address may make while a rate limit is set: a few at once, then one every
// 20 s, so host names are no cheap way to fill the tenant pool or keep its makers busy.
inline constexpr double kNewTenantsBurst = 3;
inline constexpr double kNewTenantsPerMinute = 3;

// The part of a bucket's key that names who a request runs as, from the token it authenticated
// with (scope tells tenants apart, "" in single mode); "" when it authenticated with none. A
// person's sessions share one bucket, "acct:" + their account, however often they log in; a
// runner-role token's bucket is per machine, "tok:" + its id + "@" + client_ip, so a fleet joined
// with one token gets a bucket per runner; any other token has its own, "tok:" + its id.
std::string PrincipalRateKey(const records::Principal& p, std::string_view scope,
                             std::string_view client_ip);

// The bucket of a client address (the one RateClientIP gives): "ip:" + net::address_key of it,
// so an IPv6 client is its /64.
std::string AddressRateKey(std::string_view client_ip);

// The bucket a request draws on. A client must not get a fresh bucket by changing what it sends:
// principal_key (PrincipalRateKey, "" when the request authenticated with no token) is the key
// as it is; a token that was only presented counts for nothing. Otherwise "ip:" + RateClientIP.
std::string RateKey(std::string_view remote_ip, std::string_view forwarded_for,
                    std::string_view principal_key);

// Token buckets keyed by client. Each key starts with a full bucket of `burst` tokens that refills
// at `rate_per_sec`; a request takes one token or is refused. Buckets live under a lock of their
// own; a thread drops idle, full buckets every 10 minutes for the limiter's whole life. The table
// holds at most max_buckets: a new key past that drops the least recently used full bucket (a
// full bucket is what a new one would be, so nothing is lost), or, when none of the oldest is full,
// the least recently used bucket, so a crowd of addresses cannot grow it without limit.
class RateLimiter {
 public:
  // About 100 bytes a bucket: the table stays near 10 MB however many clients come.
  static constexpr size_t kMaxBuckets = 100000;

  // per_minute must be above 0: the rate is per_minute / 60 a second, the capacity per_minute / 6
  // but at least 20.
  explicit RateLimiter(int64_t per_minute, const Clock& clock = real_clock(),
                       size_t max_buckets = kMaxBuckets);
  // A limiter of its own rate and capacity (both above 0), for rarer things than requests.
  RateLimiter(double rate_per_sec, double burst, const Clock& clock = real_clock(),
              size_t max_buckets = kMaxBuckets);
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Draws one token for key; false when the bucket holds less than one. A refused request costs
  // nothing beyond the refill it triggers. When refused and wait_seconds is given, it is set to the
  // time until the bucket holds a token again.
  bool Allow(std::string_view key, double* wait_seconds = nullptr);

  // Drops every bucket idle for more than 15 minutes whose tokens have refilled to the capacity;
  // such a key starts afresh with a full bucket, as it would anyway. Runs every 10 minutes.
  void Sweep();

  double rate_per_sec() const { return rate_per_sec_; }
  double burst() const { return burst_; }
  size_t BucketCountForTest() const;

 private:
  struct Bucket {
    double tokens = 0;
    SteadyTime last;
  };

  double Refilled(const Bucket& b, SteadyTime now) const;
  void DropOneLocked(SteadyTime now);

  // Set at construction.
  const Clock& clock_;
  const double rate_per_sec_;
  const double burst_;
  const size_t max_buckets_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  LruTable<Bucket> buckets_;

  std::jthread sweeper_;  // last: stopped and joined before the buckets go
};

}  // namespace ludra::api
