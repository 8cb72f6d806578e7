// The only translation unit that includes Beast (it compiles slowly): Beast parses requests, our
// own code writes the answers.
#include "net/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
// clang-format on

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/errno_text.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "net/departures.h"
#include "net/listener.h"

namespace ludra::net {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

using Clock = std::chrono::steady_clock;

// Waits until fd has input (or its end, or an error) by the deadline; false when the deadline
// came first.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read itself report it
    if (n == 0 && left.count() == 0) return false;
  }
}

// Blocking receives on fd give up after `timeout` without input (EAGAIN): the idle wait between
// requests, without a poll before each request.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  const auto ms = std::max<int64_t>(timeout.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Waits for the next request's first bytes on a keep-alive connection and takes what has come;
// false when the client closed, failed or sent nothing within the receive time-out.
bool receive_next(int fd, boost::beast::flat_buffer& buffer) {
  constexpr size_t kFirstRead = 16 * 1024;
  for (;;) {
    auto space = buffer.prepare(kFirstRead);
    ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n > 0) {
      buffer.commit(static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Beast's blocking-read stream concept over a plain socket descriptor.
struct FdStream {
  int fd;
  // While set, a read that would wait past it fails with timed_out instead.
  std::optional<Clock::time_point> deadline;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      // A head has a deadline: input that is there already is taken without waiting for it,
      // and only then does the read wait, until the deadline. A body waits as long as it takes;
      // the socket's receive time-out (the idle wait's) only makes its receive start over.
      for (;;) {
        ssize_t n = ::recv(fd, b.data(), b.size(), deadline ? MSG_DONTWAIT : 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (deadline && !readable_by(fd, *deadline)) {
            ec = boost::asio::error::timed_out;
            return 0;
          }
          continue;
        }
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

using Parser = http::request_parser<http::buffer_body>;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool is_parse_error(const boost::beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  if (ec.category() != category) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Writes every byte of (at most three) pieces in one go, or fails (the client is gone).
Status send_all(int fd, std::initializer_list<std::string_view> pieces) {
  iovec iov[3];
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == std::size(iov)) return fail(Errc::other, "send_all: too many pieces");
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  iovec* cur = iov;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errc::unavailable, "write: " + errno_text(errno));
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return ok();
}

bool allows_body(int status) { return status >= 200 && status != 204 && status != 304; }

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value may not break the head: CR and LF become blanks.
std::string clean_value(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

std::string status_line(int status) {
  std::string_view reason;
  http::status s = http::int_to_status(static_cast<unsigned>(status));
  if (s != http::status::unknown) reason = sv(http::obsolete_reason(s));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (reason.empty()) return line + "status code " + std::to_string(status) + "\r\n";
  return line + std::string(reason) + "\r\n";
}

std::string hex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[n & 15]);
    n >>= 4;
  } while (n != 0);
  return s;
}

// The answer on one connection: held until the handler returns, or sent piece by piece once
// streaming.
class ConnWriter : public ResponseWriter {
 public:
  // request, when given, is the one answered: a body the frame refuses decides the status.
  ConnWriter(int fd, bool head, bool keep_alive, bool http10, const Request* request = nullptr)
      : fd_(fd), head_(head), keep_alive_(keep_alive), http10_(http10), request_(request) {}

  Headers& headers() override { return headers_; }
  void set_status(int code) override {
    if (!committed_) status_ = code;
  }
  // The status the client gets, also when the frame replaces the handler's answer after it
  // returns: layers that look at the answer afterwards (the audit) record what was sent.
  int status() const override {
    if (committed_) return status_;
    if (int refused = refusal(); refused != 0) return refused;
    return sendable(status_);
  }
  // The status the frame answers in place of the handler because reading the body failed, 0 when
  // it did not.
  int refusal() const { return request_ == nullptr ? 0 : request_->body_failure(); }
  bool committed() const override { return committed_; }

  Status write(std::string_view data) override {
    if (failed_ || aborted_) return fail(Errc::unavailable, "client gone");
    if (ended_) return fail(Errc::other, "answer already ended");
    if (!streaming_) {
      held_.append(data);
      return ok();
    }
    return send_piece(data);
  }

  Status stream() override {
    if (streaming_) return ok();
    streaming_ = true;
    std::string head = build_head(true);
    std::string held = std::move(held_);
    held_.clear();
    // What is held goes out with the head, so that a short answer flushed whole (a relayed model
    // answer, the first line of a stream) reaches the client in one piece.
    bool with_body = !held.empty() && !head_ && allows_body(status_);
    if (with_body && chunked_) {
      head += hex(held.size()) + "\r\n";
      if (failed_) return fail(Errc::unavailable, "client gone");
      Status st = send_all(fd_, {head, held, "\r\n"});
      if (!st) failed_ = true;
      return st;
    }
    if (with_body && (declared_ < 0 || static_cast<int64_t>(held.size()) <= declared_)) {
      written_ += static_cast<int64_t>(held.size());
      return send(head, held);
    }
    if (Status st = send(head, ""); !st) return st;
    return send_piece(held);
  }

  Status flush() override { return stream(); }

  bool client_gone() override {
    if (failed_) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Replaces an answer not yet sent with the frame's own plain-text one and closes afterwards.
  void replace(int status, std::string_view text) {
    status_ = status;
    headers_.clear();
    headers_.set("Content-Type", kDefaultContentType);
    headers_.set("X-Content-Type-Options", "nosniff");
    held_ = std::string(text) + "\n";
    keep_alive_ = false;
  }

  void close_after() { keep_alive_ = false; }

  void abort() override {
    if (!committed_ || aborted_ || ended_) return;
    aborted_ = true;
    keep_alive_ = false;
    // A reset rather than an orderly close: a body framed by the connection's end (HTTP/1.0)
    // would otherwise look complete.
    linger l{1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  // Ends the answer: sends a held one whole, or ends a stream.
  void finish() {
    if (!committed_) {
      std::string head = build_head(false);
      bool body = !head_ && allows_body(status_);
      (void)send(head, body ? std::string_view(held_) : std::string_view());
      return;
    }
    end();
  }

  void end() override {
    if (!streaming_ || failed_ || aborted_ || ended_) return;
    ended_ = true;
    if (chunked_) {
      (void)send("0\r\n\r\n", "");
    } else if (allows_body(status_) && !head_ && (declared_ < 0 || written_ != declared_)) {
      // The client can only tell the end of such a body by the connection closing.
      keep_alive_ = false;
    }
  }

  bool reusable() const { return keep_alive_ && !failed_; }

 private:
  Status send(std::string_view a, std::string_view b) {
    if (failed_) return fail(Errc::unavailable, "client gone");
    Status st = send_all(fd_, {a, b});
    if (!st) failed_ = true;
    return st;
  }

  Status send_piece(std::string_view data) {
    if (data.empty() || head_ || !allows_body(status_)) return ok();
    if (chunked_) {
      std::string size = hex(data.size()) + "\r\n";
      if (failed_) return fail(Errc::unavailable, "client gone");
      Status st = send_all(fd_, {size, data, "\r\n"});
      if (!st) failed_ = true;
      return st;
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      keep_alive_ = false;
      return fail(Errc::other, "http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    return send(data, "");
  }

  // The status line and fields; decides how the body is framed.
  std::string build_head(bool streamed) {
    committed_ = true;
    status_ = sendable(status_);
    Headers h = headers_;
    // A stream may say that the connection stays (an event stream does); anything else about the
    // connection is the frame's to say.
    bool says_keep_alive = streamed && text::ascii_equal_fold(h.get("Connection"), "keep-alive");
    h.remove("Transfer-Encoding");
    h.remove("Connection");
    bool body = allows_body(status_);
    if (body && !h.has("Content-Type") && (streamed || !held_.empty())) {
      h.set("Content-Type", kDefaultContentType);
    }
    if (!h.has("Date")) h.set("Date", timefmt::http_date(std::time(nullptr)));
    if (!body) {
      h.remove("Content-Length");
    } else if (!streamed) {
      // A HEAD handler may state the length of the body it leaves out.
      if (!(head_ && held_.empty() && h.has("Content-Length"))) {
        h.set("Content-Length", std::to_string(held_.size()));
      }
    } else if (h.has("Content-Length")) {
      std::string cl = h.get("Content-Length");
      int64_t n = -1;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && end == cl.data() + cl.size() && n >= 0) {
        declared_ = n;
      } else {
        h.remove("Content-Length");
      }
    }
    if (body && streamed && declared_ < 0 && !head_) {
      if (http10_) {
        keep_alive_ = false;
      } else {
        chunked_ = true;
        h.set("Transfer-Encoding", "chunked");
      }
    }
    if (!keep_alive_) {
      h.set("Connection", "close");
    } else if (says_keep_alive) {
      h.set("Connection", "keep-alive");
    }
    std::string out = status_line(status_);
    for (const auto& [name, value] : h.fields()) {
      if (!valid_field_name(name)) continue;
      out.append(name).append(": ").append(clean_value(value)).append("\r\n");
    }
    out.append("\r\n");
    return out;
  }

  static int sendable(int status) { return status < 100 || status > 999 ? 500 : status; }

  int fd_;
  bool head_;
  bool keep_alive_;
  bool http10_;
  const Request* request_;
  int status_ = 200;
  Headers headers_;
  std::string held_;
  bool streaming_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  int64_t declared_ = -1;  // Content-Length the handler set for a stream
  int64_t written_ = 0;
};

// The body of the request being served, read from the connection as the handler asks.
class ConnBody : public BodyReader {
 public:
  ConnBody(FdStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
           bool expects_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue) {}

  Result<size_t> read(char* buf, size_t max) override {
    if (parser_.is_done() || max == 0) return 0;
    if (expects_continue_) {
      // The client waits for this before sending the body.
      expects_continue_ = false;
      if (!send_all(stream_.fd, {"HTTP/1.1 100 Continue\r\n\r\n"})) {
        return fail(Errc::unavailable, "client gone");
      }
    }
    for (;;) {
      parser_.get().body().data = buf;
      parser_.get().body().size = max;
      boost::beast::error_code ec;
      try {
        http::read_some(stream_, buffer_, parser_, ec);
      } catch (const std::length_error&) {
        ec = http::error::bad_field;  // an oversized trailer field
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (is_parse_error(ec))
          return fail(Errc::bad_input, "http: malformed body: " + ec.message());
        return fail(Errc::unavailable, "http: unexpected end of the body");
      }
      size_t n = max - parser_.get().body().size;
      if (n > 0 || parser_.is_done()) return n;
    }
  }

 private:
  FdStream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expects_continue_;
};

// The frame's answer to a request it cannot parse; the connection closes after it.
void refuse(int fd, int status, std::string_view text) {
  ConnWriter w(fd, false, false, false);
  w.replace(status, text);
  w.finish();
}

// Closing a socket with unread input resets the connection, and the client may then lose the
// answer it was sent. So end our side first and read what still comes, for a short while.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char buf[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got == 0 || (got < 0 && errno != EINTR)) return;
  }
}

// What becomes of a connection after an answer.
enum class Next { keep, close, linger };

struct Refusal {
  int status = 0;  // 0: the request may be served
  std::string_view text;
};

// Heads the frame answers itself, before any handler: a transfer coding other than one plain
// "chunked" (its body could not be read as sent, and mixed codings are how requests get smuggled),
// and a Host field twice, or missing where HTTP/1.1 requires it.
Refusal refusal_of(const Parser::value_type& msg) {
  size_t codings = msg.count(http::field::transfer_encoding);
  if (codings > 1 || (codings == 1 && !text::ascii_equal_fold(
                                          sv(msg[http::field::transfer_encoding]), "chunked"))) {
    return {501, "unsupported transfer encoding"};
  }
  size_t hosts = msg.count(http::field::host);
  if (hosts > 1) return {400, "bad request: too many Host headers"};
  if (hosts == 0 && msg.version() >= 11) return {400, "bad request: missing required Host header"};
  return {};
}

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::optional<Listener> listener;  // present from listen() until stop()
  std::thread acceptor;
  bool started = false;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::set<int> open_fds;  // connections being served, so stop() can shut them down
  size_t active = 0;       // connection threads still running
  bool stopping = false;
  bool accept_done = false;
  Status accept_result;
  Departures departures;  // cancels requests whose clients leave

  void accept_loop(const std::shared_ptr<State>& self);
  void serve_connection(const Accepted& conn);
  Next serve_request(const Accepted& conn, Departures::Seat& seat, FdStream& stream,
                     boost::beast::flat_buffer& buffer, Parser& parser);
  void run_handler(Request& req, ConnWriter& w);
};

void Server::State::run_handler(Request& req, ConnWriter& w) {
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

// Serves one request whose head the parser holds.
Next Server::State::serve_request(const Accepted& conn, Departures::Seat& seat, FdStream& stream,
                                  boost::beast::flat_buffer& buffer, Parser& parser) {
  auto& msg = parser.get();
  // Made only when the handler asks for the request's cancellation; outlives the request.
  std::optional<Departures::Watch> watch;
  Request req(std::string(sv(msg.method_string())), std::string(sv(msg.target())));
  for (const auto& field : msg) req.headers().add(sv(field.name_string()), sv(field.value()));
  req.set_remote(conn.ip, conn.port);
  bool http10 = msg.version() < 11;
  bool expects_continue = !http10 &&
                          text::ascii_equal_fold(req.headers().get("Expect"), "100-continue") &&
                          !parser.is_done();
  ConnBody body(stream, buffer, parser, expects_continue);
  req.set_body_reader(&body, options.max_body_bytes);
  req.set_stop_source([&watch, &seat] {
    std::stop_source source;
    watch.emplace(seat.watch(source));
    return source.get_token();
  });

  ConnWriter w(conn.fd, req.method() == "HEAD", msg.keep_alive() && !http10, http10, &req);
  run_handler(req, w);
  if (int status = w.refusal(); status != 0) {
    if (!w.committed()) {
      w.replace(status, status == 413 ? "request body too large" : "bad request");
    }
    w.close_after();
  }
  // Unread body bytes would be taken for the next request.
  bool unread = !parser.is_done();
  if (unread) w.close_after();
  w.finish();
  if (unread) return Next::linger;
  return w.reusable() ? Next::keep : Next::close;
}

void Server::State::serve_connection(const Accepted& conn) {
  set_receive_timeout(conn.fd, options.idle_timeout);
  // Goes before the descriptor is closed, when this returns.
  Departures::Seat seat(departures, conn.fd);
  FdStream stream{conn.fd, std::nullopt};
  boost::beast::flat_buffer buffer;
  Clock::time_point head_began = Clock::now();
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    // Only the head has a deadline: a client that never finishes one would hold a thread and a
    // descriptor for ever, while bodies, handlers and streams take as long as they take.
    stream.deadline = head_began + options.head_timeout;
    try {
      http::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // Beast holds no single field longer than 64 KiB.
      ec = http::error::header_limit;
    }
    stream.deadline.reset();
    if (ec == http::error::header_limit) {
      refuse(conn.fd, 431, "request header fields too large");
      linger_close(conn.fd);
      return;
    }
    if (ec) {
      if (is_parse_error(ec)) {
        refuse(conn.fd, 400, "bad request");
        linger_close(conn.fd);
      }
      return;
    }
    if (unsigned v = parser.get().version(); v != 10 && v != 11) {
      refuse(conn.fd, 400, "bad request");
      linger_close(conn.fd);
      return;
    }
    if (Refusal r = refusal_of(parser.get()); r.status != 0) {
      refuse(conn.fd, r.status, r.text);
      linger_close(conn.fd);
      return;
    }
    Next next = serve_request(conn, seat, stream, buffer, parser);
    if (next == Next::linger) linger_close(conn.fd);
    if (next != Next::keep) return;
    // Idle between requests: wait for the next one's first byte, not for ever. Its head's time
    // starts from there.
    if (buffer.size() == 0 && !receive_next(conn.fd, buffer)) return;
    head_began = Clock::now();
  }
}

void Server::State::accept_loop(const std::shared_ptr<State>& self) {
  // Said once a stall, not at every try: a full descriptor table would fill the log.
  auto on_stall = [](const std::string& reason) {
    log::line("http: accept: " + reason + "; retrying");
  };
  for (;;) {
    Result<Accepted> conn = listener->accept(on_stall);
    std::unique_lock lock(mu);
    if (!conn) {
      accept_done = true;
      accept_result = stopping ? ok() : Status(fail(conn.error()));
      cv.notify_all();
      return;
    }
    if (stopping) {
      ::close(conn->fd);
      continue;
    }
    open_fds.insert(conn->fd);
    ++active;
    try {
      std::thread([self, c = *conn] {
        try {
          self->serve_connection(c);
        } catch (const std::exception& e) {
          // Out of memory and the like: lose this connection, not the process.
          log::line("http: connection from " + c.ip + ": " + e.what());
        }
        std::lock_guard guard(self->mu);
        self->open_fds.erase(c.fd);
        ::close(c.fd);
        --self->active;
        self->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      open_fds.erase(conn->fd);
      ::close(conn->fd);
      --active;
      lock.unlock();
      log::line(std::string("http: cannot start a connection thread: ") + e.what());
    }
  }
}

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() { stop(); }

Status Server::listen(std::string_view address) {
  if (state_->started) return fail(Errc::conflict, "server already listening");
  // A write to a closed connection must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Result<Listener> l = Listener::open(address);
  if (!l) return fail(l.error());
  state_->listener.emplace(std::move(*l));
  state_->started = true;
  state_->port = state_->listener->port();
  state_->acceptor = std::thread([st = state_] { st->accept_loop(st); });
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
  std::unique_lock lock(st.mu);
  for (int fd : st.open_fds) ::shutdown(fd, SHUT_RDWR);
  st.cv.wait(lock, [&] { return st.active == 0; });
  lock.unlock();
  st.departures.stop();
}

}  // namespace ludra::net
