// Every place a request can wait for (a relayed call to an endpoint, a password hash run, a turn at
// an identity provider, a backup, an upload, a long answer, a SAML step) is one of these, kept in
// one registry by kind. A place is a `Shares` of places keyed by the request's party: a party may
// take past its share while others do not want them, a reserve stays free for parties holding
// none, parties with no known principal are bounded together, and a freed place goes to the waiter
// of the highest rank, then to the one whose party holds fewest, then to one of a party other than
// the last one served, then to the earliest. Every wait
// has a deadline and every refusal says whose it is: the place's (busy, 503) or the party's own
// share (429).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/shares.h"

namespace ludra::net {

struct PlaceRules {
  size_t total = 1;
  // Kept for parties that hold none: a party holding one (by address, principal or group) stops at
  // total - reserve.
  size_t reserve = 0;
  // What a party holds before a refusal is its own (429) rather than the place's (503).
  size_t share = 1;
  // What parties with no known principal hold together at most (0: no bound of their own).
  size_t anonymous = 0;
  // Requests of one party that may wait at once, and of all together; past them a claim is
  // refused at once, so a crowd holds no threads waiting. 0: nobody waits.
  size_t waiters = 0;
  size_t all_waiters = 0;
  std::chrono::milliseconds wait{0};
};

// The shares a place's holders count in (per_holder the total: a party passes its share while the
// reserve stays free), for a place waited for on the loops' timers rather than by Place::take.
Shares::Limits HeldLimits(const PlaceRules& rules);

enum class PlaceRefusal { none, busy, own_share };

class Place : public std::enable_shared_from_this<Place> {
 public:
  explicit Place(PlaceRules rules);
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // One place, given back when it goes.
  class Held {
   public:
    Held(std::shared_ptr<Place> place, ShareHolder holder)
        : place_(std::move(place)), holder_(std::move(holder)) {}
    ~Held() { place_->give(holder_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    std::shared_ptr<Place> place_;
    ShareHolder holder_;
  };

  struct Claim {
    std::unique_ptr<Held> held;  // null when refused
    PlaceRefusal refusal = PlaceRefusal::none;
    size_t holding = 0;  // what the party held when refused
  };

  // A place for holder: at once when one is free to it and no waiter comes before it, else after
  // a wait of at most the rules' (the thread's run slot serves others meanwhile). A higher rank
  // comes first (an administrator's backup before a user's). A holder with a principal counts
  // under it alone, one without under its address.
  Claim take(const ShareHolder& holder, int rank = 0);

  size_t held() const { return held_.held(); }
  size_t waiting() const;
  const PlaceRules& rules() const { return rules_; }

 private:
  struct Waiter {
    const ShareHolder* holder;
    int rank;
    uint64_t seq;
    bool granted = false;
  };
  void give(const ShareHolder& holder);
  void grant_locked();  // hands free places to waiters in their order
  // What the holder's party holds: by address, principal or group, whichever is most.
  size_t holding(const ShareHolder& holder) const;
  PlaceRefusal refusal_for(const ShareHolder& holder, size_t& holding) const;

  const PlaceRules rules_;
  Shares held_;
  Shares waits_;
  mutable std::mutex mu_;
  std::condition_variable granted_;
  std::vector<Waiter*> waiters_;  // guarded by mu_
  std::string last_granted_;      // the party granted a place last; guarded by mu_
  uint64_t next_seq_ = 0;
};

// The kinds of places, each with the rules its places follow.
enum class PlaceKind { relay, password, provider, backup, upload, long_answer, saml_step };

struct PlaceKindInfo {
  PlaceKind kind;
  std::string_view name;
  // The rules for a place of `total` places (0: the kind's own number).
  PlaceRules (*rules)(size_t total);
};

// The registry: every kind of place a request waits for.
std::span<const PlaceKindInfo> PlaceKinds();
const PlaceKindInfo& KindInfo(PlaceKind kind);

// The place of a kind for one instance (an endpoint's address, a provider, a store's path; "" for
// a kind with one place in the process), with `total` places (0: the kind's number). Kept while
// anyone holds it; idle ones are forgotten past a bound.
std::shared_ptr<Place> PlaceFor(PlaceKind kind, std::string_view instance = {}, size_t total = 0);

// The Retry-After of a refusal, and whether it is the party's own (429) or the place's (503).
inline int RefusalStatus(PlaceRefusal r) { return r == PlaceRefusal::own_share ? 429 : 503; }

}  // namespace ludra::net
