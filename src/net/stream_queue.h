// Between a handed-over stream's writers, on any thread, and the event loop that sends it: writes
// are framed and queued without waiting, and the loop is woken once for all that came meanwhile.
// Internal to the server frame.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/account.h"
#include "net/conn_writer.h"
#include "net/response_writer.h"

namespace ludra::net {

class StreamQueue : public std::enable_shared_from_this<StreamQueue> {
 public:
  // wake(give_up) asks the loop to look at the queue again, or (give_up) to close the connection
  // because its client fell too far behind. Called under the queue's lock: it may only post.
  explicit StreamQueue(std::function<void(bool give_up)> wake) : wake_(std::move(wake)) {}

  // A handler hands its answer over: the new stream's handle. Writes queue until attach(); what
  // is queued, and what the loop is sending, is charged to charge (a stream's): a write its
  // party's share has no room for ends the stream.
  std::shared_ptr<StreamHandle> begin(const StreamFraming& framing, Charge charge);
  // The connection closes once the stream has ended (the request's body was left unread).
  void close_after();

  // The loop sends from now on; false when the stream was given up already.
  bool attach();
  // Moves what is queued to out, a bounded piece at a time (left empty when nothing is). With
  // nothing queued the loop rests until woken; ended then tells whether the stream is over.
  void take(std::string& out, bool& ended);
  // The loop sent n bytes of what it took.
  void sent(size_t n);
  // The stream is over and sent: whether the connection goes on to its next request.
  bool detach();
  // The connection closed: writes fail from now on, and the loop is never woken again.
  void close();
  // Whether the queue holds a stream's room, and a call for when it has room again (see
  // StreamHandle).
  bool full() const;
  void when_room(std::function<void()> then);

  // Starts a stream handed over before its head went out (ConnWriter::defer): head goes out
  // first as it is, and the pieces written afterwards are framed as framing says; with end, the
  // stream ends with it (a whole answer), in the same step. False when the handle is not a queued
  // stream's, or its stream is over or its client gone.
  static bool start(StreamHandle& handle, const StreamFraming& framing, std::string_view head,
                    bool end = false);

 private:
  friend class QueuedStream;
  Status write(uint64_t turn, std::string_view data);
  Status write_shared(uint64_t turn, std::shared_ptr<const SharedText> text);
  // Queues a piece under the stream's charge; false (the stream given up) when refused.
  bool queue_locked(std::string data);
  bool queue_locked(std::shared_ptr<const SharedText> text);
  void give_up_locked();
  bool gone(uint64_t turn);
  void end(uint64_t turn);
  void abort(uint64_t turn);
  bool start(uint64_t turn, const StreamFraming& framing, std::string_view head, bool end);
  void wake_locked();

  const std::function<void(bool)> wake_;
  mutable std::mutex mu_;
  std::function<void()> on_room_;  // called once the loop has taken what is queued
  StreamFraming framing_;
  // Own bytes, or one copy of a text shared with other streams.
  struct Piece {
    std::string bytes;
    std::shared_ptr<const SharedText> shared;
    size_t size() const { return shared ? shared->text().size() : bytes.size(); }
  };
  std::deque<Piece> queued_;
  size_t queued_bytes_ = 0;
  Charge charge_;          // what is queued and what the loop took and has not sent
  uint64_t turn_ = 0;      // the current stream's; a handle of an earlier one only fails
  bool attached_ = false;  // the loop sends (the handler has returned)
  bool woken_ = false;     // the loop will look at the queue again
  bool gone_ = false;
  bool ended_ = false;
};

}  // namespace ludra::net
