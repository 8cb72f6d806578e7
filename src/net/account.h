// One account of the memory the server frame holds for its clients. Every place the frame keeps
// bytes for a party (a head being read, a body read whole, an answer queued or being built, a
// handed-over stream's queue, a copy of an event line) takes them through a Charge of its kind,
// checked at every take against the party's share and the pool's total, and given back when the
// charge goes. Above the high mark a guard looks for the party holding most, so that the frame
// can stop reading from, then reset, its connections. Safe to use from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/shares.h"

namespace ludra::net {

// What the bytes are held for. Heads are counted by address alone (no principal is known before
// the head is whole); bodies draw on the pool kept for what comes in; what handlers and relays
// keep beyond the frame's own buffers (a page of rows read, a relayed body, an answer held whole)
// on a pool of its own, so that it never takes the room their answers go out through; the rest on
// the pool for what goes out.
enum class Held { head, body, answer, stream, event, kept };
inline constexpr std::array kHeldKinds = {Held::head,   Held::body,  Held::answer,
                                          Held::stream, Held::event, Held::kept};
std::string_view held_name(Held kind);

class Account;

// Bytes held for one party, of one kind: taken as they are allocated, given back as they go and
// when the charge ends. Used by one owner at a time (under the owner's lock when shared).
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept { *this = std::move(other); }
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { clear(); }

  // Takes n more when the party's share and the pool's total allow it; false leaves it as it was.
  // A piece of a larger whole (a body taken as it arrives) names the whole, which decides whether
  // it may take the room kept for small bodies.
  [[nodiscard]] bool grow(size_t n, size_t whole = 0);
  // As grow, waiting until `until` for room (a handler's thread only: the loops never wait).
  [[nodiscard]] bool grow_until(size_t n, std::chrono::steady_clock::time_point until);
  void shrink(size_t n);
  // Gives back all it holds.
  void clear();
  size_t bytes() const { return bytes_; }
  bool charges() const { return account_ != nullptr; }
  const ShareHolder& holder() const { return holder_; }
  // A new charge of nothing, on the same account for the same party, of another kind.
  Charge sibling(Held kind) const { return Charge(account_, kind, holder_); }
  // Counts what it holds under another party from now on: false (and nothing changed) when the
  // new party's share has no room for it.
  [[nodiscard]] bool move_to(ShareHolder holder);

 private:
  friend class Account;
  Charge(std::shared_ptr<Account> account, Held kind, ShareHolder holder)
      : account_(std::move(account)), kind_(kind), holder_(KeyFor(kind, std::move(holder))) {}
  // Heads are counted by their address alone: the holder is cut to it once, not at every take.
  static ShareHolder KeyFor(Held kind, ShareHolder holder) {
    return kind == Held::head ? ShareHolder{std::move(holder.address)} : std::move(holder);
  }

  // Shared: a charge may outlive the server that made it (an event line a stream still holds).
  std::shared_ptr<Account> account_;
  Held kind_ = Held::answer;
  ShareHolder holder_;
  size_t bytes_ = 0;
};

// One copy of a text that many streams send (an event line): charged once, to the party of the
// first stream that queues it, for as long as any stream holds it. Safe to use from any thread.
class SharedText {
 public:
  explicit SharedText(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // Charges the text's bytes (as an event's) to like's account and party unless it is charged
  // already; false when refused.
  bool charge_once(const Charge& like) const;

 private:
  const std::string text_;
  mutable std::mutex mu_;
  mutable Charge charge_;  // on an account once charged
};

class Account : public std::enable_shared_from_this<Account> {
 public:
  struct Limits {
    // What the frame holds for bodies, and as much again for what goes out and for what handlers
    // keep; a party holds at most an eighth of each. A quarter of the bodies' is kept for bodies of
    // at most small_body.
    size_t budget = 256 << 20;
    size_t small_body = 64 << 10;
    // What the heads being read of one address hold together at most.
    size_t heads_per_address = 16 << 20;
    // What the bodies of an address with no known principal hold together at most (0: a party's
    // share).
    size_t anonymous_bodies = 0;
  };

  explicit Account(Limits limits);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // A charge of nothing yet, for holder.
  Charge charge(Held kind, ShareHolder holder) {
    return Charge(shared_from_this(), kind, std::move(holder));
  }

  // Whether the holder holds (most of) its share of what kind draws on (a party whose answers
  // wait unsent asks nothing more until they drain).
  bool holds_share(Held kind, const ShareHolder& holder) const;
  // What the holder's own party may hold at most of what kind draws on.
  size_t share_of(Held kind, const ShareHolder& holder) const {
    return pool(kind).share_of(holder);
  }
  size_t held() const;
  size_t held(Held kind) const { return by_kind_[static_cast<size_t>(kind)].load(); }
  size_t held_by_address(Held kind, std::string_view address) const;
  // The bytes every pool may hold together, and the marks the guard acts on: above high it sheds
  // the party holding most; it stops once held falls under low.
  size_t total() const;
  size_t high_mark() const { return limits_.budget; }
  size_t low_mark() const { return limits_.budget / 2; }
  // The party holding most in any pool, when any holds something.
  std::optional<Party> heaviest() const;
  const Limits& limits() const { return limits_; }

 private:
  friend class Charge;
  Shares& pool(Held kind);
  const Shares& pool(Held kind) const;
  bool take(Held kind, const ShareHolder& holder, size_t n,
            std::optional<std::chrono::steady_clock::time_point> until, size_t whole = 0);
  void give(Held kind, const ShareHolder& holder, size_t n);

  const Limits limits_;
  Shares heads_;
  Shares bodies_;
  Shares out_;
  Shares kept_;
  std::array<std::atomic<size_t>, kHeldKinds.size()> by_kind_{};
};

}  // namespace ludra::net
