// Notices clients that leave while their request is being handled: a blocking handler learns of
// it only when it next writes, so the sockets of the requests that asked for a cancellation are
// watched by one epoll set, and one thread stops each one's token when its peer closes or resets
// the connection. Watching and unwatching are calls on the set: the thread wakes only for a
// departure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/fd.h"

namespace ludra::net {

class Departures {
 public:
  Departures() = default;
  ~Departures();
  Departures(const Departures&) = delete;
  Departures& operator=(const Departures&) = delete;

  // Watches fd until the returned handle goes; source is stopped when its peer leaves. The thread
  // starts with the first watch.
  class Watch {
   public:
    Watch(Departures* d, int fd, uint64_t id) : d_(d), fd_(fd), id_(id) {}
    Watch(Watch&& o) noexcept : d_(std::exchange(o.d_, nullptr)), fd_(o.fd_), id_(o.id_) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    Departures* d_;
    int fd_;
    uint64_t id_;
  };
  [[nodiscard]] Watch watch(int fd, std::stop_source source);

  // Ends the thread; later watches are taken but never fire.
  void stop();

 private:
  void run();
  void unwatch(int fd, uint64_t id);

  std::mutex mu_;
  std::map<uint64_t, std::stop_source> watched_;  // by watch id; guarded by mu_
  uint64_t next_id_ = 1;                          // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  Fd epoll_;                                      // the watched sockets, made with the thread
  Fd wake_;                                       // an eventfd in epoll_, to end the thread
  std::thread thread_;
};

}  // namespace ludra::net
