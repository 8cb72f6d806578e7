/*
 * Limits requests per key with token buckets, the key being a party or an address. Each bucket
 * holds up to burst_ tokens and refills at rate_per_sec_; the refill is worked out from the time
 * of last use whenever the bucket is touched. The table keeps at most max_buckets_ buckets, least
 * recently used first, and a background thread drops idle buckets every kSweepInterval. A bucket
 * is dropped only when it has refilled to full, because a new bucket starts full and so dropping
 * it loses nothing. All access goes through mu_.
 */
#include "api/rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "api/party.h"
#include "base/text.h"
#include "net/request.h"

namespace ludra::api {

namespace {

constexpr auto kSweepInterval = std::chrono::minutes(10);
constexpr auto kIdleLimit = std::chrono::minutes(15);
// How many of the least recently used buckets a full table looks through for a full one.
constexpr int kDropScan = 64;

std::string_view StripBrackets(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') return ip.substr(1, ip.size() - 2);
  return ip;
}

bool IsIP(std::string_view s) {
  std::string text(s);  // inet_pton wants a terminated string
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool RateLimitExempt(std::string_view path) { return path == "/healthz"; }

std::string RateClientIP(std::string_view remote_ip, std::string_view forwarded_for) {
  std::string_view ip = StripBrackets(remote_ip);
  if (net::is_loopback(ip)) {
    size_t comma = forwarded_for.rfind(',');
    std::string_view last =
        comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    last = text::trim_space(last);
    if (IsIP(last)) return std::string(last);
  }
  return std::string(ip);
}

std::string PrincipalRateKey(const records::Principal& p, std::string_view scope,
                             std::string_view client_ip) {
  return ShareParty(p, scope, client_ip).key;
}

std::string RateKey(std::string_view remote_ip, std::string_view forwarded_for,
                    std::string_view principal_key) {
  if (!principal_key.empty()) return std::string(principal_key);
  return AddressRateKey(RateClientIP(remote_ip, forwarded_for));
}

std::string AddressRateKey(std::string_view client_ip) {
  return "ip:" + net::address_key(client_ip);
}

// 60 per minute gives 1 token a second and a burst of max(10, 20) = 20; 600 per minute gives 10 a
// second and a burst of 100.
RateLimiter::RateLimiter(int64_t per_minute, const Clock& clock, size_t max_buckets)
    : RateLimiter(static_cast<double>(per_minute) / 60,
                  std::max(static_cast<double>(per_minute) / 6, 20.0), clock, max_buckets) {}

RateLimiter::RateLimiter(double rate_per_sec, double burst, const Clock& clock, size_t max_buckets)
    : clock_(clock),
      rate_per_sec_(rate_per_sec),
      burst_(burst),
      max_buckets_(std::max<size_t>(max_buckets, 1)) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    run_every(stop, kSweepInterval, [this] {
      Sweep();
      return ok();
    });
  });
}

RateLimiter::~RateLimiter() = default;

double RateLimiter::Refilled(const Bucket& b, SteadyTime now) const {
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  return std::min(burst_, b.tokens + elapsed * rate_per_sec_);
}

bool RateLimiter::Allow(std::string_view key, double* wait_seconds) {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.steady();
  Bucket* b = buckets_.Use(key);
  if (b == nullptr) {
    if (buckets_.size() >= max_buckets_) DropOneLocked(now);
    // A new key starts with a full burst.
    b = &buckets_.Add(std::string(key), Bucket{burst_, now});
  }
  b->tokens = Refilled(*b, now);
  b->last = now;
  if (b->tokens < 1) {
    // With 0.4 tokens at 1 a second, the caller is told to wait 0.6 s.
    if (wait_seconds != nullptr) *wait_seconds = (1 - b->tokens) / rate_per_sec_;
    return false;
  }
  b->tokens -= 1;
  return true;
}

void RateLimiter::DropOneLocked(SteadyTime now) {
  auto victim = buckets_.begin();
  int scanned = 0;
  // Looks at the 64 least recently used buckets for a full one; when none is full, the least
  // recently used bucket is dropped, even if it is still refilling.
  for (auto it = buckets_.begin(); it != buckets_.end() && scanned < kDropScan; ++it, ++scanned) {
    if (Refilled(it->value, now) >= burst_) {
      victim = it;
      break;
    }
  }
  if (victim != buckets_.end()) buckets_.Erase(victim);
}

void RateLimiter::Sweep() {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.steady();
  // Least recently used first: the idle ones are all at the front.
  for (auto it = buckets_.begin(); it != buckets_.end() && now - it->value.last > kIdleLimit;) {
    // Only an idle bucket that has refilled is erased; one that is still short would start full
    // again if it were dropped.
    if (Refilled(it->value, now) >= burst_) {
      it = buckets_.Erase(it);
    } else {
      ++it;  // still refilling under a slow limit
    }
  }
}

size_t RateLimiter::BucketCountForTest() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace ludra::api
