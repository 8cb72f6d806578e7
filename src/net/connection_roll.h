// The server's open connections by client address: a bound per address, a bound on all of them
// (from the descriptor limit) with room kept for addresses that hold none, and the connections
// waiting for their next request in the order they began to wait, so that near the bound the one
// waiting longest is closed to make room for a new one. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text_hash.h"

namespace ludra::net {

class ConnectionRoll {
 public:
  struct Limits {
    size_t total = 0;
    size_t per_address = 0;
    // Kept for addresses that hold no connection: one that holds any finds total - fresh_reserve.
    size_t fresh_reserve = 0;
  };

  explicit ConnectionRoll(Limits limits) : limits_(limits) {}
  ConnectionRoll(const ConnectionRoll&) = delete;
  ConnectionRoll& operator=(const ConnectionRoll&) = delete;

  // Whether a new connection from address may stay open; one that may is counted until leave().
  // Past the address's own bound (unless per_address_bound is false: a proxy on this machine
  // carries many clients) it may not; where all connections are at their bound, the one waiting
  // longest for its next request is asked to close and the new one stays (only for an address
  // within its own bound), else it may not.
  [[nodiscard]] bool admit(std::string_view address, bool per_address_bound);
  void leave(std::string_view address);

  // A connection begins to wait for its next request; close asks it to close (from any thread).
  // The ticket ends the wait.
  [[nodiscard]] uint64_t idle_begins(std::function<void()> close);
  void idle_ends(uint64_t ticket);

  size_t held() const;
  const Limits& limits() const { return limits_; }

 private:
  const Limits limits_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> by_address_;
  uint64_t next_ticket_ = 1;
  std::map<uint64_t, std::function<void()>> idle_;  // oldest first
};

}  // namespace ludra::net
