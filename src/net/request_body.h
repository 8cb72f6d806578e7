// The server frame's reading of a request's body with Beast, as the handler asks; the head's
// parsing and refusals are in request_head.h. Included by server.cpp alone: Beast's reading
// compiles slowly.
#pragma once

#include <poll.h>
#include <sys/socket.h>

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "net/request.h"
#include "net/request_head.h"
#include "net/shares.h"
#include "net/socket_io.h"

namespace ludra::net::frame {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Beast's blocking-read stream concept over the connection's socket, for a body the handler reads
// as it comes: each window of the body time-out must bring the floor, so a trickle is cut as a
// silence is.
struct BodyStream {
  using Clock = std::chrono::steady_clock;

  int fd;
  std::chrono::milliseconds window;
  size_t floor;
  const Parser* parser = nullptr;
  // Bytes a second the body must bring on average (0: no such rule): each byte buys 1/rate s,
  // never more than a window ahead.
  size_t min_rate = 0;
  // An upload past yield_at while others wait for a place (contested) is ended as stalled.
  const Shares* contested = nullptr;
  Clock::time_point yield_at = Clock::time_point::max();
  bool stalled = false;
  Clock::time_point window_end = Clock::now() + window;
  Clock::time_point rate_deadline = Clock::now() + window;
  size_t window_bytes = 0;

  void came(size_t n) {
    window_bytes += n;
    if (min_rate == 0) return;
    auto bought = std::chrono::nanoseconds(static_cast<int64_t>(n * (1'000'000'000 / min_rate)));
    rate_deadline = std::min(rate_deadline + std::chrono::duration_cast<Clock::duration>(bought),
                             Clock::now() + window);
  }

  bool overstayed() const {
    return contested != nullptr && Clock::now() >= yield_at && contested->anyone_waiting();
  }

  // Waits for input until the window ends; false (stalled) when the window brought too little.
  bool wait_input() {
    for (;;) {
      if (overstayed()) return false;
      Clock::time_point until = min_rate > 0 ? std::min(window_end, rate_deadline) : window_end;
      // Past its time, the upload looks every second whether others wait for its place.
      if (contested != nullptr) {
        until = std::min(until, std::max(yield_at, Clock::now() + std::chrono::seconds(1)));
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() > 0 && wait_ready(fd, POLLIN, left)) return true;
      if (min_rate > 0 && Clock::now() >= rate_deadline) return false;
      if (Clock::now() < window_end || overstayed()) continue;
      bool kept = parser == nullptr ? window_bytes >= floor
                                    : body_window_kept(*parser, floor, window_bytes);
      if (!kept) return false;
      window_bytes = 0;
      window_end = Clock::now() + window;
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        if (overstayed()) {
          stalled = true;
          ec = asio::error::timed_out;
          return 0;
        }
        ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
          came(static_cast<size_t>(n));
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!wait_input()) {
            stalled = true;
            ec = asio::error::timed_out;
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

// The body of the request being served, read from the connection as the handler asks.
class ConnBody : public BodyReader {
 public:
  // A body longer than limit fails (413).
  ConnBody(BodyStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
           bool expects_continue, uint64_t limit)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expects_continue_(expects_continue),
        limit_(limit) {}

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
        if (stream_.stalled) return fail(Errc::unavailable, "http: the body stopped arriving");
        return fail(Errc::unavailable, "http: unexpected end of the body");
      }
      size_t n = max - parser_.get().body().size;
      read_ += n;
      if (read_ > limit_) {
        too_large_ = true;
        return fail(Errc::bad_input, "http: request body too large");
      }
      if (n > 0 || parser_.is_done()) return n;
    }
  }

  int failure_status() const override {
    if (too_large_) return 413;
    return stream_.stalled ? 408 : 400;
  }

 private:
  BodyStream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expects_continue_;
  const uint64_t limit_;
  uint64_t read_ = 0;
  bool too_large_ = false;
};

}  // namespace ludra::net::frame
