// The bodies the loops are reading, per party, oldest first, and what each holds. A party's bodies
// that claim their bytes a piece at a time can fill its share between them, each partly read and
// none able to take its next piece: then the youngest gives way (its request is refused), so that
// the older ones go on instead of all waiting in vain. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/shares.h"

namespace ludra::net {

class PartyBodies {
 public:
  // A body's place among its party's: taken when its reading begins, left when it ends (whole,
  // refused or its connection closed), at the latest when the place goes. Used by the one
  // connection reading the body.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept { *this = std::move(other); }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

    // What the body holds now.
    void holds(size_t bytes);
    void leave();

   private:
    friend class PartyBodies;
    PartyBodies* bodies_ = nullptr;
    std::string key_;
    uint64_t ticket_ = 0;
  };

  PartyBodies() = default;
  PartyBodies(const PartyBodies&) = delete;
  PartyBodies& operator=(const PartyBodies&) = delete;

  // The place of a body of holder's party (its principal, else its address, as the body's bytes
  // are counted), younger than every other, holding `bytes` so far.
  Place enter(const ShareHolder& holder, size_t bytes);

  // Whether the body at place gives way: it is the youngest of two or more bodies of its party
  // being read, and those hold so much together that a piece more would pass the party's share.
  // A party held up by others (or by the total) waits instead, as does a lone body.
  bool gives_way(const Place& place, size_t share, size_t piece) const;

  // The parties with a body being read, for tests.
  size_t parties_for_test() const;

 private:
  // Each party's bodies by ticket, oldest first, with what each holds.
  using Bodies = std::map<uint64_t, size_t>;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Bodies> by_party_;  // a party leaves once it reads none
  uint64_t next_ticket_ = 0;
};

}  // namespace ludra::net
