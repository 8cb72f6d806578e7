#include "api/rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "net/request.h"

namespace ludra::api {

namespace {

constexpr auto kSweepInterval = std::chrono::minutes(10);
constexpr auto kIdleLimit = std::chrono::minutes(15);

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

std::string RateKey(std::string_view remote_ip, std::string_view forwarded_for,
                    std::string_view token_id) {
  if (!token_id.empty()) return "tok:" + std::string(token_id);
  std::string_view ip = StripBrackets(remote_ip);
  if (net::is_loopback(ip)) {
    size_t comma = forwarded_for.rfind(',');
    std::string_view last =
        comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    last = text::trim_space(last);
    if (IsIP(last)) return "ip:" + std::string(last);
  }
  return "ip:" + std::string(ip);
}

RateLimiter::RateLimiter(int64_t per_minute, const Clock& clock)
    : clock_(clock),
      rate_per_sec_(static_cast<double>(per_minute) / 60),
      burst_(std::max(static_cast<double>(per_minute) / 6, 20.0)) {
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

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.steady();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  Bucket& b = it->second;
  b.tokens = Refilled(b, now);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::Sweep() {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.steady();
  std::erase_if(buckets_, [&](const auto& kv) {
    const Bucket& b = kv.second;
    return now - b.last > kIdleLimit && Refilled(b, now) >= burst_;
  });
}

size_t RateLimiter::BucketCountForTest() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace ludra::api
