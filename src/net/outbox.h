// A connection's answer on its way out: pieces a handler writes on any thread go out at once when
// the socket takes them and nothing waits before them, else they queue for the connection's event
// loop to send. A producer that runs ahead of its client waits for room, without a run slot, and
// fails once the loop has given the client up. Internal to the server frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "net/account.h"

namespace ludra::net {

// One piece for the loop: bytes, or a range of an open file sent from the page cache.
struct OutPiece {
  std::string bytes;
  Fd file;
  int64_t offset = 0;
  int64_t length = 0;
  bool empty() const { return bytes.empty() && length == 0; }
};

class Outbox {
 public:
  // How much may wait for the loop before a producer that asked for room waits.
  static constexpr size_t kRoom = 256 * 1024;

  // wake asks the loop to send what is queued; it runs under the outbox's lock and may only post.
  // What waits, and what is being sent, is charged to charge (an answer's, under the client's
  // address, then each request's party: set_holder); so is an answer a handler builds whole before
  // it goes (hold). A piece the party's share has no room for is refused, and the client given up.
  Outbox(int fd, Charge charge, std::function<void()> wake)
      : fd_(fd), charge_(std::move(charge)), wake_(std::move(wake)) {
    held_ = charge_.sibling(Held::answer);
  }
  ~Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Sends the pieces, or queues what the socket does not take now. With wait_for_room the caller
  // then waits while more than kRoom is queued. Fails once the client was given up.
  [[nodiscard]] Status push(std::initializer_list<std::string_view> pieces, bool wait_for_room);
  // Queues length bytes of file from offset (the outbox keeps its own descriptor).
  [[nodiscard]] Status push_file(int file, int64_t offset, int64_t length, bool wait_for_room);

  // The loop's: moves the next piece into out; false when nothing is queued, and from then on
  // producers send directly again until they queue more.
  bool take(OutPiece& out);
  // The loop's: n bytes of a piece it took went out (gives them back).
  void sent_bytes(size_t n);
  // An answer being built whole grows by n: false when the party's share has no room for it.
  [[nodiscard]] bool hold(size_t n);
  // The answer built whole is about to be pushed (or dropped): its charge goes.
  void release_held();
  // Whether anything waits to go out or is being sent by the loop.
  bool busy() const;
  // The client is given up: pushes fail, waiting producers wake, what was charged is given back.
  void give_up();
  bool gone() const;
  // The party whose answer goes out next; changed only while nothing is queued.
  void set_holder(ShareHolder holder);
  // Whether what goes out is counted under party now (from any thread: a handler's thread may be
  // setting the next request's party meanwhile).
  bool counts_for(const Party& party) const;

 private:
  // Under mu_: sends what the socket takes now; what is left of pieces starts at skip.
  size_t send_now(std::initializer_list<std::string_view> pieces);
  // False when the party's share has no room for it.
  bool queue(std::string_view data);
  void give_up_locked();
  void wait_room(std::unique_lock<std::mutex>& lock);

  const int fd_;
  Charge charge_;  // what is queued, and the piece the loop is sending
  Charge held_;    // an answer being built whole; guarded by its writer, not by mu_
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::list<OutPiece> queued_;  // a list: an idle connection allocates nothing for it
  size_t queued_bytes_ = 0;     // of the byte pieces in queued_
  bool loop_busy_ = false;      // the loop took a piece it has not finished
  bool woken_ = false;          // a wake is on its way to the loop
  bool gone_ = false;
};

}  // namespace ludra::net
