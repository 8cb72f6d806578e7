#include "net/departures.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ludra::net {

namespace {

// The wake-up descriptor's key among the watched; seat keys start at 1.
constexpr uint64_t kWakeKey = 0;

}  // namespace

Departures::~Departures() { stop(); }

Departures::Watch Departures::Seat::watch(std::stop_source source) {
  {
    std::lock_guard lock(mu_);
    if (departed_) {
      source.request_stop();
      return Watch(nullptr);
    }
    running_ = std::move(source);
  }
  // A peer that left before this shows at once, through the thread.
  if (id_ == 0 && !d_.enrol(*this)) {
    std::lock_guard lock(mu_);
    running_.reset();
    return Watch(nullptr);
  }
  return Watch(this);
}

Departures::Watch::~Watch() {
  if (seat_ == nullptr) return;
  std::lock_guard lock(seat_->mu_);
  seat_->running_.reset();
}

Departures::Seat::~Seat() {
  if (id_ != 0) d_.leave(*this);
}

bool Departures::enrol(Seat& seat) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  if (!thread_.joinable()) {
    // Without these descriptors nothing is watched: requests simply never learn of departures.
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return false;
    thread_ = std::thread([this] { run(); });
  }
  // Only the end of the peer's side counts: a pipelined next request is no departure. Reported
  // once, when it happens; the seat remembers it for the requests after.
  uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, seat.fd_, &ev) != 0) return false;
  seat.id_ = id;
  seats_[id] = &seat;
  return true;
}

void Departures::leave(Seat& seat) {
  std::lock_guard lock(mu_);
  // Removed before the connection closes its descriptor, so a later connection given the same
  // number joins on its own; the thread looks seats up under mu_, so none is touched after this.
  if (epoll_.valid()) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, seat.fd_, nullptr);
  seats_.erase(seat.id_);
}

void Departures::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    seats_.clear();
    if (wake_.valid()) {
      uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }
  if (thread_.joinable()) thread_.join();
}

void Departures::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeKey) continue;
      // A seat that left since the event was taken is no longer there to tell.
      auto it = seats_.find(id);
      if (it == seats_.end()) continue;
      Seat& seat = *it->second;
      std::lock_guard seat_lock(seat.mu_);
      seat.departed_ = true;
      if (seat.running_) seat.running_->request_stop();
    }
  }
}

}  // namespace ludra::net
