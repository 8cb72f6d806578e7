#include "net/places.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>

#include "base/run_slots.h"

namespace ludra::net {

Shares::Limits HeldLimits(const PlaceRules& r) {
  return {.total = r.total,
          .per_holder = r.total,
          .fresh_reserve = r.reserve,
          .anonymous_group = r.anonymous};
}

namespace {

Shares::Limits WaitLimits(const PlaceRules& r) {
  // A fleet's machines wait as one party.
  return {.total = std::max<size_t>(r.all_waiters, r.waiters),
          .per_holder = r.waiters,
          .per_group = r.waiters};
}

// The party a holder stands for: its group, else its principal, else its address.
const std::string& PartyOf(const ShareHolder& h) {
  if (!h.group.empty()) return h.group;
  return h.principal.empty() ? h.address : h.principal;
}

}  // namespace

Place::Place(PlaceRules rules)
    : rules_(rules), held_(HeldLimits(rules)), waits_(WaitLimits(rules)) {}

size_t Place::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

size_t Place::holding(const ShareHolder& holder) const {
  size_t n = held_.held_by(holder);
  if (!holder.group.empty()) n = std::max(n, held_.held_by_group(holder.group));
  return n;
}

PlaceRefusal Place::refusal_for(const ShareHolder& holder, size_t& holding) const {
  holding = this->holding(holder);
  return holding >= rules_.share ? PlaceRefusal::own_share : PlaceRefusal::busy;
}

void Place::grant_locked() {
  if (waiters_.empty()) return;
  // Between parties holding alike, the one granted last goes after the others (round robin,
  // where a single place leaves every waiting party holding none). The keys are read once: what
  // parties hold changes as others give places back, and a sort needs keys that hold still.
  using Key = std::tuple<int, size_t, bool, uint64_t>;
  std::vector<std::pair<Key, Waiter*>> order;
  for (Waiter* w : waiters_) {
    if (w->granted) continue;
    order.emplace_back(
        Key{-w->rank, holding(*w->holder), PartyOf(*w->holder) == last_granted_, w->seq}, w);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bool any = false;
  for (const auto& [key, w] : order) {
    if (held_.held() >= rules_.total) break;
    if (held_.try_take(*w->holder, 1)) {
      w->granted = any = true;
      last_granted_ = PartyOf(*w->holder);
    }
  }
  if (any) granted_.notify_all();
}

Place::Claim Place::take(const ShareHolder& claimant, int rank) {
  // A party with a principal is that principal from any address, and counts under it alone: an
  // address shared by many (a proxy, an office) bounds only those without one.
  const ShareHolder holder =
      claimant.principal.empty()
          ? claimant
          : ShareHolder{claimant.principal, claimant.principal, claimant.group};
  auto granted = [&] { return Claim{std::make_unique<Held>(shared_from_this(), holder)}; };
  auto refused = [&] {
    Claim c;
    c.refusal = refusal_for(holder, c.holding);
    // Its own requests fill the waits it may have: the refusal is its own too.
    if (rules_.waiters > 0 && waits_.holds_share(holder)) c.refusal = PlaceRefusal::own_share;
    return c;
  };
  std::unique_lock lock(mu_);
  Waiter me{&holder, rank, next_seq_++};
  // Straight in when nobody waits, or when the waiters' order puts this claim first.
  waiters_.push_back(&me);
  grant_locked();
  std::erase(waiters_, &me);
  if (me.granted) return granted();
  if (rules_.wait.count() <= 0 || !waits_.try_take(holder, 1)) return refused();
  lock.unlock();
  {
    // The run slot serves others while this waits; taken back after the lock is let go.
    BlockingWait blocked;
    lock.lock();
    waiters_.push_back(&me);
    grant_locked();
    granted_.wait_for(lock, rules_.wait, [&] { return me.granted; });
    std::erase(waiters_, &me);
    lock.unlock();
  }
  waits_.give(holder, 1);
  if (me.granted) return granted();
  return refused();
}

void Place::give(const ShareHolder& holder) {
  held_.give(holder, 1);
  std::lock_guard lock(mu_);
  grant_locked();
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

size_t Or(size_t total, size_t fallback) { return total > 0 ? total : fallback; }

// Relayed calls last as long as the model takes: none waits, and a sixteenth of an endpoint's
// places stays free for parties holding none.
PlaceRules RelayRules(size_t total) {
  size_t t = Or(total, 64);
  return {.total = t,
          .reserve = t >= 2 ? std::max<size_t>(1, t / 16) : 0,
          .share = std::max<size_t>(1, t / 2),
          .anonymous = std::max<size_t>(1, t / 2)};
}

// A run is tens of milliseconds of one processor: two at once, a freed place going to the party
// holding fewest; a party's requests beyond two are refused at once rather than holding threads.
PlaceRules PasswordRules(size_t total) {
  return {.total = Or(total, 2),
          .share = 1,
          .waiters = 2,
          .all_waiters = 32,
          .wait = milliseconds(5000)};
}

// Calls to an identity provider or a forge, each as long as the provider takes.
PlaceRules ProviderRules(size_t total) {
  size_t t = Or(total, 8);
  return {.total = t, .reserve = std::max<size_t>(1, t / 4), .share = std::max<size_t>(1, t / 2)};
}

// One copy of a database at a time; the next waits for it.
PlaceRules BackupRules(size_t total) {
  return {.total = Or(total, 1), .share = 1, .waiters = 1, .all_waiters = 8, .wait = seconds(120)};
}

// Handler threads reading a body as it comes (the loops wait for these on their timers).
PlaceRules UploadRules(size_t total) {
  size_t t = Or(total, 64);
  return {.total = t,
          .reserve = t / 4,
          .share = std::max<size_t>(1, t / 4),
          .anonymous = std::max<size_t>(1, t / 2)};
}

// Each long answer holds up to three threads, and what it was made from, while its client reads.
PlaceRules LongAnswerRules(size_t total) {
  size_t t = Or(total, 32);
  return {.total = t,
          .reserve = t / 4,
          .share = std::max<size_t>(1, t / 8),
          .anonymous = std::max<size_t>(1, t / 2),
          .waiters = std::max<size_t>(1, t / 8),
          .all_waiters = t,
          .wait = seconds(2)};
}

// SAML's anonymous steps: a few milliseconds each, two at once.
PlaceRules SamlStepRules(size_t total) {
  return {.total = Or(total, 2), .share = 1, .waiters = 2, .all_waiters = 8, .wait = seconds(2)};
}

constexpr std::array<PlaceKindInfo, 7> kKinds = {{
    {PlaceKind::relay, "relayed calls to an endpoint", RelayRules},
    {PlaceKind::password, "password hash runs", PasswordRules},
    {PlaceKind::provider, "calls to an identity provider", ProviderRules},
    {PlaceKind::backup, "backups of a database", BackupRules},
    {PlaceKind::upload, "uploads read as they come", UploadRules},
    {PlaceKind::long_answer, "long answers", LongAnswerRules},
    {PlaceKind::saml_step, "SAML steps", SamlStepRules},
}};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Place>> places;
};

Registry& AllPlaces() {
  static auto* registry = new Registry;  // outlives places held at the process's end
  return *registry;
}

// Instances come from configuration (endpoints, providers) and stores (tenants): past this many,
// idle ones are forgotten; a place nobody holds or waits for is as good as a new one.
constexpr size_t kMaxPlaces = 4096;

}  // namespace

std::span<const PlaceKindInfo> PlaceKinds() { return kKinds; }

const PlaceKindInfo& KindInfo(PlaceKind kind) {
  for (const PlaceKindInfo& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds.front();
}

std::shared_ptr<Place> PlaceFor(PlaceKind kind, std::string_view instance, size_t total) {
  std::string key = std::to_string(static_cast<int>(kind)) + "/" + std::to_string(total) + "/" +
                    std::string(instance);
  Registry& r = AllPlaces();
  std::lock_guard lock(r.mu);
  if (auto it = r.places.find(key); it != r.places.end()) return it->second;
  if (r.places.size() >= kMaxPlaces) {
    std::erase_if(r.places, [](const auto& e) {
      return e.second.use_count() == 1 && e.second->held() == 0 && e.second->waiting() == 0;
    });
  }
  auto place = std::make_shared<Place>(KindInfo(kind).rules(total));
  r.places.emplace(std::move(key), place);
  return place;
}

}  // namespace ludra::net
