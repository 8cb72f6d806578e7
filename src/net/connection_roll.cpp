#include "net/connection_roll.h"

#include <utility>

namespace ludra::net {

bool ConnectionRoll::admit(std::string_view address, bool per_address_bound) {
  std::function<void()> close_oldest;
  {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(address);
    size_t mine = it == by_address_.end() ? 0 : it->second;
    if (per_address_bound && mine >= limits_.per_address) return false;
    size_t room = limits_.total;
    if (mine > 0) room = room > limits_.fresh_reserve ? room - limits_.fresh_reserve : 0;
    if (held_ >= room) {
      // Room is made only for an address within its own bound: one holding many already (a
      // crowd, or a proxy's) is refused rather than closing other clients' idle connections.
      if (idle_.empty() || mine >= limits_.per_address) return false;
      close_oldest = std::move(idle_.begin()->second);
      idle_.erase(idle_.begin());
    }
    ++held_;
    if (it == by_address_.end()) {
      by_address_.emplace(std::string(address), 1);
    } else {
      ++it->second;
    }
  }
  if (close_oldest) close_oldest();
  return true;
}

void ConnectionRoll::leave(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  --held_;
  if (--it->second == 0) by_address_.erase(it);
}

uint64_t ConnectionRoll::idle_begins(std::function<void()> close) {
  std::lock_guard lock(mu_);
  uint64_t ticket = next_ticket_++;
  idle_.emplace(ticket, std::move(close));
  return ticket;
}

void ConnectionRoll::idle_ends(uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard lock(mu_);
  idle_.erase(ticket);
}

size_t ConnectionRoll::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace ludra::net
