// The server frame's connection: its steps on an event loop (reading heads and bodies, answering
// what needs no handler, sending what handlers queue) and its turn on the handler pool. Its steps
// are defined by phase: conn_read.cpp reads a request's head and body, answers what the loop
// answers itself and waits for shares; conn_handoff.cpp hands requests to the pool and takes up
// the next one; conn_write.cpp sends answers and streams, lingers and closes. Internal to the
// server frame: those files and server.cpp are the only ones that include it, and with it Beast
// and Asio.
#pragma once

#include <sys/types.h>

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/conn_writer.h"
#include "net/departures.h"
#include "net/listener.h"
#include "net/outbox.h"
#include "net/party_bodies.h"
#include "net/request.h"
#include "net/request_head.h"
#include "net/server.h"
#include "net/shares.h"
#include "net/stream_queue.h"

namespace ludra::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Clock = std::chrono::steady_clock;
using frame::is_parse_error;
using frame::Parser;
using frame::Refusal;
using frame::refusal_of;
using frame::sv;

// What becomes of a connection after the pool's turn.
enum class Next { keep, close, linger, stream };

// How often a request waiting for its share (of the loops' bytes, of the upload places) looks
// again.
constexpr auto kBudgetRetry = std::chrono::milliseconds(100);
// How often a connection that may not read now (its address's heads hold their share, or the
// memory guard sheds its party) looks again: seldom, as a crowd of them may wait at once.
constexpr auto kPauseRetry = std::chrono::seconds(1);

struct Frame;
class Pipelined;

// One connection. Its steps on the event loop run on its loop's one thread; while the pool serves
// a request the loop only sends what the handler queued (and may give the client up). Kept alive
// by whatever waits for it: a pending wait on the loop, the pool's job, a handed-over stream's
// handle, a wake of its outbox.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Frame> server, asio::io_context& io, Pipelined& pipelined,
       const Accepted& peer);
  ~Conn() { release(); }

  int fd() const { return peer_.fd; }
  const Accepted& peer() const { return peer_; }
  Parser& parser() { return *parser_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  Departures::Seat& seat() { return *seat_; }
  Outbox& out() { return *out_; }
  Request& request() { return *request_; }
  // The body the loop read, when it did (the pool's, while it serves).
  std::optional<std::string>& body() { return body_; }
  // The body read here has gone to the handler (or nowhere): its bytes leave the loops' count.
  void give_body_claim();

  // The first request: its head's time counts from the connection's start.
  void start();

  // Its turn among the loop's pipelined connections. While answers its client's address has not
  // taken fill that address's share of the loops' bytes, it answers nothing more (for up to the
  // idle time), so a crowd that reads nothing holds no more than its share.
  void next_pipelined();

  // The pool's turn is over (on the loop's thread).
  void resume(Next next);

  // The pool's part for a request that is whole, and for those that follow it soon.
  void serve();

  // Resets the connection, on its loop, when it belongs to party (the memory guard's).
  void reset_if(const Party& party);

  // What ends the answer of the request being served from outside it (AnswerEnd), on the pool's
  // thread.
  std::shared_ptr<AnswerEnd> answer_end();
  // The turn of the answer being given: it moves whenever one is over (a new request, the wait
  // for the next, the connection's end).
  uint64_t answer_turn() const { return answer_turn_.load(std::memory_order_acquire); }
  // Resets the connection, on its loop, while it still gives the answer of that turn.
  void end_answer(uint64_t turn);

  // Takes a streaming answer over, on the pool's thread.
  std::shared_ptr<StreamHandle> hand_over(const StreamFraming& framing);
  void close_after_stream() { stream_->close_after(); }

 private:
  // Runs on_expiry (with this connection) at deadline unless disarmed or armed again first.
  template <class OnExpiry>
  void arm_timer(Clock::time_point deadline, OnExpiry on_expiry) {
    timer_.expires_at(deadline);
    timer_.async_wait(
        [self = shared_from_this(), t = ++timer_turn_, on_expiry](boost::system::error_code ec) {
          if (ec || t != self->timer_turn_ || self->closed_) return;
          on_expiry(*self);
        });
  }
  void arm_close_timer(Clock::time_point deadline) {
    arm_timer(deadline, [](Conn& c) { c.close(); });
  }
  void disarm_timer() {
    ++timer_turn_;
    timer_.cancel();
  }

  // Calls then() once the socket may have input (or its end); closes on failure.
  template <class Then>
  void when_readable(Then then) {
    sock_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this(), t = ++wait_turn_,
                      then = std::move(then)](boost::system::error_code ec) {
                       if (t != self->wait_turn_ || self->closed_) return;
                       if (ec) return self->close();
                       then(*self);
                     });
  }

  // Reading a request (conn_read.cpp).

  void new_parser();

  // A new head whose time runs out at deadline.
  void begin_head(Clock::time_point deadline);

  // Gives the parser what the buffer holds; the head's bytes leave the buffer once it is whole.
  // need_more (with nothing kept) when it is not yet.
  boost::beast::error_code parse_buffered(size_t& used);

  // Reads into the buffer what the socket holds now, a few KiB at a time (the buffer grows only
  // for a head that needs it, charged to the address as it grows): its size, 0 when the client
  // ended or failed, -1 when nothing is there yet, kPaused when it may not read now (the address's
  // heads hold their share, or the memory guard sheds its party).
  ssize_t read_now();
  static constexpr ssize_t kPaused = -2;
  // The input buffer's charge follows its capacity down.
  void sync_input_charge();

  // Parses what has come of the head and reads more without waiting; waits for input when none
  // is there.
  void read_head();

  void make_request();

  // Whether the route reads its body as it comes, on the handler's thread.
  bool streams_body() const;

  void head_done();

  // A party whose answers wait unsent in their share waits for them to drain, whatever
  // connection it asks on; then the body is read or the request goes to the pool.
  void admit();
  void give_reading();
  void end_upload_wait();

  // Waits for a share that is not free now: then() looks again a moment later, until the wait's
  // deadline, when the request is answered 503.
  template <class Then>
  void wait_for_share(Then then);

  // A request whose handler reads its body as it comes: to the pool once an upload place is free
  // within its holder's share.
  void to_pool_reading();
  void give_upload_place();

  void head_failed(const boost::beast::error_code& ec);

  // The body of a route that takes it whole, read here before a thread is given the request.
  void begin_body();

  void new_body_window();
  void arm_body_timer();
  // The body must bring the floor in every window, and keep its rate.
  void body_timer();
  // The time a body of this size has beyond body_timeout to come whole.
  Clock::duration WholeBodyTime(size_t whole) const;
  // Bytes that came buy time at the minimum rate, never more than a window ahead.
  void body_came(size_t n);

  void read_body();

  // An answer the loop gives itself; the connection goes on as after a handler's.
  void answer_here(const LoopAnswer& a);

  // The frame's own answer to a request it will not serve; the connection closes after it. It
  // counts against the client as a request would.
  void refuse(int status, std::string_view text, std::string_view retry_after = {});

  // Handing a request over, and taking up the next one (conn_handoff.cpp).

  void to_pool();

  // On the pool's thread, after an answer on a keep-alive connection that went out whole: waits a
  // moment for the client's next request and keeps the connection when its head comes whole,
  // needs no refusal and carries no body for the loop to read, so that a busy client's requests
  // skip the two hand-offs between the loop and the pool. Any other case (nothing came, half a
  // head, a head to refuse, a body, the client's end, jobs waiting for a thread) is left to the
  // loop, from what the buffer holds.
  bool next_head_here();

  void back_to_loop(Next next);

  // Idle after an answer: the next head's time counts from its first byte, or from now for one
  // already received.
  void wait_next();
  // Only input that is there ends the idle wait: a readiness the poller reports without any (one
  // left from an earlier registration of the socket) leaves the idle time-out running.
  void idle_look();

  // Writing the answer, and the connection's end (conn_write.cpp).

  // After an answer (or a refusal): once what is queued has gone out, the connection goes on.
  void finish_request(Next next);

  void after_answer();

  // Ends our side and takes what the client still sends, for a short while, before closing.
  void linger();
  void drop_input();

  // The loop's part of a handed-over stream: what is queued goes out, and input is watched for
  // the client's end.
  void begin_stream();
  void watch_input();
  void finish_stream();
  // Sends what the outbox and a handed-over stream hold, as far as the socket takes it.
  void flush();
  // Sends from the piece in hand: true when it went out whole, false when the socket is full
  // (a wait for room is pending then) or the connection closed.
  bool send_piece();

  void close();
  // Closes with a reset: the client cannot take what it got for a whole answer.
  void reset();
  void release_all();

  // Leaves the departures' set and the server's open connections, and closes the socket.
  void release();
  // The wait for the next request, as the server's roll of connections knows it: the longest
  // waiting is closed when new connections need the room.
  void idle_begins();
  void idle_ends();

  const std::shared_ptr<Frame> server_;
  asio::io_context& io_;
  Pipelined& pipelined_;
  const Accepted peer_;
  asio::posix::stream_descriptor sock_;
  asio::steady_timer timer_;
  std::optional<Departures::Seat> seat_;
  std::unique_ptr<Outbox> out_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<Request> request_;
  std::optional<std::string> body_;
  Clock::time_point head_deadline_;
  bool head_timer_ = false;  // loop only: the head's time-out is armed
  bool head_begun_ = false;  // the head has a byte other than an empty line
  size_t window_bytes_ = 0;  // loop only: what the body's current window brought
  uint64_t timer_turn_ = 0;  // the armed timer's; an older one's expiry is ignored
  uint64_t wait_turn_ = 0;   // the pending wait's; older completions are ignored
  bool closed_ = false;      // loop only
  bool in_pool_ = false;     // loop only: a handler's thread has the request
  bool released_ = false;
  const ShareHolder address_;  // the connection's address alone, until a request names more
  ShareHolder holder_;         // the request's client and principal, once its head is in
  ShareHolder answer_holder_;  // whom the answer going out is counted under (its request's)
  size_t body_limit_ = 0;      // the request's body cap, from its route
  bool reading_ = false;       // counts among its address's bodies being read
  bool upload_waits_ = false;  // marked among those waiting for an upload place
  Charge body_charge_;         // under holder_, for the body read here (until the handler ends)
  Charge input_charge_;        // the input buffer's capacity, under the address
  bool upload_place_ = false;  // holds an upload place (the loop, then the pool)
  // Among its party's bodies being read, while its body is read here (loop only).
  PartyBodies::Place body_place_;
  std::optional<Clock::time_point> share_deadline_;  // loop only: the end of a wait for a share
  Clock::time_point window_end_;                     // loop only: of the body's current window
  Clock::time_point rate_deadline_;                  // loop only: what the body's rate has bought
  Clock::time_point body_deadline_;                  // loop only: the whole body's, by its size
  size_t body_whole_ = 0;        // loop only: the body's declared length, else its cap
  bool piece_waits_ = false;     // loop only: reading paused for room for the body's next piece
  std::optional<Next> after_;    // loop only: where the connection goes once its answer is out
  bool writing_ = false;         // loop only: a wait to write is pending
  OutPiece sending_;             // loop only: the piece being written
  bool sending_stream_ = false;  // loop only: the piece came from the stream, not the outbox
  size_t sent_ = 0;
  bool discarded_ = false;    // loop only: input came during a stream and was dropped
  uint64_t idle_ticket_ = 0;  // loop only: the roll's, while waiting for the next request

  std::atomic<uint64_t> answer_turn_{0};  // see answer_turn()

  std::shared_ptr<StreamQueue> stream_;  // made at the first hand-over
  bool streaming_ = false;               // loop only: a handed-over stream is attached
};

}  // namespace ludra::net
