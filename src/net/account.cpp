#include "net/account.h"

#include <algorithm>
#include <utility>

namespace ludra::net {

std::string_view held_name(Held kind) {
  switch (kind) {
    case Held::head:
      return "heads";
    case Held::body:
      return "bodies";
    case Held::answer:
      return "answers";
    case Held::stream:
      return "streams";
    case Held::event:
      return "events";
    case Held::kept:
      return "kept";
  }
  return "?";
}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this == &other) return *this;
  clear();
  account_ = std::move(other.account_);
  other.account_ = nullptr;
  kind_ = other.kind_;
  holder_ = std::move(other.holder_);
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

bool Charge::grow(size_t n, size_t whole) {
  if (n == 0) return true;
  if (account_ == nullptr || !account_->take(kind_, holder_, n, std::nullopt, whole)) return false;
  bytes_ += n;
  return true;
}

bool Charge::grow_until(size_t n, std::chrono::steady_clock::time_point until) {
  if (n == 0) return true;
  if (account_ == nullptr || !account_->take(kind_, holder_, n, until)) return false;
  bytes_ += n;
  return true;
}

void Charge::shrink(size_t n) {
  n = std::min(n, bytes_);
  if (n == 0) return;
  bytes_ -= n;
  account_->give(kind_, holder_, n);
}

void Charge::clear() { shrink(bytes_); }

bool Charge::move_to(ShareHolder holder) {
  if (account_ == nullptr) return false;
  holder = KeyFor(kind_, std::move(holder));
  if (bytes_ > 0 && !account_->take(kind_, holder, bytes_, std::nullopt)) return false;
  account_->give(kind_, holder_, bytes_);
  holder_ = std::move(holder);
  return true;
}

bool SharedText::charge_once(const Charge& like) const {
  std::lock_guard lock(mu_);
  if (charge_.charges()) return true;
  Charge c = like.sibling(Held::event);
  if (!c.grow(text_.size())) return false;
  charge_ = std::move(c);
  return true;
}

Account::Account(Limits limits)
    : limits_(limits),
      // A part of the heads' pool is kept for addresses that hold none, so that a crowd of
      // addresses at their shares does not keep a new client's first head out.
      heads_({.total = limits.budget / 4,
              .per_holder = limits.heads_per_address,
              .fresh_reserve = limits.budget / 32}),
      // The machines of a fleet joined with one token hold half of a pool at most together.
      bodies_({.total = limits.budget,
               .per_holder = limits.budget / 8,
               .reserve = limits.budget / 4,
               .small = limits.small_body,
               .reserve_per_holder = limits.budget / 64,
               .per_group = limits.budget / 2,
               .per_anonymous = limits.anonymous_bodies,
               // Anonymous addresses together: two thirds of the room for large bodies.
               .anonymous_group = limits.budget / 2}),
      out_({.total = limits.budget,
            .per_holder = limits.budget / 8,
            .per_group = limits.budget / 2}),
      kept_({.total = limits.budget,
             .per_holder = limits.budget / 8,
             .per_group = limits.budget / 2}) {}

Shares& Account::pool(Held kind) { return const_cast<Shares&>(std::as_const(*this).pool(kind)); }

const Shares& Account::pool(Held kind) const {
  switch (kind) {
    case Held::head:
      return heads_;
    case Held::body:
      return bodies_;
    case Held::kept:
      return kept_;
    default:
      return out_;
  }
}

bool Account::take(Held kind, const ShareHolder& holder, size_t n,
                   std::optional<std::chrono::steady_clock::time_point> until, size_t whole) {
  Shares& p = pool(kind);
  bool taken = until ? p.take_within(holder, n, *until) : p.try_take(holder, n, whole);
  if (taken) by_kind_[static_cast<size_t>(kind)] += n;
  return taken;
}

void Account::give(Held kind, const ShareHolder& holder, size_t n) {
  pool(kind).give(holder, n);
  by_kind_[static_cast<size_t>(kind)] -= n;
}

bool Account::holds_share(Held kind, const ShareHolder& holder) const {
  // Most of it: a piece that would pass the share is refused, so a party seldom holds it all.
  const Shares& p = pool(kind);
  auto most = [](size_t share) { return share - share / 4; };
  if (p.held_by(holder) >= most(p.limits().per_holder)) return true;
  // A fleet's machines are asked to wait as their group nears its bound, as each does near its own.
  const size_t group_bound = p.limits().per_group;
  return group_bound > 0 && !holder.group.empty() &&
         p.held_by_group(holder.group) >= most(group_bound);
}

size_t Account::held() const { return heads_.held() + bodies_.held() + out_.held() + kept_.held(); }

size_t Account::held_by_address(Held kind, std::string_view address) const {
  return pool(kind).held_by_address(address);
}

size_t Account::total() const {
  return heads_.limits().total + bodies_.limits().total + out_.limits().total +
         kept_.limits().total;
}

std::optional<Party> Account::heaviest() const {
  Party top;
  for (const Shares* p : {&heads_, &bodies_, &out_, &kept_}) {
    Party in = p->heaviest();
    if (in.held > top.held) top = std::move(in);
  }
  if (top.held == 0) return std::nullopt;
  return top;
}

}  // namespace ludra::net
