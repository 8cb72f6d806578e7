#include "api/tenancy.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "api/pages.h"
#include "api/respond.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"

namespace ludra::api {

namespace {

// The longest name a folder may have on the file systems a tenant root lives on.
constexpr size_t kMaxFileName = 255;

// Whether a request may bring a tenant that does not exist yet into being: without
// authentication any request may; with it, only a sign-up the coordinator allows, since every
// other request of a new tenant would be refused (no token is valid in a database not yet made).
bool MayCreateTenant(const net::Request& r, bool auth, bool allow_signup) {
  if (!auth) return true;
  return allow_signup && r.method() == "POST" && DecodedPath(r) == "/signup";
}

// The personal board's two addresses, which show the sign-in form to a visitor without a session.
bool BoardPage(const net::Request& r) {
  if (r.method() != "GET" && r.method() != "HEAD") return false;
  std::string path = DecodedPath(r);
  return path == "/my" || path == "/app";
}

}  // namespace

bool ValidTenantName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileName) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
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
  return GetLocked(std::string(name), true);
}

Result<StoreRef> StorePool::GetExisting(std::string_view name) {
  std::lock_guard lock(mu_);
  return GetLocked(std::string(name), false);
}

Result<StoreRef> StorePool::GetLocked(const std::string& key, bool create) {
  if (auto it = stores_.find(key); it != stores_.end()) {
    TouchLocked(key);
    return it->second.store;
  }
  // The name becomes a folder under the root: only a name that cannot climb out of it, or reach
  // anything for a request that is then refused, may.
  if (!ValidTenantName(key)) {
    return fail(Errc::bad_input, "invalid tenant name " + fmt::quote(key));
  }
  const bool is_new = !ExistsLocked(key);
  if (is_new) {
    if (!create) return fail(Errc::not_found, "no tenant " + fmt::quote(key));
    if (auto st = ReserveTenantLocked(); !st) return fail(st.error());
  }
  auto s = OpenLocked(key);
  if (!s) {
    // A new tenant whose folder could not be made takes no place in the bound.
    if (is_new && !ExistsLocked(key)) --*tenants_;
    // A tenant that cannot be opened is the coordinator's failure whatever the cause's code.
    return fail(Errc::other, s.error().message);
  }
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

bool StorePool::ExistsLocked(const std::string& name) const {
  struct stat st {};
  return ::stat((root_ + "/" + name).c_str(), &st) == 0;
}

Status StorePool::ReserveTenantLocked() {
  if (!tenants_) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    tenants_ = n;
  }
  if (*tenants_ >= max_tenants_) {
    if (!bound_logged_) log::line("tenant: no new tenants: the pool holds its most tenants");
    bound_logged_ = true;
    return fail(Errc::unavailable, "too many tenants (" + std::to_string(max_tenants_) + ")");
  }
  ++*tenants_;
  return {};
}

Result<StoreRef> StorePool::OpenLocked(const std::string& name) {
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

void StorePool::TouchLocked(const std::string& name) {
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
    auto s = MayCreateTenant(r, settings_.auth, settings_.allow_signup) ? pool_->Get(name)
                                                                        : pool_->GetExisting(name);
    if (!s && s.error().code == Errc::not_found &&
        !requiredRole(r.method(), DecodedPath(r)).empty()) {
      // What authentication would answer: a tenant without a database holds no token.
      writeError(w, 401,
                 bearerToken(r).empty() ? "unauthorized: bearer token required"
                                        : "unauthorized: invalid token");
      return;
    }
    if (!s && s.error().code == Errc::not_found && settings_.auth && BoardPage(r)) {
      // Nobody is signed in to a tenant without a database yet: its visitor gets the sign-in
      // form (and sign-up, which may make the tenant), which reads no store.
      SignInPage(settings_, w);
      return;
    }
    if (!s) {
      // Host names are the client's to choose: refused names, unknown tenants and the bound are
      // not worth a line per request (the bound logs once itself).
      if (s.error().code == Errc::other) log::line("tenant: " + s.error().message);
      writeError(w, 503, "tenant unavailable");
      return;
    }
    KeepStore(r, std::move(*s));
    next(r, w);
  };
}

}  // namespace ludra::api
