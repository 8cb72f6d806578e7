#include "net/shares.h"

#include <algorithm>

namespace ludra::net {

namespace {

std::string address_key(std::string_view address) { return "a:" + std::string(address); }
std::string principal_key(std::string_view principal) { return "p:" + std::string(principal); }

}  // namespace

size_t Shares::held_by_locked(std::string_view key) const {
  auto it = by_key_.find(std::string(key));
  return it == by_key_.end() ? 0 : it->second;
}

void Shares::add_locked(const ShareHolder& holder, size_t n) {
  held_ += n;
  by_key_[address_key(holder.address)] += n;
  if (!holder.principal.empty()) by_key_[principal_key(holder.principal)] += n;
}

bool Shares::try_take(const ShareHolder& holder, size_t n) {
  std::lock_guard lock(mu_);
  size_t room = limits_.total;
  if (n > limits_.small) room = room > limits_.reserve ? room - limits_.reserve : 0;
  if (held_ + n > room) return false;
  if (held_by_locked(address_key(holder.address)) + n > limits_.per_holder) return false;
  if (!holder.principal.empty() &&
      held_by_locked(principal_key(holder.principal)) + n > limits_.per_holder) {
    return false;
  }
  add_locked(holder, n);
  return true;
}

void Shares::take(const ShareHolder& holder, size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  add_locked(holder, n);
}

void Shares::give(const ShareHolder& holder, size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  held_ -= std::min(held_, n);
  auto drop = [&](const std::string& key) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    it->second -= std::min(it->second, n);
    if (it->second == 0) by_key_.erase(it);
  };
  drop(address_key(holder.address));
  if (!holder.principal.empty()) drop(principal_key(holder.principal));
}

bool Shares::over() const {
  std::lock_guard lock(mu_);
  return held_ >= limits_.total;
}

size_t Shares::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t Shares::held_by_address(std::string_view address) const {
  std::lock_guard lock(mu_);
  return held_by_locked(address_key(address));
}

}  // namespace ludra::net
