/*
 * Counts claims on one shared resource under a single mutex: a running total, tallies per address,
 * per principal and per group, and a tally for holders with no principal. try_take and take_within
 * both test a claim in try_take_locked, which checks every limit against these tallies and then
 * records it in all of them through add_locked. give takes the same amounts off under the same
 * holder and wakes any take_within callers. The readers lock too, so each sees one consistent
 * state.
 */
#include "net/shares.h"

#include <algorithm>

namespace ludra::net {

size_t Shares::held_in(const Counts& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void Shares::add_to(Counts& counts, std::string_view key, size_t n) {
  if (auto it = counts.find(key); it != counts.end()) {
    it->second += n;
  } else {
    counts.emplace(std::string(key), n);
  }
}

// An absent key is ignored, and a count never goes below zero; a key that reaches zero is erased,
// so the maps hold only parties that hold something.
void Shares::drop_from(Counts& counts, std::string_view key, size_t n) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) counts.erase(it);
}

bool Shares::try_take(const ShareHolder& holder, size_t n, size_t whole) {
  std::lock_guard lock(mu_);
  return try_take_locked(holder, n, whole);
}

// sleepers_ changes under the lock, so give notifies only when a caller is waiting here. The
// predicate runs once at the start and again on each wake, and the call returns false if there is
// still no room at until.
bool Shares::take_within(const ShareHolder& holder, size_t n,
                         std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  ++sleepers_;
  bool taken = freed_.wait_until(lock, until, [&] { return try_take_locked(holder, n); });
  --sleepers_;
  return taken;
}

bool Shares::try_take_locked(const ShareHolder& holder, size_t n, size_t whole) {
  // Subtraction that stops at zero, so a reserve larger than the room leaves no room instead of
  // wrapping around.
  auto less = [](size_t a, size_t b) { return a > b ? a - b : 0; };
  size_t by_address = held_in(by_address_, holder.address);
  size_t by_principal = holder.principal.empty() ? 0 : held_in(by_principal_, holder.principal);
  const size_t by_group = holder.group.empty() ? 0 : held_in(by_group_, holder.group);
  // A piece of a larger claim counts as large by the whole it belongs to. With small at 64 KiB, a
  // 4 KiB piece of a 1 MiB body is large and stops at total - reserve.
  const bool large = std::max(n, whole) > limits_.small;
  size_t room = limits_.total;
  if (large) room = less(room, limits_.reserve);
  // Holding anything by address, principal or group costs the fresh reserve too. With total 256,
  // reserve 64 and fresh_reserve 16, such a holder's large claim gets 176.
  if (by_address > 0 || by_principal > 0 || by_group > 0) {
    room = less(room, limits_.fresh_reserve);
  }
  if (held_ + n > room) return false;
  if (by_address + n > limits_.per_holder || by_principal + n > limits_.per_holder) return false;
  if (limits_.per_anonymous > 0 && holder.principal.empty() &&
      by_address + n > limits_.per_anonymous) {
    return false;
  }
  if (limits_.per_group > 0 && !holder.group.empty() && by_group + n > limits_.per_group) {
    return false;
  }
  if (limits_.anonymous_group > 0 && large && holder.principal.empty()) {
    // Within the group too, a quarter stays for addresses that hold none.
    size_t group_room = limits_.anonymous_group;
    // With anonymous_group 100, an anonymous address that already holds something stops at 75.
    if (by_address > 0) group_room = less(group_room, limits_.anonymous_group / 4);
    if (anonymous_held_ + n > group_room) return false;
  }
  // Within the reserve, each address takes only its part of it.
  if (limits_.reserve_per_holder > 0 && held_ + n > less(limits_.total, limits_.reserve) &&
      by_address + n > limits_.reserve_per_holder) {
    return false;
  }
  add_locked(holder, n);
  return true;
}

void Shares::add_locked(const ShareHolder& holder, size_t n) {
  held_ += n;
  add_to(by_address_, holder.address, n);
  if (!holder.principal.empty()) add_to(by_principal_, holder.principal, n);
  if (!holder.group.empty()) add_to(by_group_, holder.group, n);
  if (holder.principal.empty()) anonymous_held_ += n;
}

void Shares::give(const ShareHolder& holder, size_t n) {
  // Returning here skips the lock and a wake that nothing was given for.
  if (n == 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(held_, n);
    drop_from(by_address_, holder.address, n);
    if (!holder.principal.empty()) drop_from(by_principal_, holder.principal, n);
    if (!holder.group.empty()) drop_from(by_group_, holder.group, n);
    if (holder.principal.empty()) anonymous_held_ -= std::min(anonymous_held_, n);
    wake = sleepers_ > 0;
  }
  // The notify comes after the lock is released, so woken threads do not block on it at once.
  if (wake) freed_.notify_all();
}

bool Shares::holds_share(const ShareHolder& holder) const {
  std::lock_guard lock(mu_);
  if (held_in(by_address_, holder.address) >= limits_.per_holder) return true;
  if (limits_.per_group > 0 && !holder.group.empty() &&
      held_in(by_group_, holder.group) >= limits_.per_group) {
    return true;
  }
  return !holder.principal.empty() &&
         held_in(by_principal_, holder.principal) >= limits_.per_holder;
}

size_t Shares::held_by_group(std::string_view group) const {
  std::lock_guard lock(mu_);
  return held_in(by_group_, group);
}

size_t Shares::share_of(const ShareHolder& holder) const {
  // The bound is the smaller of the two: per_anonymous 8 and per_holder 32 give 8.
  if (holder.principal.empty() && limits_.per_anonymous > 0) {
    return std::min(limits_.per_anonymous, limits_.per_holder);
  }
  return limits_.per_holder;
}

size_t Shares::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t Shares::held_by(const ShareHolder& holder) const {
  std::lock_guard lock(mu_);
  size_t by_principal = holder.principal.empty() ? 0 : held_in(by_principal_, holder.principal);
  return std::max(held_in(by_address_, holder.address), by_principal);
}

size_t Shares::held_by_address(std::string_view address) const {
  std::lock_guard lock(mu_);
  return held_in(by_address_, address);
}

// On a tie, the party found first is kept, and addresses are scanned before principals.
Party Shares::heaviest() const {
  std::lock_guard lock(mu_);
  Party top;
  for (const auto& [key, n] : by_address_) {
    if (n > top.held) top = {key, false, n};
  }
  for (const auto& [key, n] : by_principal_) {
    if (n > top.held) top = {key, true, n};
  }
  return top;
}

}  // namespace ludra::net
