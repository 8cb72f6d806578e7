// Multi-tenant mode: the tenant of a request is the part of its host in front of a base domain,
// and each tenant has a folder of its own under the tenant root holding its database ("ludra.db"),
// file store ("blobs") and key for secrets at rest ("secret.key").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/error.h"
#include "net/request.h"
#include "store/store.h"

namespace ludra::api {

// The tenant every host outside the base domain belongs to (a folder like any other).
inline constexpr std::string_view kLocalTenant = "local";

// Whether a tenant name may become a folder of the tenant root: dot-separated labels of
// lower-case letters, digits and hyphens, no longer than a file name. A refused name never
// reaches the disk.
bool ValidTenantName(std::string_view name);

// A host name (or base domain) as tenancy compares it: lower-cased, one trailing dot dropped.
std::string NormalTenantName(std::string_view host);

class TenantResolver {
 public:
  // NewMultiResolver: multi-tenant mode under the base domain.
  static std::shared_ptr<TenantResolver> NewMultiResolver(std::string domain);

  // The domain is kept in normal form (NormalTenantName).
  TenantResolver(bool multi, std::string_view domain);

  bool multi() const { return multi_; }
  const std::string& domain() const { return domain_; }

  // The host in normal form, its port cut off, without "." and the base domain; "local" for any
  // other host and in single mode. The name may be invalid: callers check it with
  // ValidTenantName.
  std::string Resolve(const net::Request& r) const;

 private:
  bool multi_;
  std::string domain_;
};

// The open tenant stores, at most max_open at once; the least recently used one is closed when
// another opens. A store travels with its requests as a shared handle, so an evicted store stays a
// valid object (its later operations fail) until the last request holding it ends.
class StorePool {
 public:
  static constexpr size_t kMaxOpen = 128;
  // Tenant folders a pool creates at most (those already under the root count): each costs a
  // database, a key and a file store, so host names alone must not be able to fill the disk.
  static constexpr size_t kMaxTenants = 10000;

  // Runs on every tenant store after it was opened and before any request sees it; a failure
  // refuses the tenant like a failed open. Start-up wires settings that live in the main store
  // (the frontier mode) into tenant stores through it.
  using Setup = std::function<Status(std::string_view name, store::Store& s)>;

  // NewMultiPool: tenants live in folders under root.
  static std::shared_ptr<StorePool> NewMultiPool(std::string root);

  explicit StorePool(std::string root, size_t max_open = kMaxOpen, size_t max_tenants = kMaxTenants)
      : root_(std::move(root)), max_open_(max_open), max_tenants_(max_tenants) {}
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // Called once before serving.
  void SetSetup(Setup setup) { setup_ = std::move(setup); }

  // The file that marks a tenant folder as not yet whole: written before anything else of a new
  // tenant, removed once the tenant is open (or, on trial, kept). A folder holding it after a
  // crash is what a crash left half-made.
  static constexpr std::string_view kIncompleteMark = ".incomplete";

  // Run once before serving: removes tenant folders a crash left half-made and unfinished backups
  // of every tenant, and gives a folder named before host names were lower-cased its lower-case
  // name when no other folder has it (nothing is deleted otherwise). Reports in log lines.
  void Recover();

  // Asked before a request makes a tenant that does not exist yet; false refuses the tenant
  // (Errc::unavailable) before anything touches the disk.
  using Admit = std::function<bool()>;

  // How long a request waits for a tenant another request is making (or holds on trial) before it
  // is refused with Errc::unavailable.
  static constexpr std::chrono::seconds kBusyWait{30};

  // The tenant's store, opened (folder, database, file store and key created as needed) when it
  // is not open. An invalid name is refused before anything touches the disk, and a new tenant
  // past the pool's bound, or refused by admit, with Errc::unavailable. The pool's lock is never
  // held while a store is made or opened: other tenants' requests go on meanwhile, and requests
  // for the tenant being made wait for it, so it is made once.
  [[nodiscard]] Result<StoreRef> Get(std::string_view name, const Admit& admit = nullptr);

  // Like Get, for a tenant that exists already (open, or with a folder under the root); a tenant
  // that does not is Errc::not_found and nothing is created.
  [[nodiscard]] Result<StoreRef> GetExisting(std::string_view name);

  // Like Get, but a tenant that did not exist is made on trial: pending is set, and every other
  // Get or GetExisting of that tenant waits until Settle decides whether it stays.
  [[nodiscard]] Result<StoreRef> GetOnTrial(std::string_view name, bool& pending,
                                            const Admit& admit = nullptr);
  // Ends the trial of a tenant GetOnTrial made: kept, it is served like any other; otherwise its
  // store is closed and forgotten and its folder removed, as if it had never been asked for.
  void Settle(std::string_view name, bool keep);

  // The tenant's store when it is open now; never opens one and leaves the order alone.
  StoreRef Peek(std::string_view name) const;

  // Calls visit with every tenant store open now, least recently used first; never opens one and
  // leaves the order alone. visit runs without the pool's lock, so other tenants' requests go on
  // meanwhile; a store closed before its turn (evicted, or a trial that failed) and one still on
  // trial are passed over.
  using Visit = std::function<void(std::string_view name, store::Store& s)>;
  void ForEachOpen(const Visit& visit) const;

  const std::string& root() const { return root_; }
  size_t OpenCountForTest() const;

 private:
  struct Made {
    StoreRef store;
    bool is_new = false;
  };
  Result<StoreRef> Acquire(const std::string& name, bool create, bool* pending, const Admit& admit);
  // The tenant's store made or opened, without the lock; the caller holds the name in making_.
  // A new tenant made on trial stays marked as incomplete.
  Result<Made> Make(const std::string& name, bool create, bool trial, const Admit& admit);
  Result<StoreRef> Open(const std::string& name, bool is_new);
  bool WaitNotBusyLocked(std::unique_lock<std::mutex>& lock, const std::string& name);
  // Whether store is still the tenant's open store, and the tenant not on trial.
  bool OpenNow(const std::string& name, const StoreRef& store) const;
  bool Exists(const std::string& name) const;
  bool Incomplete(const std::string& name) const;
  Status MarkIncomplete(const std::string& name);
  void MarkComplete(const std::string& name);
  void RemoveTenantFiles(const std::string& name);
  void ForgetRemovedLocked(const std::string& name);
  void RenameFoldedFolders(const std::vector<std::string>& names);
  Status ReserveTenantLocked();
  void TouchLocked(const std::string& name);
  // Forgets the least recently used stores past the bound; the caller closes them once the lock
  // is released.
  std::vector<std::pair<std::string, StoreRef>> evictLocked();

  // Set at construction, or once before serving.
  const std::string root_;
  const size_t max_open_;
  const size_t max_tenants_;
  Setup setup_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  struct Entry {
    StoreRef store;
    std::list<std::string>::iterator pos;  // in order_
  };
  std::unordered_map<std::string, Entry> stores_;
  std::list<std::string> order_;                 // least recently used first
  std::set<std::string, std::less<>> making_;    // being made or opened by a request now
  std::set<std::string, std::less<>> on_trial_;  // made by GetOnTrial, not yet settled
  std::set<std::string, std::less<>> swept_;     // tenants whose blob folder this process swept
  std::condition_variable settled_;              // a name left making_ or on_trial_
  // Tenant folders under the root, counted once at the first new tenant.
  std::optional<size_t> tenants_;
  bool bound_logged_ = false;
};

}  // namespace ludra::api
