// The only translation unit that includes Beast and Asio (they compile slowly; request_body.h,
// included here alone, holds the reading of bodies and the refused heads): Beast parses requests,
// our own code writes the answers.
//
// A connection's life: a few event-loop threads wait for and read request heads, with no thread
// held while a connection idles; a whole head goes to the handler pool, whose thread reads the
// body, runs the handler and writes the answer with blocking calls; then the connection returns
// to its loop for the next head. A stream handed over (ResponseWriter::hand_over) is written by
// the loop, which also notices its client leaving.
//
// Many pool threads may hold requests, but only a few run at once (RunSlots): a thread gives its
// slot up while it waits (for the client, an outgoing call, a commit) and queues for one again
// after, so under load requests take the processors in turn instead of all at once.
#include "net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/run_slots.h"
#include "base/text.h"
#include "net/conn_writer.h"
#include "net/departures.h"
#include "net/handler_pool.h"
#include "net/listener.h"
#include "net/request_body.h"
#include "net/socket_io.h"
#include "net/stream_queue.h"

namespace ludra::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;
using frame::BodyStream;
using frame::ConnBody;
using frame::is_parse_error;
using frame::Parser;
using frame::Refusal;
using frame::refusal_of;
using frame::sv;

// Handlers block, so the pool is large; threads past the few a quiet server needs retire.
constexpr size_t kHandlerThreads = 256;
constexpr auto kRetireAfter = std::chrono::seconds(10);
// How many handler threads run at once: two per processor, and never fewer than 16, so that on a
// small machine a few threads stuck in waits that keep their slot do not stop the rest; the others
// wait their turn in the order they came.
size_t RunningHandlers() {
  return std::max<size_t>(16, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

// How long a pool thread that has just answered waits for the same client's next request before
// the connection goes back to its loop. Long enough for a client that asks again at once, even on
// a busy machine; short enough that a connection between requests holds no thread.
constexpr auto kNextHeadWait = std::chrono::microseconds(2000);

// What becomes of a connection after the pool's turn.
enum class Next { keep, close, linger, stream };

class Conn;

}  // namespace

std::string status_line(int status) {
  std::string_view reason;
  http::status s = http::int_to_status(static_cast<unsigned>(status));
  if (s != http::status::unknown) reason = sv(http::obsolete_reason(s));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (reason.empty()) return line + "status code " + std::to_string(status) + "\r\n";
  return line + std::string(reason) + "\r\n";
}

// Everything the server shares between its threads.
struct Frame : std::enable_shared_from_this<Frame> {
  Handler handler;
  ServerOptions options;
  std::optional<Listener> listener;  // present from listen() until stop()
  std::thread acceptor;
  bool started = false;
  int port = 0;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> loop_threads;
  size_t next_loop = 0;  // the acceptor's only
  std::unique_ptr<HandlerPool> pool;

  std::mutex mu;
  std::condition_variable cv;
  std::set<Conn*> open;  // connections not yet closed, so stop() can shut them down
  // Set under mu (add() checks it with the open set); read without it where a request passes.
  std::atomic<bool> stopping = false;
  bool accept_done = false;
  Status accept_result;
  Departures departures;  // cancels requests whose clients leave

  void accept_loop();
  void add(Accepted accepted);
  Next serve_request(Conn& c);
  void run_handler(Request& req, ConnWriter& w);
};

struct Server::State : Frame {};

namespace {

// One connection. Its steps on the event loop run on its loop's one thread; while the pool
// serves a request, the loop has nothing pending on it. Kept alive by whatever waits for it: a
// pending wait on the loop, the pool's job, a handed-over stream's handle.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Frame> server, asio::io_context& io, const Accepted& peer)
      : server_(std::move(server)),
        io_(io),
        peer_(peer),
        sock_(io, peer.fd),
        timer_(io),
        head_deadline_(Clock::now() + server_->options.head_timeout) {
    seat_.emplace(server_->departures, peer.fd);
  }
  ~Conn() { release(); }

  int fd() const { return peer_.fd; }
  const Accepted& peer() const { return peer_; }
  Parser& parser() { return *parser_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  Departures::Seat& seat() { return *seat_; }

  // The first request: its head's time counts from the connection's start.
  void start() { begin_head(head_deadline_); }

  // The pool's turn is over (on the loop's thread).
  void resume(Next next) {
    if ((next == Next::keep || next == Next::stream) && !rejoin_loop()) return close();
    switch (next) {
      case Next::keep:
        return wait_next();
      case Next::stream:
        return begin_stream();
      case Next::close:
      case Next::linger:
        return close();
    }
  }

  // The pool's part for a request whose head is whole, and for those that follow it soon.
  void serve() {
    for (;;) {
      Next next = Next::close;
      try {
        next = server_->serve_request(*this);
      } catch (const std::exception& e) {
        // Out of memory and the like: lose this connection, not the process.
        log::line("http: connection from " + peer_.ip + ": " + e.what());
      }
      if (next == Next::linger) drain_before_close(fd());
      if (next != Next::keep || !next_head_here()) return back_to_loop(next);
    }
  }

  // Takes a streaming answer over, on the pool's thread.
  std::shared_ptr<StreamHandle> hand_over(const StreamFraming& framing) {
    if (!stream_) {
      stream_ = std::make_shared<StreamQueue>([weak = weak_from_this(), &io = io_](bool give_up) {
        asio::post(io, [weak, give_up] {
          if (auto c = weak.lock()) give_up ? c->close() : c->flush_stream();
        });
      });
    }
    return stream_->begin(framing);
  }
  void close_after_stream() { stream_->close_after(); }

 private:
  void back_to_loop(Next next) {
    if (server_->stopping) next = Next::close;
    asio::post(io_, [self = shared_from_this(), next] { self->resume(next); });
  }

  void arm_timer(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), t = ++timer_turn_](boost::system::error_code ec) {
      if (ec || t != self->timer_turn_) return;
      self->close();
    });
  }
  void disarm_timer() {
    ++timer_turn_;
    timer_.cancel();
  }

  // Calls then() once the socket has input (or its end); closes on failure.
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

  void new_parser() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(
        server_->options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // A new head whose time runs out at deadline.
  void begin_head(Clock::time_point deadline) {
    new_parser();
    head_deadline_ = deadline;
    arm_timer(deadline);
    read_head();
  }

  // Gives the parser what the buffer holds; the head's bytes leave the buffer once it is whole.
  // need_more (with nothing kept) when it is not yet.
  boost::beast::error_code parse_buffered(size_t& used) {
    boost::beast::error_code ec;
    used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;  // Beast holds no single field longer than 64 KiB
    }
    if (!ec && !parser_->is_header_done()) ec = http::error::need_more;
    return ec;
  }

  // Reads into the buffer what the socket holds now, up to one read's worth: its size, 0 when the
  // client ended or failed, -1 when nothing is there yet.
  ssize_t read_now() {
    auto space = buffer_.prepare(boost::beast::read_size(buffer_, 64 * 1024));
    for (;;) {
      ssize_t n = ::recv(fd(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<size_t>(n));
        return n;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
      return 0;
    }
  }

  // Parses what has come of the head and reads more without waiting; waits for input when none
  // is there.
  void read_head() {
    for (;;) {
      if (buffer_.size() > 0) {
        size_t used = 0;
        boost::beast::error_code ec = parse_buffered(used);
        buffer_.consume(used);
        if (!ec) return head_done();
        if (ec != http::error::need_more) return head_failed(ec);
        if (used > 0) continue;
      }
      ssize_t n = read_now();
      if (n > 0) continue;
      if (n < 0) return when_readable([](Conn& c) { c.read_head(); });
      return close();  // the client ended or failed before the head was whole
    }
  }

  // On the pool's thread, after an answer on a keep-alive connection: waits a moment for the
  // client's next request and keeps the connection when its head comes whole and needs no refusal,
  // so that a busy client's requests skip the two hand-offs between the loop and the pool. Any
  // other case (nothing came, half a head, a head to refuse, the client's end, jobs waiting for a
  // thread) is left to the loop, from what the buffer holds.
  bool next_head_here() {
    HandlerPool& pool = *server_->pool;
    if (pool.backlogged()) return false;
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
    buffer_.consume(used);
    return true;
  }

  void head_done() {
    disarm_timer();
    if (Refusal r = refusal_of(parser_->get()); r.status != 0)
      return refuse_later(r.status, r.text);
    to_pool([](Conn& c) { c.serve(); });
  }

  void head_failed(const boost::beast::error_code& ec) {
    disarm_timer();
    if (ec == http::error::header_limit)
      return refuse_later(431, "request header fields too large");
    if (is_parse_error(ec)) return refuse_later(400, "bad request");
    close();
  }

  // The frame's own answer, sent by the pool: the close after it waits for the client.
  void refuse_later(int status, std::string_view text) {
    to_pool([status, text](Conn& c) {
      refuse(c.fd(), status, text);
      drain_before_close(c.fd());
      c.back_to_loop(Next::close);
    });
  }

  template <class Job>
  void to_pool(Job job) {
    leave_loop();
    if (!server_->pool->post([self = shared_from_this(), job] { job(*self); })) close();
  }

  // While the pool has the connection, the loop's poller does not watch it: input the pool reads
  // itself wakes no loop thread. Back on the loop, input that came meanwhile shows as ready at
  // once, so no wait misses it.
  void leave_loop() {
    (void)sock_.release();
    on_loop_ = false;
  }
  bool rejoin_loop() {
    if (on_loop_) return true;
    boost::system::error_code ec;
    sock_.assign(fd(), ec);
    if (ec) {
      log::line("http: connection from " + peer_.ip + ": " + ec.message());
      return false;
    }
    on_loop_ = true;
    return true;
  }

  // Idle after an answer: the next head's time counts from its first byte, or from now for one
  // already received.
  void wait_next() {
    parser_.reset();
    if (buffer_.size() > 0) return begin_head(Clock::now() + server_->options.head_timeout);
    buffer_.shrink_to_fit();
    arm_timer(Clock::now() + server_->options.idle_timeout);
    when_readable([](Conn& c) {
      c.disarm_timer();
      c.begin_head(Clock::now() + c.server_->options.head_timeout);
    });
  }

  // The loop's part of a handed-over stream: what is queued goes out, and input is watched for
  // the client's end.
  void begin_stream();
  void watch_input();
  void flush_stream();
  void finish_stream();

  void close() {
    if (closed_) return;
    closed_ = true;
    if (stream_) stream_->close();
    disarm_timer();
    release();
    parser_.reset();
    buffer_ = {};
  }

  // Leaves the departures' set and the server's open connections, and closes the socket.
  void release() {
    if (released_) return;
    released_ = true;
    seat_.reset();
    std::lock_guard lock(server_->mu);
    server_->open.erase(this);
    if (on_loop_) {
      boost::system::error_code ignored;
      sock_.close(ignored);
    } else {
      ::close(fd());
    }
    on_loop_ = false;
    server_->cv.notify_all();
  }

  const std::shared_ptr<Frame> server_;
  asio::io_context& io_;
  const Accepted peer_;
  asio::posix::stream_descriptor sock_;
  asio::steady_timer timer_;
  std::optional<Departures::Seat> seat_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Clock::time_point head_deadline_;
  uint64_t timer_turn_ = 0;  // the armed timer's; an older one's expiry is ignored
  uint64_t wait_turn_ = 0;   // the pending wait's; older completions are ignored
  bool closed_ = false;      // loop only
  bool on_loop_ = true;      // sock_ holds the descriptor, watched by the loop's poller
  bool released_ = false;
  bool writing_ = false;  // loop only: a wait to write is pending
  std::string sending_;   // loop only: the piece being written
  size_t sent_ = 0;

  std::shared_ptr<StreamQueue> stream_;  // made at the first hand-over
};

void Conn::begin_stream() {
  if (!stream_->attach()) return close();
  watch_input();
  flush_stream();
}

void Conn::watch_input() {
  when_readable([](Conn& c) {
    // A request sent meanwhile waits in the buffer for the stream's end; the client's end
    // ends the stream.
    for (;;) {
      if (c.buffer_.size() > c.server_->options.max_header_bytes) return c.close();
      auto space = c.buffer_.prepare(16 * 1024);
      ssize_t n = ::recv(c.fd(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        c.buffer_.commit(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c.watch_input();
      return c.close();
    }
  });
}

void Conn::flush_stream() {
  if (closed_ || writing_) return;
  for (;;) {
    if (sent_ == sending_.size()) {
      sending_.clear();
      sent_ = 0;
      bool ended = false;
      stream_->take(sending_, ended);
      if (sending_.empty()) {
        if (ended) finish_stream();
        return;
      }
    }
    ssize_t n =
        ::send(fd(), sending_.data() + sent_, sending_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writing_ = true;
      sock_.async_wait(asio::posix::descriptor_base::wait_write,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         self->writing_ = false;
                         if (self->closed_) return;
                         if (ec) return self->close();
                         self->flush_stream();
                       });
      return;
    }
    return close();
  }
}

void Conn::finish_stream() {
  bool keep = stream_->detach();
  // The input watch ends here; what it read stays in the buffer for the next request.
  ++wait_turn_;
  boost::system::error_code ignored;
  sock_.cancel(ignored);
  if (keep && !server_->stopping) return wait_next();
  close();
}

}  // namespace

void Frame::run_handler(Request& req, ConnWriter& w) {
  std::string failure;
  try {
    handler(req, w);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::line("http: panic serving " + req.remote_addr() + ": " + failure);
  if (!w.committed()) {
    w.replace(500, "internal error");
  } else {
    w.abort();
  }
}

// Serves one request whose head the connection's parser holds, on the pool's thread.
Next Frame::serve_request(Conn& c) {
  Parser& parser = c.parser();
  auto& msg = parser.get();
  // Made only when the handler asks for the request's cancellation; outlives the request.
  std::optional<Departures::Watch> watch;
  Request req(std::string(sv(msg.method_string())), std::string(sv(msg.target())));
  for (const auto& field : msg) req.headers().add(sv(field.name_string()), sv(field.value()));
  req.set_remote(c.peer().ip, c.peer().port);
  bool http10 = msg.version() < 11;
  bool expects_continue = !http10 &&
                          text::ascii_equal_fold(req.headers().get("Expect"), "100-continue") &&
                          !parser.is_done();
  BodyStream stream{c.fd(), options.body_timeout};
  ConnBody body(stream, c.buffer(), parser, expects_continue);
  req.set_body_reader(&body, options.max_body_bytes);
  req.set_stop_source([&watch, &c] {
    std::stop_source source;
    watch.emplace(c.seat().watch(source));
    return source.get_token();
  });

  ConnWriter w(c.fd(), req.method() == "HEAD", msg.keep_alive() && !http10, http10, &req,
               [&c](const StreamFraming& framing) { return c.hand_over(framing); });
  run_handler(req, w);
  if (int status = w.refusal(); status != 0) {
    if (!w.committed()) {
      w.replace(status, status == 413   ? "request body too large"
                        : status == 408 ? "request timeout"
                                        : "bad request");
    }
    w.close_after();
  }
  // Unread body bytes would be taken for the next request.
  bool unread = !parser.is_done();
  if (w.handed_over()) {
    if (unread) c.close_after_stream();
    return Next::stream;
  }
  if (unread) w.close_after();
  w.finish();
  if (unread) return Next::linger;
  return w.reusable() ? Next::keep : Next::close;
}

void Frame::add(Accepted accepted) {
  // Shared with the loop, whose waits need it non-blocking; the pool's calls wait in poll().
  int flags = ::fcntl(accepted.fd, F_GETFL);
  (void)::fcntl(accepted.fd, F_SETFL, flags | O_NONBLOCK);
  asio::io_context& io = *loops[next_loop++ % loops.size()];
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(shared_from_this(), io, accepted);
  } catch (const std::exception& e) {
    ::close(accepted.fd);
    log::line("http: connection from " + accepted.ip + ": " + e.what());
    return;
  }
  {
    std::lock_guard lock(mu);
    if (stopping) return;  // the connection closes as it goes
    open.insert(conn.get());
  }
  asio::post(io, [conn] { conn->start(); });
}

void Frame::accept_loop() {
  // Said once a stall, not at every try: a full descriptor table would fill the log.
  auto on_stall = [](const std::string& reason) {
    log::line("http: accept: " + reason + "; retrying");
  };
  for (;;) {
    Result<Accepted> conn = listener->accept(on_stall);
    if (!conn) {
      std::lock_guard lock(mu);
      accept_done = true;
      accept_result = stopping ? ok() : Status(fail(conn.error()));
      cv.notify_all();
      return;
    }
    add(std::move(*conn));
  }
}

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() { stop(); }

Status Server::listen(std::string_view address) {
  State& st = *state_;
  if (st.started) return fail(Errc::conflict, "server already listening");
  // A write to a closed connection must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Result<Listener> l = Listener::open(address);
  if (!l) return fail(l.error());
  st.listener.emplace(std::move(*l));
  st.started = true;
  st.port = st.listener->port();
  st.pool = std::make_unique<HandlerPool>(kHandlerThreads, RunningHandlers(), kRetireAfter);
  size_t loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (size_t i = 0; i < loops; ++i) {
    st.loops.push_back(std::make_unique<asio::io_context>(1));
    st.keep_running.push_back(asio::make_work_guard(*st.loops.back()));
  }
  for (auto& io : st.loops) {
    st.loop_threads.emplace_back([io = io.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::line(std::string("http: event loop: ") + e.what());
        }
      }
    });
  }
  st.acceptor = std::thread([&st] { st.accept_loop(); });
  return ok();
}

int Server::port() const { return state_->port; }

Status Server::wait() {
  if (!state_->started) return fail(Errc::other, "server not listening");
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->accept_done; });
  return state_->accept_result;
}

void Server::stop() {
  State& st = *state_;
  if (!st.listener) return;
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
  }
  st.listener->close();
  if (st.acceptor.joinable()) st.acceptor.join();
  st.listener.reset();  // new connections are refused from here on
  {
    // Every connection ends: idle ones at once, those in a handler once it returns.
    std::unique_lock lock(st.mu);
    for (Conn* c : st.open) ::shutdown(c->fd(), SHUT_RDWR);
    st.cv.wait(lock, [&] { return st.open.empty(); });
  }
  st.pool->stop();
  st.keep_running.clear();
  for (std::thread& t : st.loop_threads) t.join();
  st.loop_threads.clear();
  st.departures.stop();
}

}  // namespace ludra::net
