#include "api/server.h"

#include <utility>

#include "api/tenancy.h"

namespace ludra::api {

Server::Server(StoreRef main_store) { settings_.main_store = std::move(main_store); }

void Server::SetBackups(std::string dir, int keep) {
  settings_.backups_dir = std::move(dir);
  settings_.backup_keep = keep;
}

void Server::SetRateLimit(int64_t per_minute) {
  limiter_ = per_minute > 0 ? std::make_shared<RateLimiter>(per_minute) : nullptr;
}

void Server::SetTenancy(std::shared_ptr<StorePool> pool, std::shared_ptr<TenantResolver> resolver) {
  pool_ = std::move(pool);
  resolver_ = std::move(resolver);
}

}  // namespace ludra::api
