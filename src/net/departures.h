// Notices clients that leave while their request is being handled: a blocking handler learns of
// it only when it next writes, so the sockets of the connections whose requests asked for a
// cancellation are watched by one epoll set, and one thread stops the running request's token when
// its peer closes or resets the connection. A connection joins the set at its first such request
// and leaves it when it ends: requests themselves make no system call, and the thread wakes only
// for a departure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  class Seat;

  // Until it goes, the request's source is stopped when its client leaves.
  class Watch {
   public:
    explicit Watch(Seat* seat) : seat_(seat) {}
    Watch(Watch&& o) noexcept : seat_(std::exchange(o.seat_, nullptr)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    Seat* seat_;
  };

  // One connection's place in the set, kept while the connection is served; it must go before
  // the connection's descriptor is closed.
  class Seat {
   public:
    Seat(Departures& d, int fd) : d_(d), fd_(fd) {}
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    // Watches the connection for the request that holds the returned handle; source is stopped
    // at once when the client has already left. The watcher thread starts with the first watch.
    [[nodiscard]] Watch watch(std::stop_source source);

   private:
    friend class Departures;
    Departures& d_;
    const int fd_;
    uint64_t id_ = 0;  // its key in the set once joined; only the connection's thread writes it
    std::mutex mu_;
    std::optional<std::stop_source> running_;  // the watched request's; guarded by mu_
    bool departed_ = false;                    // guarded by mu_
  };

  // Ends the thread; later watches are taken but never fire.
  void stop();

 private:
  // Adds the seat's socket to the set; false when it cannot be watched.
  bool enrol(Seat& seat);
  void leave(Seat& seat);
  void run();

  std::mutex mu_;
  std::map<uint64_t, Seat*> seats_;  // the connections in the set, by key; guarded by mu_
  uint64_t next_id_ = 1;             // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  Fd epoll_;                         // the watched sockets, made with the thread
  Fd wake_;                          // an eventfd in epoll_, to end the thread
  std::thread thread_;
};

}  // namespace ludra::net
