// The connection sends what its answer queued and what a handed-over stream yields, as fast as
// its client takes it, then goes on to the next request, lingers or closes; and its end.
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/conn.h"
#include "net/frame.h"

namespace ludra::net {

namespace {

// How long a connection closed after a refusal or an unread body still takes (and drops) input, so
// that the client reads its answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

// Takes what the client sent and throws it away. TCP drops it in the kernel without copying it out
// (MSG_TRUNC), so a client that keeps sending a refused body costs a system call a megabyte, not
// a copy of every byte.
ssize_t DiscardInput(int fd) { return ::recv(fd, nullptr, 1 << 20, MSG_DONTWAIT | MSG_TRUNC); }

}  // namespace

void Conn::finish_request(Next next) {
  after_ = next;
  if (out_->busy()) return flush();
  after_answer();
}

void Conn::after_answer() {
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

void Conn::linger() {
  ::shutdown(fd(), SHUT_WR);
  arm_close_timer(Clock::now() + kLinger);
  drop_input();
}

void Conn::drop_input() {
  for (;;) {
    ssize_t n = DiscardInput(fd());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return when_readable([](Conn& c) { c.drop_input(); });
    }
    return close();
  }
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
        if (n == kPaused) {
          // No room to keep it: dropped as input past a head's size is.
          c.discarded_ = true;
          continue;
        }
        return c.close();
      }
      n = DiscardInput(c.fd());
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
        if (sending_stream_) {
          stream_->sent(static_cast<size_t>(n));
        } else {
          out_->sent_bytes(static_cast<size_t>(n));
        }
        continue;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A client that takes no byte for the send time-out is given up, with a reset: what the
      // kernel still holds for it is dropped too, and the client learns of it through a closed
      // window.
      writing_ = true;
      arm_timer(Clock::now() + server_->options.send_timeout, [](Conn& c) { c.reset(); });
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
  if (out_->gone()) {
    // An answer its party's share had no room for: the client learns of the loss by a reset.
    return reset();
  }
  for (;;) {
    if (!send_piece()) return;
    sending_ = {};
    sent_ = 0;
    sending_stream_ = false;
    if (out_->take(sending_)) continue;
    if (streaming_) {
      bool ended = false;
      stream_->take(sending_.bytes, ended);
      if (!sending_.bytes.empty()) {
        sending_stream_ = true;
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

namespace {

class ConnAnswerEnd : public AnswerEnd {
 public:
  ConnAnswerEnd(std::weak_ptr<Conn> conn, uint64_t turn) : conn_(std::move(conn)), turn_(turn) {}
  void end() override {
    if (auto c = conn_.lock()) c->end_answer(turn_);
  }
  bool over() const override {
    auto c = conn_.lock();
    return c == nullptr || c->answer_turn() != turn_;
  }

 private:
  const std::weak_ptr<Conn> conn_;
  const uint64_t turn_;
};

}  // namespace

std::shared_ptr<AnswerEnd> Conn::answer_end() {
  return std::make_shared<ConnAnswerEnd>(weak_from_this(), answer_turn());
}

void Conn::end_answer(uint64_t turn) {
  asio::post(io_, [weak = weak_from_this(), turn] {
    auto c = weak.lock();
    if (c == nullptr || c->closed_ || c->answer_turn() != turn) return;
    c->reset();
  });
}

void Conn::reset_if(const Party& party) {
  asio::post(io_, [weak = weak_from_this(), party] {
    auto c = weak.lock();
    if (c == nullptr || c->closed_) return;
    // Not holder_: a handler's thread may be making the next pipelined request's meanwhile.
    if (!party.matches(c->address_) && !c->out_->counts_for(party)) return;
    c->reset();
  });
}

void Conn::reset() {
  if (closed_) return;
  ::linger now{1, 0};
  (void)::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close();
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  answer_turn_.fetch_add(1, std::memory_order_acq_rel);
  idle_ends();
  if (out_) out_->give_up();
  if (stream_) stream_->close();
  disarm_timer();
  sending_ = {};
  if (in_pool_) {
    // The handler's thread still uses the connection: it fails on its next read or write, and
    // its return releases the rest.
    ::shutdown(fd(), SHUT_RDWR);
    return;
  }
  release_all();
}

void Conn::release_all() {
  boost::system::error_code ignored;
  sock_.cancel(ignored);
  give_body_claim();
  give_reading();
  end_upload_wait();
  body_.reset();
  request_.reset();
  release();
  parser_.reset();
  buffer_ = {};
  input_charge_.clear();
}

void Conn::release() {
  if (released_) return;
  released_ = true;
  seat_.reset();
  idle_ends();
  server_->connections->leave(address_.address);
  std::lock_guard lock(server_->mu);
  server_->open.erase(this);
  boost::system::error_code ignored;
  sock_.close(ignored);
  server_->cv.notify_all();
}

}  // namespace ludra::net
