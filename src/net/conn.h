// The server frame's connection: its steps on an event loop (reading heads and bodies, answering
// what needs no handler, sending what handlers queue) and its turn on the handler pool, with the
// state the server's threads share. Included by server.cpp alone, which keeps Beast and Asio in
// one translation unit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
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
#include <deque>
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
#include "net/outbox.h"
#include "net/request_body.h"
#include "net/server.h"
#include "net/shares.h"
#include "net/socket_io.h"
#include "net/stream_queue.h"

namespace ludra::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Clock = std::chrono::steady_clock;
using frame::BodyStream;
using frame::ConnBody;
using frame::is_parse_error;
using frame::Parser;
using frame::Refusal;
using frame::refusal_of;
using frame::sv;

// Threads past the few a quiet server needs retire.
constexpr auto kRetireAfter = std::chrono::seconds(10);
// How many handler threads run at once: two per processor, and never fewer than 16, so that on a
// small machine a few threads stuck in waits that keep their slot do not stop the rest; the others
// wait their turn in the order they came.
inline size_t RunningHandlers() {
  return std::max<size_t>(16, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

// How long a pool thread that has just answered waits for the same client's next request before
// the connection goes back to its loop. Long enough for a client that asks again at once, even on
// a busy machine; short enough that a connection between requests holds no thread.
constexpr auto kNextHeadWait = std::chrono::microseconds(2000);

// What becomes of a connection after the pool's turn.
enum class Next { keep, close, linger, stream };

class Conn;

// How many pipelined requests a loop takes up at a turn.
constexpr size_t kPipelinedPerTurn = 4;

// One loop's connections whose next request already waits in their buffer (clients pipelining):
// they take turns a few at a time, all of them together as one of the loop's jobs, so that
// however many connections pipeline, their piles delay a fresh request on the same loop by a few
// answers at most. Used on its loop's thread only.
class Pipelined {
 public:
  explicit Pipelined(asio::io_context& io) : io_(io) {}
  void add(std::shared_ptr<Conn> c) {
    waiting_.push_back(std::move(c));
    if (!posted_) post();
  }

 private:
  void post() {
    posted_ = true;
    asio::post(io_, [this] { run(); });
  }
  void run();

  asio::io_context& io_;
  std::deque<std::shared_ptr<Conn>> waiting_;
  bool posted_ = false;
};

// Everything the server shares between its threads.
struct Frame : std::enable_shared_from_this<Frame> {
  Handler handler;
  ServerOptions options;
  std::optional<Listener> listener;  // present from listen() until stop()
  std::thread acceptor;
  bool started = false;
  int port = 0;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<Pipelined>> pipelined;  // one for each loop, in the same order
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> loop_threads;
  size_t next_loop = 0;  // the acceptor's only
  std::unique_ptr<HandlerPool> pool;
  std::unique_ptr<Shares> bytes;    // what the loops hold for bodies and answers
  std::unique_ptr<Shares> uploads;  // handler threads reading a body as it comes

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

// The authority of an absolute-form target names the host, whatever Host says.
inline std::string target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/') return {};
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// How much of a body the loop reads into place at a time.
constexpr size_t kBodyPiece = 64 * 1024;
// Bodies up to this size (claims, logins) may take the part of the loops' bytes kept for them.
constexpr size_t kSmallBody = 64 * 1024;
// How often a request waiting for its share (of the loops' bytes, of the upload places) looks
// again.
constexpr auto kBudgetRetry = std::chrono::milliseconds(100);
// What a request that waited for its share in vain is told to wait before it asks again.
constexpr std::string_view kRetryAfter = "2";
// How long a connection closed after a refusal or an unread body still takes (and drops) input, so
// that the client reads its answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

// One connection. Its steps on the event loop run on its loop's one thread; while the pool serves
// a request the loop only sends what the handler queued (and may give the client up). Kept alive
// by whatever waits for it: a pending wait on the loop, the pool's job, a handed-over stream's
// handle, a wake of its outbox.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Frame> server, asio::io_context& io, Pipelined& pipelined,
       const Accepted& peer)
      : server_(std::move(server)),
        io_(io),
        pipelined_(pipelined),
        peer_(peer),
        sock_(io, peer.fd),
        timer_(io),
        head_deadline_(Clock::now() + server_->options.head_timeout),
        address_{peer.ip, ""} {
    seat_.emplace(server_->departures, peer.fd);
  }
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
  void give_body_claim() {
    server_->bytes->give(holder_, body_claim_);
    body_claim_ = 0;
  }

  // The first request: its head's time counts from the connection's start.
  void start() {
    out_ = std::make_unique<Outbox>(fd(), *server_->bytes, address_,
                                    [weak = weak_from_this(), &io = io_] {
                                      asio::post(io, [weak] {
                                        if (auto c = weak.lock()) c->flush();
                                      });
                                    });
    begin_head(head_deadline_);
  }

  // Its turn among the loop's pipelined connections. While answers its client's address has not
  // taken fill that address's share of the loops' bytes, it answers nothing more (for up to the
  // idle time), so a crowd that reads nothing holds no more than its share.
  void next_pipelined() {
    if (closed_) return;
    const Shares& bytes = *server_->bytes;
    if (bytes.held_by_address(peer_.ip) >= bytes.limits().per_holder) {
      Clock::time_point now = Clock::now();
      if (!share_deadline_) share_deadline_ = now + server_->options.idle_timeout;
      if (now >= *share_deadline_ || server_->stopping) return close();
      return arm_timer(now + kBudgetRetry, [](Conn& c) { c.next_pipelined(); });
    }
    share_deadline_.reset();
    begin_head(Clock::now() + server_->options.head_timeout);
  }

  // The pool's turn is over (on the loop's thread).
  void resume(Next next) {
    in_pool_ = false;
    if (closed_) return release_all();
    if (next == Next::stream) return begin_stream();
    finish_request(next);
  }

  // The pool's part for a request that is whole, and for those that follow it soon.
  void serve() {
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
      give_upload_place();
      if (next != Next::keep || !next_head_here()) return back_to_loop(next);
    }
  }

  // Takes a streaming answer over, on the pool's thread.
  std::shared_ptr<StreamHandle> hand_over(const StreamFraming& framing) {
    if (!stream_) {
      stream_ = std::make_shared<StreamQueue>([weak = weak_from_this(), &io = io_](bool give_up) {
        asio::post(io, [weak, give_up] {
          auto c = weak.lock();
          if (c == nullptr) return;
          if (!give_up) return c->flush();
          // With a reset: a stream framed by the connection's end (HTTP/1.0) must not look whole.
          ::linger now{1, 0};
          (void)::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
          c->close();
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

  void new_parser() {
    parser_.emplace();
    head_begun_ = false;
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(
        server_->options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // A new head whose time runs out at deadline.
  void begin_head(Clock::time_point deadline) {
    new_parser();
    head_deadline_ = deadline;
    disarm_timer();
    head_timer_ = false;
    read_head();
  }

  // Gives the parser what the buffer holds; the head's bytes leave the buffer once it is whole.
  // need_more (with nothing kept) when it is not yet.
  boost::beast::error_code parse_buffered(size_t& used) {
    boost::beast::error_code ec;
    used = 0;
    if (!head_begun_) {
      // Empty lines before a request line are ignored (a client may end a body with a stray
      // CRLF); they leave the buffer as they are found.
      auto bytes = buffer_.data();
      const char* at = static_cast<const char*>(bytes.data());
      size_t blank = 0;
      while (blank < bytes.size() && (at[blank] == '\r' || at[blank] == '\n')) ++blank;
      buffer_.consume(blank);
      if (buffer_.size() == 0) return http::error::need_more;
      head_begun_ = true;
    }
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;  // Beast holds no single field longer than 64 KiB
    }
    if (!ec && !parser_->is_header_done()) ec = http::error::need_more;
    return ec;
  }

  // Reads into the buffer what the socket holds now, a few KiB at a time (the buffer grows only
  // for a head that needs it): its size, 0 when the client ended or failed, -1 when nothing is
  // there yet.
  ssize_t read_now() {
    size_t room = std::max<size_t>(4096, buffer_.capacity() - buffer_.size());
    auto space = buffer_.prepare(std::min<size_t>(room, 64 * 1024));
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
        if (buffer_.size() > server_->options.max_header_bytes) {
          return head_failed(http::error::header_limit);
        }
      }
      ssize_t n = read_now();
      if (n > 0) continue;
      if (n < 0) {
        // The head's deadline needs a timer only once the head waits for input: a head already
        // whole in the buffer costs none.
        if (!head_timer_) {
          head_timer_ = true;
          arm_close_timer(head_deadline_);
        }
        return when_readable([](Conn& c) { c.read_head(); });
      }
      return close();  // the client ended or failed before the head was whole
    }
  }

  void make_request() {
    auto& msg = parser_->get();
    request_.emplace(std::string(sv(msg.method_string())), std::string(sv(msg.target())));
    Headers& headers = request_->headers();
    for (const auto& field : msg) headers.add(sv(field.name_string()), sv(field.value()));
    if (std::string authority = target_authority(request_->target()); !authority.empty()) {
      headers.set("Host", authority);
    }
    request_->set_remote(peer_.ip, peer_.port);
    holder_ = address_;
    if (const auto& principal_of = server_->options.principal_of; principal_of) {
      // Only a digest of the credential is kept.
      if (std::string p = principal_of(*request_); !p.empty()) {
        holder_.principal = std::to_string(std::hash<std::string>{}(p));
      }
    }
  }

  // Whether the route reads its body as it comes, on the handler's thread.
  bool streams_body() const {
    const auto& pick = server_->options.streams_body;
    return pick && pick(request_->method(), request_->path());
  }

  // On the pool's thread, after an answer on a keep-alive connection that went out whole: waits a
  // moment for the client's next request and keeps the connection when its head comes whole,
  // needs no refusal and carries no body for the loop to read, so that a busy client's requests
  // skip the two hand-offs between the loop and the pool. Any other case (nothing came, half a
  // head, a head to refuse, a body, the client's end, jobs waiting for a thread) is left to the
  // loop, from what the buffer holds.
  bool next_head_here() {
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
    if (!parser_->is_done()) {
      // The loop reads the body, or waits for a thread to read it as it comes; it parses the
      // head again from what the buffer holds.
      request_.reset();
      parser_.reset();
      return false;
    }
    buffer_.consume(used);
    return true;
  }

  void head_done() {
    disarm_timer();
    if (Refusal r = refusal_of(parser_->get()); r.status != 0) return refuse(r.status, r.text);
    make_request();
    LoopAnswer answer;
    if (server_->options.answer_on_loop && server_->options.answer_on_loop(*request_, answer)) {
      return answer_here(answer);
    }
    if (parser_->is_done()) return to_pool();
    // A body declared larger than its route takes is refused before any of it is read.
    boost::optional<uint64_t> declared = parser_->content_length();
    share_deadline_.reset();
    if (streams_body()) {
      if (declared && *declared > server_->options.max_upload_bytes) {
        return refuse(413, "request body too large");
      }
      return to_pool_reading();
    }
    if (declared && *declared > server_->options.max_body_bytes) {
      return refuse(413, "request body too large");
    }
    begin_body();
  }

  // Waits for a share that is not free now: then() looks again a moment later, until the wait's
  // deadline, when the request is answered 503.
  template <class Then>
  void wait_for_share(Then then) {
    if (server_->stopping) return close();
    Clock::time_point now = Clock::now();
    if (!share_deadline_) share_deadline_ = now + server_->options.share_wait;
    if (now >= *share_deadline_) return refuse(503, "server busy", kRetryAfter);
    arm_timer(std::min(now + kBudgetRetry, *share_deadline_), then);
  }

  // A request whose handler reads its body as it comes: to the pool once an upload place is free
  // within its holder's share.
  void to_pool_reading() {
    if (!server_->uploads->try_take(holder_, 1)) {
      return wait_for_share([](Conn& c) { c.to_pool_reading(); });
    }
    upload_place_ = true;
    to_pool();
  }
  void give_upload_place() {
    if (!upload_place_) return;
    upload_place_ = false;
    server_->uploads->give(holder_, 1);
  }

  void head_failed(const boost::beast::error_code& ec) {
    disarm_timer();
    if (ec == http::error::header_limit) return refuse(431, "request header fields too large");
    if (is_parse_error(ec)) return refuse(400, "bad request");
    close();
  }

  // The body of a route that takes it whole, read here before a thread is given the request.
  void begin_body() {
    // A body of declared length claims all of it at once, so that one begun always has room to
    // end; one in chunks claims a piece at a time.
    boost::optional<uint64_t> declared = parser_->content_length();
    size_t want = declared ? static_cast<size_t>(*declared) : kBodyPiece;
    if (!server_->bytes->try_take(holder_, want)) {
      return wait_for_share([](Conn& c) { c.begin_body(); });
    }
    body_claim_ = want;
    body_.emplace();
    auto& msg = parser_->get();
    if (msg.version() >= 11 &&
        text::ascii_equal_fold(request_->headers().get("Expect"), "100-continue") &&
        buffer_.size() == 0) {
      // The client waits for this before sending the body.
      (void)out_->push({"HTTP/1.1 100 Continue\r\n\r\n"}, false);
    }
    rate_deadline_ = Clock::now() + server_->options.body_timeout;
    new_body_window();
    read_body();
  }

  void new_body_window() {
    window_bytes_ = 0;
    window_end_ = Clock::now() + server_->options.body_timeout;
    arm_body_timer();
  }
  void arm_body_timer() {
    Clock::time_point at = window_end_;
    if (server_->options.body_min_rate > 0) at = std::min(at, rate_deadline_);
    arm_timer(at, [](Conn& c) { c.body_timer(); });
  }
  // The body must bring the floor in every window, and keep its rate.
  void body_timer() {
    Clock::time_point now = Clock::now();
    if (server_->options.body_min_rate > 0 && now >= rate_deadline_) {
      return refuse(408, "request timeout");
    }
    if (now < window_end_) return arm_body_timer();
    if (!frame::body_window_kept(*parser_, server_->options.body_floor_bytes, window_bytes_)) {
      return refuse(408, "request timeout");
    }
    new_body_window();
  }
  // Bytes that came buy time at the minimum rate, never more than a window ahead.
  void body_came(size_t n) {
    window_bytes_ += n;
    size_t rate = server_->options.body_min_rate;
    if (rate == 0) return;
    auto bought = std::chrono::nanoseconds(static_cast<int64_t>(n * (1'000'000'000 / rate)));
    rate_deadline_ = std::min(rate_deadline_ + std::chrono::duration_cast<Clock::duration>(bought),
                              Clock::now() + server_->options.body_timeout);
  }

  void read_body() {
    Parser& p = *parser_;
    std::string& body = *body_;
    for (;;) {
      if (p.is_done()) {
        disarm_timer();
        return to_pool();
      }
      size_t piece = kBodyPiece;
      if (auto left = p.content_length_remaining(); left) {
        piece = static_cast<size_t>(std::min<uint64_t>(*left, kBodyPiece));
      }
      size_t old = body.size();
      if (old + piece > body_claim_) {
        // A body in chunks claims its next piece; none is waited for midway.
        if (!server_->bytes->try_take(holder_, kBodyPiece)) {
          return refuse(503, "server busy", kRetryAfter);
        }
        body_claim_ += kBodyPiece;
      }
      body.resize(old + piece);
      p.get().body().data = body.data() + old;
      p.get().body().size = piece;
      boost::beast::error_code ec = http::error::need_more;
      size_t used = 0;
      if (buffer_.size() > 0) {
        ec = {};
        try {
          used = p.put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          ec = http::error::bad_field;  // an oversized trailer field
        }
        buffer_.consume(used);
      }
      size_t got = piece - p.get().body().size;
      body.resize(old + got);
      p.get().body().data = nullptr;
      if (got > 0) body_came(got);
      if (body.size() > server_->options.max_body_bytes) {
        return refuse(413, "request body too large");
      }
      if (ec == http::error::need_buffer) ec = {};
      if (!ec || used > 0 || got > 0) {
        if (ec && ec != http::error::need_more) return refuse(400, "bad request");
        continue;
      }
      if (ec != http::error::need_more) return refuse(400, "bad request");
      ssize_t n = read_now();
      if (n > 0) continue;
      if (n < 0) return when_readable([](Conn& c) { c.read_body(); });
      return close();  // the client ended or failed before the body was whole
    }
  }

  // An answer the loop gives itself; the connection goes on as after a handler's.
  void answer_here(const LoopAnswer& a) {
    auto& msg = parser_->get();
    bool http10 = msg.version() < 11;
    ConnWriter w(fd(), *out_, request_->method() == "HEAD", msg.keep_alive() && !http10, http10);
    w.set_status(a.status);
    if (!a.content_type.empty()) w.headers().set("Content-Type", a.content_type);
    (void)w.write(a.body);
    bool unread = !parser_->is_done();
    if (unread) w.close_after();
    w.finish();
    request_.reset();
    finish_request(unread ? Next::linger : w.reusable() ? Next::keep : Next::close);
  }

  // The frame's own answer to a request it will not serve; the connection closes after it. It
  // counts against the client as a request would.
  void refuse(int status, std::string_view text, std::string_view retry_after = {}) {
    disarm_timer();
    if (server_->options.on_refusal && !server_->options.on_refusal(peer_.ip)) {
      status = 429;
      text = "rate limit exceeded";
      retry_after = "1";
    }
    give_body_claim();
    body_.reset();
    request_.reset();
    (void)out_->push({refusal_text(status, text, retry_after)}, false);
    finish_request(Next::linger);
  }

  void to_pool() {
    in_pool_ = true;
    if (!server_->pool->post([self = shared_from_this()] { self->serve(); })) {
      in_pool_ = false;
      give_upload_place();
      close();
    }
  }

  // After an answer (or a refusal): once what is queued has gone out, the connection goes on.
  void finish_request(Next next) {
    after_ = next;
    if (out_->busy()) return flush();
    after_answer();
  }

  void after_answer() {
    Next next = *after_;
    after_.reset();
    if (server_->stopping) next = Next::close;
    switch (next) {
      case Next::keep:
        return wait_next();
      case Next::linger:
        return linger();
      case Next::stream:
        return begin_stream();
      case Next::close:
        return close();
    }
  }

  // Ends our side and takes what the client still sends, for a short while, before closing.
  void linger() {
    ::shutdown(fd(), SHUT_WR);
    arm_close_timer(Clock::now() + kLinger);
    drop_input();
  }
  void drop_input() {
    char scrap[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd(), scrap, sizeof scrap, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return when_readable([](Conn& c) { c.drop_input(); });
      }
      return close();
    }
  }

  // Idle after an answer: the next head's time counts from its first byte, or from now for one
  // already received.
  void wait_next() {
    parser_.reset();
    // A request sent with the last one waits with the loop's other pipelined ones.
    if (buffer_.size() > 0) return pipelined_.add(shared_from_this());
    buffer_.shrink_to_fit();
    arm_close_timer(Clock::now() + server_->options.idle_timeout);
    idle_look();
  }
  // Only input that is there ends the idle wait: a readiness the poller reports without any (one
  // left from an earlier registration of the socket) leaves the idle time-out running.
  void idle_look() {
    char probe;
    ssize_t n;
    do {
      n = ::recv(fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      disarm_timer();
      return begin_head(Clock::now() + server_->options.head_timeout);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return when_readable([](Conn& c) { c.idle_look(); });
    }
    close();
  }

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

  void close() {
    if (closed_) return;
    closed_ = true;
    if (out_) out_->give_up();
    if (stream_) stream_->close();
    disarm_timer();
    server_->bytes->give(address_, sending_.bytes.size() - std::min(sent_, sending_.bytes.size()));
    sending_ = {};
    if (in_pool_) {
      // The handler's thread still uses the connection: it fails on its next read or write, and
      // its return releases the rest.
      ::shutdown(fd(), SHUT_RDWR);
      return;
    }
    release_all();
  }
  void release_all() {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    give_body_claim();
    body_.reset();
    request_.reset();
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
    boost::system::error_code ignored;
    sock_.close(ignored);
    server_->cv.notify_all();
  }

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
  const ShareHolder address_;  // the client's address alone: its answers are counted under it
  ShareHolder holder_;         // the request's address and principal, once its head is in
  size_t body_claim_ = 0;      // of the loops' bytes, under holder_, for the body read here
  bool upload_place_ = false;  // holds an upload place (the loop, then the pool)
  std::optional<Clock::time_point> share_deadline_;  // loop only: the end of a wait for a share
  Clock::time_point window_end_;                     // loop only: of the body's current window
  Clock::time_point rate_deadline_;                  // loop only: what the body's rate has bought
  std::optional<Next> after_;  // loop only: where the connection goes once its answer is out
  bool writing_ = false;       // loop only: a wait to write is pending
  OutPiece sending_;           // loop only: the piece being written
  size_t sent_ = 0;
  bool discarded_ = false;  // loop only: input came during a stream and was dropped

  std::shared_ptr<StreamQueue> stream_;  // made at the first hand-over
  bool streaming_ = false;               // loop only: a handed-over stream is attached
};

void Pipelined::run() {
  posted_ = false;
  for (size_t i = 0; i < kPipelinedPerTurn && !waiting_.empty(); ++i) {
    std::shared_ptr<Conn> c = std::move(waiting_.front());
    waiting_.pop_front();
    c->next_pipelined();
  }
  if (!waiting_.empty()) post();
}

void Conn::begin_stream() {
  if (!stream_->attach()) return close();
  streaming_ = true;
  watch_input();
  flush();
}

void Conn::watch_input() {
  when_readable([](Conn& c) {
    // What a client sends during a stream is its next request (a client that had its answer whole
    // may ask again before the loop has seen the stream's end): it is kept for after the stream, up
    // to a head's size. Beyond that it is dropped, and the connection closes after the stream, as a
    // request among it is lost. The client's end ends the stream.
    for (;;) {
      ssize_t n;
      if (!c.discarded_ && c.buffer_.size() < c.server_->options.max_header_bytes) {
        n = c.read_now();
        if (n == -1) return c.watch_input();
        if (n > 0) continue;
        return c.close();
      }
      char scrap[16 * 1024];
      n = ::recv(c.fd(), scrap, sizeof scrap, MSG_DONTWAIT);
      if (n > 0) {
        c.discarded_ = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c.watch_input();
      return c.close();
    }
  });
}

bool Conn::send_piece() {
  for (;;) {
    ssize_t n;
    if (sending_.file.valid()) {
      if (sending_.length == 0) return true;
      off_t at = sending_.offset;
      n = ::sendfile(fd(), sending_.file.get(), &at,
                     static_cast<size_t>(std::min<int64_t>(sending_.length, 1 << 20)));
      if (n == 0) {
        // The file ended before its length: the answer cannot end properly.
        close();
        return false;
      }
      if (n > 0) {
        sending_.offset += n;
        sending_.length -= n;
        continue;
      }
    } else {
      if (sent_ == sending_.bytes.size()) return true;
      n = ::send(fd(), sending_.bytes.data() + sent_, sending_.bytes.size() - sent_,
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
        server_->bytes->give(address_, static_cast<size_t>(n));
        continue;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A client that takes no byte for the send time-out is given up, with a reset: what the
      // kernel still holds for it is dropped too, and the client learns of it through a closed
      // window.
      writing_ = true;
      arm_timer(Clock::now() + server_->options.send_timeout, [](Conn& c) {
        ::linger now{1, 0};
        (void)::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        c.close();
      });
      sock_.async_wait(asio::posix::descriptor_base::wait_write,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         self->writing_ = false;
                         if (self->closed_) return;
                         if (ec) return self->close();
                         self->disarm_timer();
                         self->flush();
                       });
      return false;
    }
    close();
    return false;
  }
}

void Conn::flush() {
  if (closed_ || writing_) return;
  for (;;) {
    if (!send_piece()) return;
    sending_ = {};
    sent_ = 0;
    if (out_->take(sending_)) continue;
    if (streaming_) {
      bool ended = false;
      stream_->take(sending_.bytes, ended);
      if (!sending_.bytes.empty()) {
        server_->bytes->take(address_, sending_.bytes.size());
        continue;
      }
      if (ended) finish_stream();
      return;
    }
    if (after_ && !in_pool_) after_answer();
    return;
  }
}

void Conn::finish_stream() {
  bool keep = stream_->detach() && !discarded_;
  streaming_ = false;
  // The input watch ends here.
  ++wait_turn_;
  boost::system::error_code ignored;
  sock_.cancel(ignored);
  if (keep && !server_->stopping) return wait_next();
  close();
}

}  // namespace ludra::net
