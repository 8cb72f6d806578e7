// One rule for every resource the server's clients share (the loops' bytes, the upload places, the
// producers of long answers): a total, of which one client address and one principal each hold at
// most a share, and a reserve that only small claims may take. A claim that does not fit now is
// the caller's to retry until its deadline, after which the request is answered, never left
// waiting. Places (counted in ones) may keep a reserve for holders that hold none, so that a few
// parties at their shares cannot keep every other one out. Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text_hash.h"

namespace ludra::net {

// Who holds a claim: the client's address and, once known, the principal it speaks for (empty
// when none), and the group of principals that share a bound as a whole (the machines of a fleet
// joined with one token; empty when none). A claim is given back under the same holder it was
// taken under.
struct ShareHolder {
  ShareHolder(std::string address_key = {}, std::string principal_key = {},
              std::string group_key = {})
      : address(std::move(address_key)),
        principal(std::move(principal_key)),
        group(std::move(group_key)) {}
  std::string address;
  std::string principal;
  std::string group;
};

// A party as the shares key it: an address or a principal, with what it holds.
struct Party {
  std::string key;
  bool principal = false;
  size_t held = 0;
  bool matches(const ShareHolder& h) const {
    return principal ? h.principal == key : h.address == key;
  }
};

class Shares {
 public:
  struct Limits {
    size_t total = 0;
    // What one address, and one principal, may hold at most.
    size_t per_holder = 0;
    // Kept for claims of at most `small`: others stop at total - reserve.
    size_t reserve = 0;
    size_t small = 0;
    // What one address may hold while claims reach into the reserve (0: no such rule), so that a
    // few addresses cannot take all of it.
    size_t reserve_per_holder = 0;
    // Kept for holders that hold nothing (by address nor by principal): a holder that holds
    // something stops at total - fresh_reserve.
    size_t fresh_reserve = 0;
    // What one group holds at most, whatever its members' own shares (0: a group has no bound of
    // its own).
    size_t per_group = 0;
    // What an address whose requests name no known principal holds at most (0: per_holder).
    size_t per_anonymous = 0;
    // What every holder with no known principal holds together in claims larger than `small`
    // (0: no such bound), so that more anonymous addresses do not add up to all of it; a quarter
    // of it is kept for anonymous addresses that hold none.
    size_t anonymous_group = 0;
  };

  explicit Shares(Limits limits) : limits_(limits) {}
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // Takes n when the total, the reserve and the holder's shares allow it. A piece of a larger
  // claim (a body taken as it arrives) names the whole, which decides whether it is small.
  [[nodiscard]] bool try_take(const ShareHolder& holder, size_t n, size_t whole = 0);
  // Takes n as try_take does, waiting until `until` for a give to make room (for a handler
  // thread; the loops wait on their timers instead).
  [[nodiscard]] bool take_within(const ShareHolder& holder, size_t n,
                                 std::chrono::steady_clock::time_point until);
  void give(const ShareHolder& holder, size_t n);

  // Whether the holder's address or principal holds its whole share already.
  bool holds_share(const ShareHolder& holder) const;
  // Claims that wait for a share mark their wait, so that a holder of long standing can be asked
  // to make room (an upload past its time).
  void wait_begins() { ++waiting_; }
  void wait_ends() { --waiting_; }
  bool anyone_waiting() const { return waiting_.load() > 0; }

  size_t held() const;
  size_t held_by_address(std::string_view address) const;
  // What the holder's address or principal holds, whichever is more.
  size_t held_by(const ShareHolder& holder) const;
  // What the members of group hold together.
  size_t held_by_group(std::string_view group) const;
  // What the holder's own party (its principal, else its address) may hold at most.
  size_t share_of(const ShareHolder& holder) const;
  // The address or principal holding most, and how much (held 0 when none holds anything).
  Party heaviest() const;
  const Limits& limits() const { return limits_; }

 private:
  bool try_take_locked(const ShareHolder& holder, size_t n, size_t whole = 0);
  void add_locked(const ShareHolder& holder, size_t n);
  using Counts = std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>;
  static size_t held_in(const Counts& counts, std::string_view key);
  static void add_to(Counts& counts, std::string_view key, size_t n);
  static void drop_from(Counts& counts, std::string_view key, size_t n);

  const Limits limits_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  // Per address and per principal; a key leaves once it holds nothing. Looked up without making
  // a string: the loops count every send here.
  Counts by_address_;
  Counts by_principal_;
  Counts by_group_;
  size_t anonymous_held_ = 0;  // by holders with no principal
  std::atomic<size_t> waiting_ = 0;
  std::condition_variable freed_;  // given room, for take_within
  size_t sleepers_ = 0;            // threads in take_within; guarded by mu_
};

}  // namespace ludra::net
