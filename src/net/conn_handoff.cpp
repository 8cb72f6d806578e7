// The connection hands a whole request to the handler pool and gets it back; between requests it
// takes up the next one: on the pool's thread when it comes at once, else in turn among the loop's
// pipelined connections, or once an idle connection has input.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/asio/post.hpp>
// clang-format on

#include "base/log.h"
#include "base/run_slots.h"
#include "net/conn.h"
#include "net/frame.h"
#include "net/handler_pool.h"

namespace ludra::net {

namespace {

// How long a pool thread that has just answered waits for the same client's next request before
// the connection goes back to its loop. Long enough for a client that asks again at once, even on
// a busy machine; short enough that a connection between requests holds no thread.
constexpr auto kNextHeadWait = std::chrono::microseconds(2000);

// How many pipelined requests a loop takes up at a turn.
constexpr size_t kPipelinedPerTurn = 4;

}  // namespace

void Pipelined::run() {
  posted_ = false;
  for (size_t i = 0; i < kPipelinedPerTurn && !waiting_.empty(); ++i) {
    std::shared_ptr<Conn> c = std::move(waiting_.front());
    waiting_.pop_front();
    c->next_pipelined();
  }
  if (!waiting_.empty()) post();
}

void Conn::next_pipelined() {
  if (closed_) return;
  if (server_->memory->holds_share(Held::answer, answer_holder_)) {
    Clock::time_point now = Clock::now();
    if (!share_deadline_) share_deadline_ = now + server_->options.idle_timeout;
    if (now >= *share_deadline_ || server_->stopping) return close();
    return arm_timer(now + kBudgetRetry, [](Conn& c) { c.next_pipelined(); });
  }
  share_deadline_.reset();
  begin_head(Clock::now() + server_->options.head_timeout);
}

void Conn::to_pool() {
  in_pool_ = true;
  // The pool serves a party holding fewer of its threads first: a person's or token's requests
  // by their principal, any other by the client's address.
  std::string party = holder_.principal.empty() ? holder_.address : holder_.principal;
  if (!server_->pool->post([self = shared_from_this()] { self->serve(); }, std::move(party))) {
    in_pool_ = false;
    give_upload_place();
    close();
  }
}

void Conn::serve() {
  for (;;) {
    Next next = Next::close;
    try {
      next = server_->serve_request(*this);
    } catch (const std::exception& e) {
      // Out of memory and the like: lose this connection, not the process.
      log::line("http: connection from " + peer_.ip + ": " + e.what());
    }
    request_.reset();
    body_.reset();
    // The body counted in its party's share until its handler was done with it.
    give_body_claim();
    give_upload_place();
    if (next != Next::keep || !next_head_here()) return back_to_loop(next);
  }
}

bool Conn::next_head_here() {
  HandlerPool& pool = *server_->pool;
  if (pool.backlogged() || out_->busy()) return false;
  parser_.reset();
  if (buffer_.size() == 0) {
    pollfd waits[2] = {{fd(), POLLIN, 0}, {pool.backlog_fd(), POLLIN, 0}};
    timespec wait{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kNextHeadWait).count()};
    int n;
    {
      BlockingWait blocked;
      do {
        n = ::ppoll(waits, pool.backlog_fd() < 0 ? 1 : 2, &wait, nullptr);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0 || waits[0].revents == 0 || pool.backlogged()) return false;
    if (read_now() <= 0) return false;
  }
  if (server_->stopping) return false;
  new_parser();
  size_t used = 0;
  if (parse_buffered(used) || refusal_of(parser_->get()).status != 0) {
    parser_.reset();  // the loop parses it again and answers
    return false;
  }
  make_request();
  if (!parser_->is_done() || server_->memory->holds_share(Held::answer, holder_)) {
    // The loop reads the body, or waits for a thread to read it as it comes, or for the party's
    // answers to drain; it parses the head again from what the buffer holds.
    request_.reset();
    parser_.reset();
    return false;
  }
  buffer_.consume(used);
  return true;
}

void Conn::back_to_loop(Next next) {
  if (server_->stopping) next = Next::close;
  asio::post(io_, [self = shared_from_this(), next] { self->resume(next); });
}

void Conn::resume(Next next) {
  in_pool_ = false;
  if (closed_) return release_all();
  if (next == Next::stream) return begin_stream();
  finish_request(next);
}

std::shared_ptr<StreamHandle> Conn::hand_over(const StreamFraming& framing) {
  if (!stream_) {
    stream_ = std::make_shared<StreamQueue>([weak = weak_from_this(), &io = io_](bool give_up) {
      asio::post(io, [weak, give_up] {
        auto c = weak.lock();
        if (c == nullptr) return;
        if (!give_up) return c->flush();
        // With a reset: a stream framed by the connection's end (HTTP/1.0) must not look whole.
        c->reset();
      });
    });
  }
  return stream_->begin(framing, server_->memory->charge(Held::stream, answer_holder_));
}

void Conn::wait_next() {
  answer_turn_.fetch_add(1, std::memory_order_acq_rel);
  parser_.reset();
  // A request sent with the last one waits with the loop's other pipelined ones.
  if (buffer_.size() > 0) return pipelined_.add(shared_from_this());
  buffer_.shrink_to_fit();
  sync_input_charge();
  arm_close_timer(Clock::now() + server_->options.idle_timeout);
  idle_begins();
  idle_look();
}

void Conn::idle_begins() {
  idle_ticket_ = server_->connections->idle_begins([weak = weak_from_this(), &io = io_] {
    asio::post(io, [weak] {
      // Only if it still waits: a request that began meanwhile goes on.
      if (auto c = weak.lock(); c && c->idle_ticket_ != 0) {
        c->idle_ticket_ = 0;
        c->close();
      }
    });
  });
}

void Conn::idle_ends() {
  server_->connections->idle_ends(idle_ticket_);
  idle_ticket_ = 0;
}

void Conn::idle_look() {
  char probe;
  ssize_t n;
  do {
    n = ::recv(fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    disarm_timer();
    idle_ends();
    return begin_head(Clock::now() + server_->options.head_timeout);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return when_readable([](Conn& c) { c.idle_look(); });
  }
  close();
}

}  // namespace ludra::net
