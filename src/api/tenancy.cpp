#include "api/tenancy.h"

#include <utility>

#include "api/respond.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"

namespace ludra::api {

namespace {

constexpr size_t kMaxLabel = 63;

bool LabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool ValidTenantName(std::string_view name) {
  if (name.empty() || name.size() > kMaxLabel) return false;
  for (char c : name) {
    if (!LabelChar(c)) return false;
  }
  return true;
}

std::shared_ptr<TenantResolver> TenantResolver::NewMultiResolver(std::string domain) {
  return std::make_shared<TenantResolver>(true, std::move(domain));
}

std::string TenantResolver::Resolve(const net::Request& r) const {
  if (!multi_) return std::string(kLocalTenant);
  std::string host = r.headers().get("Host");
  if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (!domain_.empty() && host.size() > domain_.size() && host.ends_with(domain_) &&
      host[host.size() - domain_.size() - 1] == '.') {
    host.resize(host.size() - domain_.size() - 1);
    return host;
  }
  return std::string(kLocalTenant);
}

std::shared_ptr<StorePool> StorePool::NewMultiPool(std::string root) {
  return std::make_shared<StorePool>(std::move(root));
}

Result<StoreRef> StorePool::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  std::string key(name);
  if (auto it = stores_.find(key); it != stores_.end()) {
    touchLocked(key);
    return it->second.store;
  }
  auto s = openLocked(key);
  if (!s) return s;
  order_.push_back(key);
  stores_[key] = Entry{*s, std::prev(order_.end())};
  evictLocked();
  return s;
}

StoreRef StorePool::Peek(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = stores_.find(std::string(name));
  return it == stores_.end() ? StoreRef() : it->second.store;
}

size_t StorePool::OpenCountForTest() const {
  std::lock_guard lock(mu_);
  return stores_.size();
}

Result<StoreRef> StorePool::openLocked(const std::string& name) {
  // The name becomes a folder under the root: only a plain label may, so no name can climb out of
  // the root or create anything for a request that is then refused.
  if (!ValidTenantName(name)) {
    return fail(Errc::bad_input, "invalid tenant name " + fmt::quote(name));
  }
  std::string dir = root_ + "/" + name;
  if (auto st = fs::make_dirs(dir, 0755); !st) {
    return fail(wrap("tenant " + fmt::quote(name) + " dir", st.error()));
  }
  auto opened = store::Store::Open(dir + "/ludra.db");
  if (!opened) return fail(wrap("open tenant " + fmt::quote(name), opened.error()));
  StoreRef s(std::move(*opened));
  auto close_with = [&](Error e) -> Result<StoreRef> {
    (void)s->Close();
    return fail(std::move(e));
  };
  if (auto st = s->SetBlobDir(dir + "/blobs"); !st) return close_with(st.error());
  auto key = store::LoadOrCreateKey(dir + "/secret.key");
  if (!key) return close_with(key.error());
  s->SetSecretKey(std::move(*key));
  if (setup_) {
    if (auto st = setup_(name, *s); !st) return close_with(st.error());
  }
  return s;
}

void StorePool::touchLocked(const std::string& name) {
  auto it = stores_.find(name);
  if (it == stores_.end()) return;
  order_.splice(order_.end(), order_, it->second.pos);
}

void StorePool::evictLocked() {
  while (order_.size() > max_open_) {
    std::string oldest = std::move(order_.front());
    order_.pop_front();
    auto it = stores_.find(oldest);
    if (it == stores_.end()) continue;
    // Requests still holding the store keep a valid object whose later calls fail; the database
    // connection itself is released now.
    (void)it->second.store->Close();
    stores_.erase(it);
  }
}

HandlerFn Server::tenantMiddleware(HandlerFn next) {
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    if (!pool_ || !resolver_ || !resolver_->multi()) {
      next(r, w);
      return;
    }
    std::string name = resolver_->Resolve(r);
    auto s = pool_->Get(name);
    if (!s) {
      // Host names are the client's to choose: refused names are not worth a log line.
      if (s.error().code != Errc::bad_input) log::line("tenant: " + s.error().message);
      writeError(w, 503, "tenant unavailable");
      return;
    }
    KeepStore(r, std::move(*s));
    next(r, w);
  };
}

}  // namespace ludra::api
