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

bool IsSignup(const net::Request& r) { return r.method() == "POST" && DecodedPath(r) == "/signup"; }

// Whether a request may bring a tenant that does not exist yet into being: without
// authentication any request may; with it, only a sign-up the coordinator allows, since every
// other request of a new tenant would be refused (no token is valid in a database not yet made).
bool MayCreateTenant(const net::Request& r, bool auth, bool allow_signup) {
  if (!auth) return true;
  return allow_signup && IsSignup(r);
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
  std::unique_lock lock(mu_);
  return GetLocked(lock, std::string(name), true, nullptr);
}

Result<StoreRef> StorePool::GetExisting(std::string_view name) {
  std::unique_lock lock(mu_);
  return GetLocked(lock, std::string(name), false, nullptr);
}

Result<StoreRef> StorePool::GetOnTrial(std::string_view name, bool& pending) {
  std::unique_lock lock(mu_);
  pending = false;
  return GetLocked(lock, std::string(name), true, &pending);
}

void StorePool::Settle(std::string_view name, bool keep) {
  std::unique_lock lock(mu_);
  auto trial = on_trial_.find(name);
  if (trial == on_trial_.end()) return;
  std::string key = *trial;
  on_trial_.erase(trial);
  if (!keep) {
    if (auto it = stores_.find(key); it != stores_.end()) {
      (void)it->second.store->Close();
      order_.erase(it->second.pos);
      stores_.erase(it);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_ + "/" + key, ec);
    if (ec) log::line("tenant: remove " + fmt::quote(key) + ": " + ec.message());
    if (tenants_ && !ExistsLocked(key)) --*tenants_;
  }
  settled_.notify_all();
}

Result<StoreRef> StorePool::GetLocked(std::unique_lock<std::mutex>& lock, const std::string& key,
                                      bool create, bool* pending) {
  // A tenant on trial is neither there nor gone until its trial ends.
  settled_.wait(lock, [&] { return !on_trial_.contains(key); });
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
  if (is_new && pending) {
    on_trial_.insert(key);
    *pending = true;
  }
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

// A sign-up may make its tenant, and a refused one must leave nothing behind: a body that cannot
// make an account is answered before the tenant is made, and a tenant made for a sign-up that
// then fails (a name the store refuses, a failed session) is removed again.
void Server::signupAtTenant(const std::string& name, net::Request& r, net::ResponseWriter& w,
                            const HandlerFn& next) {
  auto existing = pool_->GetExisting(name);
  if (!existing && existing.error().code == Errc::not_found) {
    if (auto st = CheckSignupBody(r); !st) return writeError(w, 400, st.error().message);
  }
  bool on_trial = false;
  auto s = existing ? std::move(existing) : pool_->GetOnTrial(name, on_trial);
  if (!s) {
    if (s.error().code == Errc::other) log::line("tenant: " + s.error().message);
    return writeError(w, 503, "tenant unavailable");
  }
  KeepStore(r, std::move(*s));
  // Settled on every way out, so no other request of the tenant waits for ever.
  struct Trial {
    StorePool* pool;
    const std::string& name;
    net::ResponseWriter& w;
    bool on;
    ~Trial() {
      if (on) pool->Settle(name, w.status() == 200);
    }
  } trial{pool_.get(), name, w, on_trial};
  next(r, w);
}

HandlerFn Server::tenantMiddleware(HandlerFn next) {
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    if (!pool_ || !resolver_ || !resolver_->multi()) {
      next(r, w);
      return;
    }
    std::string name = resolver_->Resolve(r);
    if (settings_.allow_signup && IsSignup(r)) {
      signupAtTenant(name, r, w, next);
      return;
    }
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
