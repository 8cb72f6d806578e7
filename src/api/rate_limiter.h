// Per-client request limiting: a token bucket per client key, kept in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/cancel.h"

namespace ludra::api {

// What the layer answers a refused request.
inline constexpr int kRateLimitStatus = 429;
inline constexpr std::string_view kRateLimitMessage = "rate limit exceeded";
inline constexpr std::string_view kRetryAfter = "1";

// Whether a request with this decoded path is never counted: health probes must get through even
// when their client is over its limit.
bool RateLimitExempt(std::string_view path);

// The bucket a request draws on. A client must not get a fresh bucket by changing what it sends:
// - token_id (the id of the bearer token the request authenticated with, "" when none did) gives
//   "tok:" + token_id; a token that was only presented counts for nothing.
// - Otherwise "ip:" + the connection's address. Only when the connection comes from a proxy on
//   this machine (127.0.0.0/8, ::1) does forwarded_for (every "X-Forwarded-For" value of the
//   request, joined with ",") name the client instead: its last entry, the address the proxy itself
//   saw, when that is an IP address; earlier entries are whatever the client wrote.
std::string RateKey(std::string_view remote_ip, std::string_view forwarded_for,
                    std::string_view token_id);

// Token buckets keyed by client. Each key starts with a full bucket of `burst` tokens that refills
// at `rate_per_sec`; a request takes one token or is refused. Buckets live under a lock of their
// own; a thread drops idle, full buckets every 10 minutes for the limiter's whole life.
class RateLimiter {
 public:
  // per_minute must be above 0: the rate is per_minute / 60 a second, the capacity per_minute / 6
  // but at least 20.
  explicit RateLimiter(int64_t per_minute, const Clock& clock = real_clock());
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Draws one token for key; false when the bucket holds less than one. A refused request costs
  // nothing beyond the refill it triggers.
  bool Allow(std::string_view key);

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
  // Lets a string_view key find its bucket without a copy.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  double Refilled(const Bucket& b, SteadyTime now) const;

  // Set at construction.
  const Clock& clock_;
  const double rate_per_sec_;
  const double burst_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>> buckets_;

  std::jthread sweeper_;  // last: stopped and joined before the buckets go
};

}  // namespace ludra::api
