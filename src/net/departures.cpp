#include "net/departures.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ludra::net {

namespace {

// The wake-up descriptor's key among the watched; watch ids start at 1.
constexpr uint64_t kWakeKey = 0;

}  // namespace

Departures::~Departures() { stop(); }

Departures::Watch Departures::watch(int fd, std::stop_source source) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  if (stopping_) return Watch(nullptr, fd, id);
  if (!thread_.joinable()) {
    // Without these descriptors nothing is watched: requests simply never learn of departures.
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid()) return Watch(nullptr, fd, id);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
      return Watch(nullptr, fd, id);
    }
    thread_ = std::thread([this] { run(); });
  }
  // The kernel watches the socket from here on; the watcher thread only wakes when a peer leaves.
  // Only the end of the peer's side counts: a pipelined next request is no departure.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return Watch(nullptr, fd, id);
  watched_[id] = std::move(source);
  return Watch(this, fd, id);
}

Departures::Watch::~Watch() {
  if (d_ != nullptr) d_->unwatch(fd_, id_);
}

void Departures::unwatch(int fd, uint64_t id) {
  std::lock_guard lock(mu_);
  // Removed before the connection closes its descriptor, so a later watch of the same number is
  // a registration of its own, and no event of this one is still pending.
  if (epoll_.valid()) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(id);
}

void Departures::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    watched_.clear();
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
      // A watch removed since the event was taken is no longer there to stop.
      auto it = watched_.find(id);
      if (it == watched_.end()) continue;
      it->second.request_stop();
      watched_.erase(it);
    }
  }
}

}  // namespace ludra::net
