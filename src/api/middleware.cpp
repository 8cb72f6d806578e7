// The outermost layers: every request takes the main store with it, then draws on its client's
// bucket when a rate limit is set; a browser's cross-origin request that would change something
// is refused before anything else sees it, and so is a relayed call that came back here.
#include <string>
#include <string_view>
#include <utility>

#include "api/context.h"
#include "api/model_pool.h"
#include "api/rate_limiter.h"
#include "api/respond.h"
#include "api/server.h"
#include "api/tenancy.h"
#include "base/url.h"

namespace ludra::api {

std::string ClientIPOf(const net::Request& r) {
  std::string forwarded;
  for (const std::string& v : r.headers().values("X-Forwarded-For")) {
    if (!forwarded.empty()) forwarded.push_back(',');
    forwarded.append(v);
  }
  return RateClientIP(r.remote_ip(), forwarded);
}

std::string Server::RatePrincipalKey(net::Request& r, std::string_view client_ip) {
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
  return PrincipalRateKey(*p, scope, client_ip);
}

HandlerFn Server::rateLimitMiddleware(HandlerFn next) {
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    KeepStore(r, settings_.main_store);
    if (!limiter_ || RateLimitExempt(DecodedPath(r))) {
      next(r, w);
      return;
    }
    const std::string ip = ClientIPOf(r);
    std::string who = RatePrincipalKey(r, ip);
    if (!limiter_->Allow(who.empty() ? AddressRateKey(ip) : who)) {
      w.headers().set("Retry-After", std::string(kRetryAfter));
      writeError(w, kRateLimitStatus, kRateLimitMessage);
      return;
    }
    next(r, w);
  };
}

bool CrossOriginRefused(const net::Request& r) {
  std::string_view method = r.method();
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
  // The sign-on provider posts its signed answer from its own site; the signature is the proof.
  if (DecodedPath(r) == "/saml/acs") return false;
  // Browsers name where a request comes from: the same origin, or a person's own action
  // (a typed address, a bookmark) pass; another site, or another port of this one, does not.
  // SameSite cookies cannot tell ports or sibling hosts apart, so this is the check that does.
  std::string site = r.headers().get("Sec-Fetch-Site");
  if (!site.empty()) return site != "same-origin" && site != "none";
  // Older browsers send only Origin; programs with bearer tokens send neither and pass.
  std::string origin = r.headers().get("Origin");
  if (origin.empty()) return false;
  auto parsed = url::parse(origin);
  return !parsed || parsed->host != r.headers().get("Host");
}

HandlerFn Server::crossOriginMiddleware(HandlerFn next) {
  return [next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    if (CrossOriginRefused(r)) return writeError(w, 403, "forbidden: cross-origin request");
    next(r, w);
  };
}

// A database file deleted or replaced under the coordinator takes no writes: a request that may
// write is answered 503 before it runs, rather than acknowledged into a file nobody will open
// again. Reads go on from the file still open, and so does a backup, which saves the open
// database where a restore can find it.
HandlerFn Server::writableMiddleware(HandlerFn next) {
  return [next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    std::string_view method = r.method();
    if (method != "GET" && method != "HEAD" && method != "OPTIONS" &&
        !(method == "POST" && r.path() == "/backup")) {
      if (StoreRef s = StoreRefFrom(r)) {
        if (Status st = s->Writable(); !st) return writeError(w, 503, st.error().message);
      }
    }
    next(r, w);
  };
}

HandlerFn Server::relayLoopMiddleware(HandlerFn next) {
  return [next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    if (CameBackToThis(r)) return RefuseReturnedCall(w);
    next(r, w);
  };
}

HandlerFn Server::LayersForTest(HandlerFn inner) {
  return rateLimitMiddleware(crossOriginMiddleware(relayLoopMiddleware(tenantMiddleware(
      writableMiddleware(SyncedAnswers(authMiddleware(auditMiddleware(std::move(inner)))))))));
}

}  // namespace ludra::api
