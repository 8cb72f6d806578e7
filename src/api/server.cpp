/*
 * Fills the server's settings and limits before serving; the login guard and both rate limiters
 * each take the clock when made, so changing the clock rebuilds all three.
 */
#include "api/server.h"

#include <utility>

#include "api/login_guard.h"
#include "api/tenancy.h"

namespace ludra::api {

Server::Server(StoreRef main_store) {
  settings_.main_store = std::move(main_store);
  // clock_ is still its default, the real clock, when the constructor runs.
  settings_.login_guard = std::make_shared<LoginGuard>(*clock_);
}

void Server::SetBackups(std::string dir, int keep) {
  settings_.backups_dir = std::move(dir);
  settings_.backup_keep = keep;
}

void Server::SetRateLimit(int64_t per_minute) {
  rate_limit_ = per_minute;
  limiter_ = per_minute > 0 ? std::make_shared<RateLimiter>(per_minute, *clock_) : nullptr;
  tenant_creations_ = per_minute > 0 ? std::make_shared<RateLimiter>(kNewTenantsPerMinute / 60,
                                                                     kNewTenantsBurst, *clock_)
                                     : nullptr;
}

void Server::SetClockForTest(const Clock& clock) {
  clock_ = &clock;
  settings_.login_guard = std::make_shared<LoginGuard>(clock);
  // Rebuilds both limiters over the new clock from the kept rate; a rate of 0 or less leaves them
  // null.
  SetRateLimit(rate_limit_);
}

void Server::SetTenancy(std::shared_ptr<StorePool> pool, std::shared_ptr<TenantResolver> resolver) {
  pool_ = std::move(pool);
  resolver_ = std::move(resolver);
}

}  // namespace ludra::api
