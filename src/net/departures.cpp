#include "net/departures.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace ludra::net {

Departures::~Departures() { stop(); }

Departures::Watch Departures::watch(int fd, std::stop_source source) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  if (stopping_) return Watch(nullptr, fd, id);
  if (!thread_.joinable()) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without a wake-up descriptor the watcher could not see new watches: then nothing is
    // watched and requests simply never learn of departures.
    if (!wake_.valid()) return Watch(nullptr, fd, id);
    thread_ = std::thread([this] { run(); });
  }
  watched_[fd] = Entry{id, std::move(source)};
  wake();
  return Watch(this, fd, id);
}

Departures::Watch::~Watch() {
  if (d_ != nullptr) d_->unwatch(fd_, id_);
}

void Departures::unwatch(int fd, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(fd);
  if (it == watched_.end() || it->second.id != id) return;
  watched_.erase(it);
  wake();
}

void Departures::wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Departures::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    watched_.clear();
    if (wake_.valid()) wake();
  }
  if (thread_.joinable()) thread_.join();
}

void Departures::run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      fds.push_back(pollfd{wake_.get(), POLLIN, 0});
      ids.push_back(0);
      for (const auto& [fd, e] : watched_) {
        // Only the end of the peer's side counts: a pipelined next request is no departure.
        fds.push_back(pollfd{fd, POLLRDHUP, 0});
        ids.push_back(e.id);
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t drained = 0;
      (void)!::read(wake_.get(), &drained, sizeof drained);
    }
    std::lock_guard lock(mu_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      // The descriptor may have been closed and reused since the snapshot: act only on the
      // watch that was polled.
      auto it = watched_.find(fds[i].fd);
      if (it == watched_.end() || it->second.id != ids[i]) continue;
      it->second.source.request_stop();
      watched_.erase(it);
    }
  }
}

}  // namespace ludra::net
