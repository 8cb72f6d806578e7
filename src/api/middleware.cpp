// The outermost layer: every request takes the main store with it, then draws on its client's
// bucket when a rate limit is set.
#include <string>
#include <utility>

#include "api/rate_limiter.h"
#include "api/respond.h"
#include "api/server.h"
#include "api/tenancy.h"

namespace ludra::api {

std::string Server::RateTokenId(net::Request& r) {
  std::string token = bearerToken(r);
  if (token.empty()) return {};
  // A token only counts once the store it must be valid in is known, so that no header a client
  // makes up can buy it a fresh bucket. In multi-tenant mode that is the tenant's store if it is
  // open already; this layer runs before tenancy and never opens one itself.
  StoreRef s = settings_.main_store;
  std::string scope;
  if (pool_ && resolver_ && resolver_->multi()) {
    scope = resolver_->Resolve(r);
    if (!ValidTenantName(scope)) return {};
    s = pool_->Peek(scope);
    if (!s) return {};
    scope.push_back('/');
  }
  auto p = authenticate(r, s, token);
  if (!p) return {};
  return scope + p->id;
}

HandlerFn Server::rateLimitMiddleware(HandlerFn next) {
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    KeepStore(r, settings_.main_store);
    if (!limiter_ || RateLimitExempt(DecodedPath(r))) {
      next(r, w);
      return;
    }
    std::string forwarded;
    for (const std::string& v : r.headers().values("X-Forwarded-For")) {
      if (!forwarded.empty()) forwarded.push_back(',');
      forwarded.append(v);
    }
    if (!limiter_->Allow(RateKey(r.remote_ip(), forwarded, RateTokenId(r)))) {
      w.headers().set("Retry-After", std::string(kRetryAfter));
      writeError(w, kRateLimitStatus, kRateLimitMessage);
      return;
    }
    next(r, w);
  };
}

HandlerFn Server::LayersForTest(HandlerFn inner) {
  return rateLimitMiddleware(tenantMiddleware(authMiddleware(auditMiddleware(std::move(inner)))));
}

}  // namespace ludra::api
