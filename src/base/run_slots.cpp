#include "base/run_slots.h"

namespace ludra {

namespace {

// The slots the calling thread runs under, and whether it holds one of them now.
thread_local RunSlots* t_slots = nullptr;
thread_local bool t_holding = false;

}  // namespace

RunSlots::RunSlots(size_t slots, std::chrono::milliseconds longest_wait)
    : longest_wait_(longest_wait), free_(slots == 0 ? 1 : slots) {}

size_t RunSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t RunSlots::overdrafts() const {
  std::lock_guard lock(mu_);
  return overdrafts_;
}

void RunSlots::unlink(Waiter* w) {
  Waiter* prev = nullptr;
  for (Waiter* it = head_; it != nullptr; prev = it, it = it->next) {
    if (it != w) continue;
    if (prev == nullptr) {
      head_ = it->next;
    } else {
      prev->next = it->next;
    }
    if (tail_ == it) tail_ = prev;
    --waiting_;
    return;
  }
}

bool RunSlots::acquire() {
  std::unique_lock lock(mu_);
  if (free_ > 0) {
    --free_;
    return true;
  }
  Waiter me;
  if (tail_ == nullptr) {
    head_ = &me;
  } else {
    tail_->next = &me;
  }
  tail_ = &me;
  ++waiting_;
  auto deadline = std::chrono::steady_clock::now() + longest_wait_;
  for (;;) {
    if (me.granted && free_ > 0) {
      --free_;
      unlink(&me);
      // The next in line looks too, in case more than one slot is free.
      if (free_ > 0 && head_ != nullptr) {
        head_->granted = true;
        head_->cv.notify_one();
      }
      return true;
    }
    me.granted = false;
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && !(me.granted && free_ > 0)) {
      unlink(&me);
      ++overdrafts_;
      return false;
    }
  }
}

void RunSlots::release() {
  std::lock_guard lock(mu_);
  ++free_;
  // The first waiter is woken to take it, unless a running thread asks first: handing the slot
  // straight to a thread that is not running yet would leave it idle until that thread runs.
  if (head_ != nullptr) {
    head_->granted = true;
    head_->cv.notify_one();
  }
}

RunSlots::Held::Held(RunSlots& slots) : mine_(t_slots == nullptr) {
  if (!mine_) return;
  t_slots = &slots;
  t_holding = slots.acquire();
}

RunSlots::Held::~Held() {
  if (!mine_) return;
  if (t_holding) t_slots->release();
  t_slots = nullptr;
  t_holding = false;
}

BlockingWait::BlockingWait() {
  if (t_slots == nullptr || !t_holding) return;
  slots_ = t_slots;
  t_holding = false;
  slots_->release();
}

BlockingWait::~BlockingWait() {
  if (slots_ != nullptr) t_holding = slots_->acquire();
}

}  // namespace ludra
