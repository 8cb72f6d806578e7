/*
 * Keeps the documents fetched from providers in one process-wide map by address, and bounds how
 * many requests wait on one provider. KeptDocument serves a fresh copy at once, or the last copy
 * while a fetch is in flight. Otherwise it takes a ProviderTurn, then either waits on the entry's
 * condition variable for the running fetch or runs fetch itself with the map's lock released.
 * Entries are held by shared_ptr, so a caller keeps its entry even after EntryFor erases it from
 * the map.
 */
#include "api/provider_calls.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace ludra::api {

namespace {

// Addresses are configured by administrators, one or a few per tenant; past this many kept
// documents the idle ones are forgotten.
constexpr size_t kMaxKept = 1024;

struct Entry {
  std::optional<std::string> body;  // the last copy fetched, fresh or not
  std::chrono::steady_clock::time_point until;
  bool fetching = false;
  // A waiter notes this count and waits until it changes, so it wakes for the fetch that ends and
  // not on a spurious wakeup.
  uint64_t fetches = 0;          // ended fetches, so that waiters see theirs end
  std::optional<Error> failure;  // of the last ended fetch
  std::condition_variable_any ended;
};

struct Kept {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
};

Kept& AllKept() {
  static Kept kept;
  return kept;
}

// Under Kept::mu: the entry of address, made when missing.
std::shared_ptr<Entry> EntryFor(Kept& kept, const std::string& address) {
  auto it = kept.entries.find(address);
  if (it != kept.entries.end()) return it->second;
  if (kept.entries.size() >= kMaxKept) {
    // Entries with a fetch in flight stay, since their fetcher and waiters still use them; the map
    // can go past kMaxKept when every entry is fetching.
    std::erase_if(kept.entries, [](const auto& e) { return !e.second->fetching; });
  }
  auto entry = std::make_shared<Entry>();
  kept.entries.emplace(address, entry);
  return entry;
}

}  // namespace

std::optional<ProviderTurn> ProviderTurn::Take(std::string_view address,
                                               const net::ShareHolder& holder) {
  // Places are shared per origin; an address with no origin counts as a provider of its own.
  std::string provider = url::origin(address);
  if (provider.empty()) provider = address;
  net::Place::Claim claim =
      net::PlaceFor(net::PlaceKind::provider, provider, kProviderWaiters)->take(holder);
  if (claim.held == nullptr) return std::nullopt;
  return ProviderTurn(std::move(claim.held));
}

Error ProviderBusy(std::string_view what) {
  return Error{Errc::unavailable,
               std::string(what) + " is busy with other requests; try again shortly"};
}

std::chrono::seconds KeepFor(const net::Headers& headers) {
  std::string cache = text::ascii_lower(headers.get("Cache-Control"));
  if (cache.find("no-store") != std::string::npos || cache.find("no-cache") != std::string::npos) {
    return kKeepAtLeast;
  }
  size_t at = cache.find("max-age=");
  if (at == std::string::npos) return kKeepAtMost;
  int64_t seconds = 0;
  // Each step is capped at kKeepAtMost, so a long run of digits cannot overflow; "max-age=3600"
  // gives 300 and "max-age=5" is raised to 10.
  for (size_t i = at + 8; i < cache.size() && cache[i] >= '0' && cache[i] <= '9'; ++i) {
    seconds = std::min<int64_t>(seconds * 10 + (cache[i] - '0'), kKeepAtMost.count());
  }
  return std::clamp(std::chrono::seconds(seconds), kKeepAtLeast, kKeepAtMost);
}

Result<std::string> KeptDocument(std::string_view address_view, std::stop_token stop,
                                 const net::ShareHolder& holder,
                                 const std::function<Result<FetchedDocument>()>& fetch) {
  const std::string address(address_view);
  Kept& kept = AllKept();
  std::unique_lock lock(kept.mu);
  std::shared_ptr<Entry> e = EntryFor(kept, address);
  if (e->body && std::chrono::steady_clock::now() < e->until) return *e->body;
  if (e->fetching && e->body) return *e->body;  // refreshed meanwhile; the last copy serves

  std::optional<ProviderTurn> turn = ProviderTurn::Take(address, holder);
  if (!turn) return fail(ProviderBusy(kIdentityProvider));
  if (e->fetching) {
    uint64_t seen = e->fetches;
    // The wait returns false when stop is requested before the fetch ends.
    if (!e->ended.wait(lock, stop, [&] { return e->fetches != seen; })) {
      return fail(Errc::upstream, "canceled");
    }
    if (e->failure) return fail(*e->failure);
    return *e->body;
  }

  e->fetching = true;
  // The lock is released during the fetch, so calls for other addresses and readers of kept copies
  // are not held up by a slow provider.
  lock.unlock();
  Result<FetchedDocument> fetched = fetch();
  lock.lock();
  e->fetching = false;
  ++e->fetches;
  if (fetched) {
    e->body = std::move(fetched->body);
    e->until = std::chrono::steady_clock::now() + fetched->keep;
    e->failure.reset();
  } else {
    // The body and its expiry stay as they were, so the next caller finds the copy stale and
    // fetches again.
    e->failure = fetched.error();
  }
  e->ended.notify_all();
  if (!fetched) return fail(fetched.error());
  return *e->body;
}

void ForgetKeptDocumentsForTest() {
  Kept& kept = AllKept();
  std::lock_guard lock(kept.mu);
  kept.entries.clear();
}

}  // namespace ludra::api
