// Notices clients that leave while their request is being handled: a blocking handler learns of
// it only when it next writes, so one thread polls the sockets of the requests that asked for a
// cancellation and stops each one's token when its peer closes or resets the connection.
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
  struct Entry {
    uint64_t id;
    std::stop_source source;
  };
  void run();
  void wake();
  void unwatch(int fd, uint64_t id);

  std::mutex mu_;
  std::map<int, Entry> watched_;  // guarded by mu_
  uint64_t next_id_ = 1;          // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  Fd wake_;                       // an eventfd, made with the thread
  std::thread thread_;
};

}  // namespace ludra::net
