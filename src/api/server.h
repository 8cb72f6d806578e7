// The coordinator's HTTP API: one Server per process, filled by start-up before serving and only
// read afterwards. Requests pass five layers, outermost first: rate limiting, the refusal of
// cross-origin browser requests, tenancy, authentication and audit; then the router runs the
// route's handler (handler.h) with the server's settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "api/rate_limiter.h"
#include "api/router.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "net/server.h"

namespace ludra::api {

using HandlerFn = std::function<void(net::Request&, net::ResponseWriter&)>;
// A layer: takes the handler behind it and returns the handler in front of it.
using Middleware = std::function<HandlerFn(HandlerFn)>;

// Answers a request whose handler committed a write only once a sync has put it on disk (503
// when the sync fails); requests that finish together share one sync (synced_answers.cpp).
HandlerFn SyncedAnswers(HandlerFn next);

class StorePool;
class TenantResolver;

// Whether r is a browser's cross-origin request that would change something: a method other than
// GET, HEAD or OPTIONS whose "Sec-Fetch-Site" is neither "same-origin" nor "none", or, without
// that header, whose "Origin" names another host or port than "Host". The sign-on provider's
// post to "/saml/acs" is never refused (middleware.cpp).
bool CrossOriginRefused(const net::Request& r);

class Server {
 public:
  // NewServer: backups "backups" kept 24, everything else empty, false or none.
  explicit Server(StoreRef main_store);

  void SetBackups(std::string dir, int keep);
  void SetRunnerBinary(std::string path) { settings_.runner_bin = std::move(path); }
  void SetUpdateBinary(std::string path) { settings_.update_bin = std::move(path); }
  void SetWorkBinary(std::string path) { settings_.work_bin = std::move(path); }
  void SetAuth(bool on) { settings_.auth = on; }
  void SetAllowSignup(bool on) { settings_.allow_signup = on; }
  void SetHttpsOnly(bool on) { settings_.https_only = on; }
  // Also limits the new tenants one client address may make (kNewTenantsBurst at once, then
  // kNewTenantsPerMinute); 0 or less turns both off.
  void SetRateLimit(int64_t per_minute);
  // The clock the server's own limits read (failed logins, new tenants), for tests.
  void SetClockForTest(const Clock& clock);
  void SetTenancy(std::shared_ptr<StorePool> pool, std::shared_ptr<TenantResolver> resolver);
  void SetSharedHost(bool on) { settings_.shared_host = on; }

  // The route table wrapped by the layers. Start-up calls it once.
  HandlerFn Handler();
  // Tells the HTTP frame which routes stream their body, what it answers on its loops (the health
  // route) and how its own refusals count against their clients (the rate limit).
  void FrameOptions(net::ServerOptions& options) const;
  // The router alone (tests drive handlers through it).
  HandlerFn Routes();
  // The layers of Handler around any handler, for tests that need one the table lacks.
  HandlerFn LayersForTest(HandlerFn inner);

  StoreRef MainStore() const { return settings_.main_store; }
  // The tenant stores' pool in multi-tenant mode; null otherwise.
  std::shared_ptr<StorePool> Pool() const { return pool_; }
  bool AuthEnabled() const { return settings_.auth; }
  bool SharedHost() const { return settings_.shared_host; }
  const Settings& settings() const { return settings_; }

 private:
  // The layers (middleware.cpp, tenancy.cpp, auth.cpp, audit.cpp).
  HandlerFn rateLimitMiddleware(HandlerFn next);
  HandlerFn crossOriginMiddleware(HandlerFn next);
  // A call this coordinator relayed that came back to it (an endpoint that leads here) is
  // refused with 508 before anything else, authentication included, looks at it: the relayed
  // call carries no credential of the caller's.
  HandlerFn relayLoopMiddleware(HandlerFn next);
  HandlerFn tenantMiddleware(HandlerFn next);
  // Whether a request may make a new tenant: new tenants per client address are limited when a
  // rate limit is set. Its admit() is handed to the pool, which asks only for a tenant it would
  // make (tenancy.cpp).
  class NewTenantGate {
   public:
    NewTenantGate(RateLimiter* limiter, const net::Request& r);
    std::function<bool()> admit();
    bool refused() const { return wait_ > 0; }
    int64_t retry_after() const;  // whole seconds, at least 1

   private:
    RateLimiter* limiter_;
    const net::Request& r_;
    double wait_ = 0;
  };
  void tenantRefusal(const Error& e, const NewTenantGate& gate, net::ResponseWriter& w);
  HandlerFn writableMiddleware(HandlerFn next);
  // The tenancy layer's path for a sign-up, which may make its tenant (tenancy.cpp).
  void signupAtTenant(const std::string& name, net::Request& r, net::ResponseWriter& w,
                      const HandlerFn& next);
  HandlerFn authMiddleware(HandlerFn next);
  HandlerFn auditMiddleware(HandlerFn next);
  // The token's check against s, done at most once per request and store: the rate layer may
  // look a token up for its bucket before the authentication layer needs the same answer.
  static Result<records::Principal> authenticate(net::Request& r, const StoreRef& s,
                                                 const std::string& token);
  // Who the rate layer keys a request's bucket by (PrincipalRateKey), when its token is valid in
  // the store the request will run on; "" otherwise.
  std::string RatePrincipalKey(net::Request& r, std::string_view client_ip);

  Settings settings_;
  std::shared_ptr<StorePool> pool_;
  std::shared_ptr<TenantResolver> resolver_;
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<RateLimiter> tenant_creations_;  // new tenants per client address
  int64_t rate_limit_ = 0;
  const Clock* clock_ = &real_clock();
};

}  // namespace ludra::api
