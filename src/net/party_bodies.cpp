/*
 * Tracks, per party, the bodies being held: each enter takes a ticket under the party's key and
 * records its byte count, which holds updates and leave removes, dropping the party's entry once
 * it is empty. Tickets only grow, so the last in a party's map is its newest entry. gives_way lets
 * that newest entry yield when the party's total plus the next piece would pass its share.
 */
#include "net/party_bodies.h"

#include <cassert>
#include <utility>

namespace ludra::net {

namespace {

// A principal and an address never share a key, whatever their text.
std::string party_key(const ShareHolder& holder) {
  return holder.principal.empty() ? "address " + holder.address : "principal " + holder.principal;
}

}  // namespace

PartyBodies::Place& PartyBodies::Place::operator=(Place&& other) noexcept {
  if (this == &other) return *this;
  leave();
  // Exchange nulls the source's pointer, so a later leave on it does nothing.
  bodies_ = std::exchange(other.bodies_, nullptr);
  key_ = std::move(other.key_);
  ticket_ = other.ticket_;
  return *this;
}

void PartyBodies::Place::holds(size_t bytes) {
  if (bodies_ == nullptr) return;
  std::lock_guard lock(bodies_->mu_);
  auto party = bodies_->by_party_.find(key_);
  assert(party != bodies_->by_party_.end() && party->second.contains(ticket_));
  party->second[ticket_] = bytes;
}

void PartyBodies::Place::leave() {
  if (bodies_ == nullptr) return;
  {
    std::lock_guard lock(bodies_->mu_);
    auto party = bodies_->by_party_.find(key_);
    assert(party != bodies_->by_party_.end() && party->second.contains(ticket_));
    party->second.erase(ticket_);
    if (party->second.empty()) bodies_->by_party_.erase(party);
  }
  bodies_ = nullptr;
}

PartyBodies::Place PartyBodies::enter(const ShareHolder& holder, size_t bytes) {
  Place place;
  place.key_ = party_key(holder);
  std::lock_guard lock(mu_);
  place.ticket_ = ++next_ticket_;
  by_party_[place.key_].emplace(place.ticket_, bytes);
  place.bodies_ = this;
  return place;
}

bool PartyBodies::gives_way(const Place& place, size_t share, size_t piece) const {
  if (place.bodies_ != this) return false;
  std::lock_guard lock(mu_);
  auto party = by_party_.find(place.key_);
  if (party == by_party_.end()) return false;
  const Bodies& bodies = party->second;
  // Example: a party holding 40 and 30 bytes under a share of 100; the newest, asking 40 more,
  // gets true since 110 > 100. A sole entry, or any but the newest, never yields.
  if (bodies.size() < 2 || bodies.rbegin()->first != place.ticket_) return false;
  size_t held = 0;
  for (const auto& [ticket, bytes] : bodies) held += bytes;
  return held + piece > share;
}

size_t PartyBodies::parties_for_test() const {
  std::lock_guard lock(mu_);
  return by_party_.size();
}

}  // namespace ludra::net
