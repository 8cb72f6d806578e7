#include "api/tenancy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <utility>

#include "api/pages.h"
#include "api/rate_limiter.h"
#include "api/respond.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/run_slots.h"
#include "base/text.h"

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
  if (name.empty() || name.size() > kMaxFileName) return false;
  // Dot-separated labels of lower-case letters, digits and hyphens, as a host name's own.
  bool label_empty = true;
  for (char c : name) {
    if (c == '.') {
      if (label_empty) return false;
      label_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      label_empty = false;
    } else {
      return false;
    }
  }
  return !label_empty;
}

std::string NormalTenantName(std::string_view host) {
  std::string name = text::ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();
  return name;
}

TenantResolver::TenantResolver(bool multi, std::string_view domain)
    : multi_(multi), domain_(NormalTenantName(domain)) {}

std::shared_ptr<TenantResolver> TenantResolver::NewMultiResolver(std::string domain) {
  return std::make_shared<TenantResolver>(true, domain);
}

std::string TenantResolver::Resolve(const net::Request& r) const {
  if (!multi_) return std::string(kLocalTenant);
  std::string host = r.headers().get("Host");
  if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  // Host names ignore case, and "name." (with the root's dot) is the same host as "name".
  host = NormalTenantName(host);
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

Result<StoreRef> StorePool::Get(std::string_view name, const Admit& admit) {
  return Acquire(std::string(name), true, nullptr, admit);
}

Result<StoreRef> StorePool::GetExisting(std::string_view name) {
  return Acquire(std::string(name), false, nullptr, nullptr);
}

Result<StoreRef> StorePool::GetOnTrial(std::string_view name, bool& pending, const Admit& admit) {
  pending = false;
  return Acquire(std::string(name), true, &pending, admit);
}

void StorePool::Settle(std::string_view name, bool keep) {
  std::unique_lock lock(mu_);
  auto trial = on_trial_.find(name);
  if (trial == on_trial_.end()) return;
  const std::string key = *trial;
  // The disk work runs without the lock; the name stays on trial until it is done, so no other
  // request of this tenant sees it half-removed.
  StoreRef store;
  if (!keep) {
    if (auto it = stores_.find(key); it != stores_.end()) {
      store = std::move(it->second.store);
      order_.erase(it->second.pos);
      stores_.erase(it);
    }
  }
  lock.unlock();
  if (keep) {
    // Its first account has committed: from now on a crash keeps the tenant.
    MarkComplete(key);
  } else {
    if (store) (void)store->Close();
    RemoveTenantFiles(key);
  }
  lock.lock();
  if (!keep) ForgetRemovedLocked(key);
  on_trial_.erase(key);
  settled_.notify_all();
}

bool StorePool::WaitNotBusyLocked(std::unique_lock<std::mutex>& lock, const std::string& name) {
  auto free = [&] { return !making_.contains(name) && !on_trial_.contains(name); };
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  while (!free()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    lock.unlock();
    {
      // The run slot serves others while this waits, and is taken back only after the pool's
      // lock is let go (objects end in reverse order): no thread waits for a slot holding it.
      BlockingWait blocking;
      std::unique_lock wait(mu_);
      settled_.wait_until(wait, deadline, free);
    }
    lock.lock();
  }
  return true;
}

Result<StoreRef> StorePool::Acquire(const std::string& key, bool create, bool* pending,
                                    const Admit& admit) {
  std::unique_lock lock(mu_);
  // A tenant being made, or on trial, is neither there nor gone until that ends.
  if (!WaitNotBusyLocked(lock, key)) {
    return fail(Errc::unavailable, "tenant " + fmt::quote(key) + " is being made");
  }
  if (auto it = stores_.find(key); it != stores_.end()) {
    TouchLocked(key);
    return it->second.store;
  }
  // The name becomes a folder under the root: only a name that cannot climb out of it, or reach
  // anything for a request that is then refused, may.
  if (!ValidTenantName(key)) {
    return fail(Errc::bad_input, "invalid tenant name " + fmt::quote(key));
  }
  making_.insert(key);
  lock.unlock();
  auto made = Make(key, create, pending != nullptr, admit);
  lock.lock();
  making_.erase(key);
  std::vector<std::pair<std::string, StoreRef>> evicted;
  if (made) {
    order_.push_back(key);
    stores_[key] = Entry{made->store, std::prev(order_.end())};
    if (made->is_new && pending != nullptr) {
      on_trial_.insert(key);
      *pending = true;
    }
    evicted = evictLocked();
  }
  // Closing waits for the statements running on a store: never under the lock. Until it is
  // closed, a request for an evicted tenant waits rather than open its database a second time.
  for (const auto& e : evicted) making_.insert(e.first);
  settled_.notify_all();
  lock.unlock();
  if (!evicted.empty()) {
    for (const auto& e : evicted) (void)e.second->Close();
    lock.lock();
    for (const auto& e : evicted) making_.erase(e.first);
    settled_.notify_all();
    lock.unlock();
  }
  if (!made) return fail(std::move(made.error()));
  return std::move(made->store);
}

Result<StorePool::Made> StorePool::Make(const std::string& key, bool create, bool trial,
                                        const Admit& admit) {
  // A tenant still marked as being made, and not on trial now, is what a failed or cut attempt
  // left: it never was a tenant.
  if (Incomplete(key)) {
    RemoveTenantFiles(key);
    std::lock_guard lock(mu_);
    ForgetRemovedLocked(key);
  }
  const bool is_new = !Exists(key);
  if (is_new) {
    if (!create) return fail(Errc::not_found, "no tenant " + fmt::quote(key));
    if (admit && !admit()) return fail(Errc::unavailable, "new tenant refused");
    std::lock_guard lock(mu_);
    if (auto st = ReserveTenantLocked(); !st) return fail(st.error());
  }
  auto s = Open(key, is_new);
  if (!s) {
    // A new tenant that could not be made leaves nothing and takes no place in the bound.
    if (is_new) {
      RemoveTenantFiles(key);
      std::lock_guard lock(mu_);
      ForgetRemovedLocked(key);
    }
    // A tenant that cannot be opened is the coordinator's failure whatever the cause's code.
    return fail(Errc::other, s.error().message);
  }
  // A tenant on trial stays marked until its trial ends (Settle).
  if (is_new && !trial) MarkComplete(key);
  return Made{std::move(*s), is_new};
}

StoreRef StorePool::Peek(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = stores_.find(std::string(name));
  return it == stores_.end() ? StoreRef() : it->second.store;
}

void StorePool::ForEachOpen(const Visit& visit) const {
  std::vector<std::pair<std::string, StoreRef>> open;
  {
    std::lock_guard lock(mu_);
    open.reserve(order_.size());
    for (const std::string& name : order_) {
      if (auto it = stores_.find(name); it != stores_.end())
        open.emplace_back(name, it->second.store);
    }
  }
  for (auto& [name, store] : open) {
    if (OpenNow(name, store)) visit(name, *store);
    store.reset();  // an evicted store's object goes after its turn, not at the end of the walk
  }
}

bool StorePool::OpenNow(const std::string& name, const StoreRef& store) const {
  std::lock_guard lock(mu_);
  auto it = stores_.find(name);
  return it != stores_.end() && it->second.store == store && !on_trial_.contains(name);
}

size_t StorePool::OpenCountForTest() const {
  std::lock_guard lock(mu_);
  return stores_.size();
}

bool StorePool::Exists(const std::string& name) const {
  struct stat st {};
  return ::stat((root_ + "/" + name).c_str(), &st) == 0;
}

bool StorePool::Incomplete(const std::string& name) const {
  struct stat st {};
  return ::lstat((root_ + "/" + name + "/" + std::string(kIncompleteMark)).c_str(), &st) == 0;
}

Status StorePool::MarkIncomplete(const std::string& name) {
  const std::string dir = root_ + "/" + name;
  const std::string mark = dir + "/" + std::string(kIncompleteMark);
  if (auto st = fs::write_file(mark, "", 0600); !st) return st;
  // The mark's name reaches the disk before the database does.
  return fs::sync_path(dir);
}

void StorePool::MarkComplete(const std::string& name) {
  const std::string dir = root_ + "/" + name;
  const std::string mark = dir + "/" + std::string(kIncompleteMark);
  Status st = ::unlink(mark.c_str()) == 0 ? fs::sync_path(dir)
                                          : fail(fs::os_failure("remove", mark, errno));
  if (!st) log::line("tenant: " + fmt::quote(name) + ": " + st.error().message);
}

// The mark goes last, so a removal a crash cuts short is still marked and is finished later.
void StorePool::RemoveTenantFiles(const std::string& name) {
  const std::string dir = root_ + "/" + name;
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string() != kIncompleteMark) entries.push_back(it->path());
  }
  for (const auto& e : entries) {
    if (!ec) std::filesystem::remove_all(e, ec);
  }
  if (!ec) std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::line("tenant: remove " + fmt::quote(name) + ": " + ec.message());
  }
}

void StorePool::ForgetRemovedLocked(const std::string& name) {
  if (tenants_ && !Exists(name)) --*tenants_;
}

void StorePool::Recover() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == std::filesystem::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::line("tenant: list " + root_ + ": " + ec.message());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    const std::string dir = root_ + "/" + name;
    if (Incomplete(name)) {
      RemoveTenantFiles(name);
      ForgetRemovedLocked(name);
      log::line("tenant: removed " + fmt::quote(name) + ", which a crash left half-made");
      continue;
    }
    // A folder a crash left before its mark was written holds nothing.
    if (::rmdir(dir.c_str()) == 0) continue;
    kept.push_back(name);
    auto removed = store::RemoveUnfinishedBackups(dir + "/backups");
    if (!removed) {
      log::line("tenant: " + fmt::quote(name) + ": backups: " + removed.error().message);
    } else if (*removed > 0) {
      log::line("tenant: " + fmt::quote(name) + ": removed " + std::to_string(*removed) +
                " file(s) of unfinished backups");
    }
  }
  RenameFoldedFolders(kept);
}

// Folders named before host names were compared in lower case (or with their root's dot) are
// reached by no host now. One whose normal name no other folder has is renamed to it, so its
// people reach it again; the others stay as they are, with their data, for an operator to decide.
void StorePool::RenameFoldedFolders(const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>> by_normal;
  std::set<std::string> present(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!ValidTenantName(name)) by_normal[NormalTenantName(name)].push_back(name);
  }
  for (const auto& [normal, folders] : by_normal) {
    if (folders.size() == 1 && ValidTenantName(normal) && !present.contains(normal) &&
        ::rename((root_ + "/" + folders[0]).c_str(), (root_ + "/" + normal).c_str()) == 0) {
      (void)fs::sync_path(root_);
      log::line("tenant: folder " + fmt::quote(folders[0]) + " renamed " + fmt::quote(normal) +
                " (host names ignore case)");
      continue;
    }
    for (const std::string& f : folders) {
      log::line("tenant: folder " + fmt::quote(f) +
                " is not a tenant name and no host reaches it; left as it is");
    }
  }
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

Result<StoreRef> StorePool::Open(const std::string& name, bool is_new) {
  std::string dir = root_ + "/" + name;
  if (auto st = fs::make_dirs(dir, 0755); !st) {
    return fail(wrap("tenant " + fmt::quote(name) + " dir", st.error()));
  }
  if (is_new) {
    if (auto st = MarkIncomplete(name); !st) {
      return fail(wrap("tenant " + fmt::quote(name) + " dir", st.error()));
    }
  }
  // Its own lock too: another coordinator on this tenant's database, however it names the file,
  // is refused.
  auto opened = store::Store::Open(dir + "/ludra.db", /*hold_lock=*/true);
  if (!opened) return fail(wrap("open tenant " + fmt::quote(name), opened.error()));
  StoreRef s(std::move(*opened));
  auto close_with = [&](Error e) -> Result<StoreRef> {
    (void)s->Close();
    return fail(std::move(e));
  };
  // Its blob folder is swept the first time this process opens the tenant, not again when it
  // comes back after an eviction.
  bool sweep = false;
  {
    std::lock_guard lock(mu_);
    sweep = swept_.insert(name).second;
  }
  if (auto st = s->SetBlobDir(dir + "/blobs", sweep); !st) return close_with(st.error());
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

std::vector<std::pair<std::string, StoreRef>> StorePool::evictLocked() {
  std::vector<std::pair<std::string, StoreRef>> evicted;
  while (order_.size() > max_open_) {
    std::string oldest = std::move(order_.front());
    order_.pop_front();
    auto it = stores_.find(oldest);
    if (it == stores_.end()) continue;
    // Requests still holding the store keep a valid object whose later calls fail; the database
    // connection itself is released as soon as the caller has let go of the lock.
    evicted.emplace_back(oldest, std::move(it->second.store));
    stores_.erase(it);
  }
  return evicted;
}

// How a request that found no tenant store is answered when nothing more particular fits.
void Server::tenantRefusal(const Error& e, const NewTenantGate& gate, net::ResponseWriter& w) {
  if (gate.refused()) {
    w.headers().set("Retry-After", std::to_string(gate.retry_after()));
    return writeError(w, kRateLimitStatus, kRateLimitMessage);
  }
  // Host names are the client's to choose: refused names, unknown tenants and the bound are not
  // worth a line per request (the bound logs once itself).
  if (e.code == Errc::other) log::line("tenant: " + e.message);
  // A tenant being made by another request, or the bound, may well pass a little later.
  if (e.code == Errc::unavailable) w.headers().set("Retry-After", std::string(kRetryAfter));
  writeError(w, 503, "tenant unavailable");
}

Server::NewTenantGate::NewTenantGate(RateLimiter* limiter, const net::Request& r)
    : limiter_(limiter), r_(r) {}

StorePool::Admit Server::NewTenantGate::admit() {
  if (limiter_ == nullptr) return nullptr;
  return [this] { return limiter_->Allow(AddressRateKey(ClientIPOf(r_)), &wait_); };
}

int64_t Server::NewTenantGate::retry_after() const {
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait_)));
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
  NewTenantGate gate(tenant_creations_.get(), r);
  auto s = existing ? std::move(existing) : pool_->GetOnTrial(name, on_trial, gate.admit());
  if (!s) return tenantRefusal(s.error(), gate, w);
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
    NewTenantGate gate(tenant_creations_.get(), r);
    auto s = MayCreateTenant(r, settings_.auth, settings_.allow_signup)
                 ? pool_->Get(name, gate.admit())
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
    if (!s) return tenantRefusal(s.error(), gate, w);
    KeepStore(r, std::move(*s));
    next(r, w);
  };
}

}  // namespace ludra::api
