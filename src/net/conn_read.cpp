// The connection reads a request: its head, then the body of a route that takes it whole, each
// with its deadlines and its share of the loops' bytes; answers itself what needs no handler and
// refuses what it will not serve.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/asio/post.hpp>
// clang-format on

#include "base/text.h"
#include "net/conn.h"
#include "net/frame.h"
#include "net/places.h"

namespace ludra::net {

namespace {

// The authority of an absolute-form target names the host, whatever Host says.
std::string target_authority(std::string_view target) {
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
// What a request that waited for its share in vain is told to wait before it asks again.
constexpr std::string_view kRetryAfter = "2";

}  // namespace

Conn::Conn(std::shared_ptr<Frame> server, asio::io_context& io, Pipelined& pipelined,
           const Accepted& peer)
    : server_(std::move(server)),
      io_(io),
      pipelined_(pipelined),
      peer_(peer),
      sock_(io, peer.fd),
      timer_(io),
      head_deadline_(Clock::now() + server_->options.head_timeout),
      address_{address_key(peer.ip), ""},
      answer_holder_(address_) {
  seat_.emplace(server_->departures, peer.fd);
}

void Conn::start() {
  input_charge_ = server_->memory->charge(Held::head, address_);
  out_ = std::make_unique<Outbox>(fd(), server_->memory->charge(Held::answer, address_),
                                  [weak = weak_from_this(), &io = io_] {
                                    asio::post(io, [weak] {
                                      if (auto c = weak.lock()) c->flush();
                                    });
                                  });
  begin_head(head_deadline_);
}

void Conn::give_body_claim() { body_charge_.clear(); }

void Conn::new_parser() {
  parser_.emplace();
  head_begun_ = false;
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(
      server_->options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

void Conn::begin_head(Clock::time_point deadline) {
  new_parser();
  head_deadline_ = deadline;
  disarm_timer();
  head_timer_ = false;
  read_head();
}

boost::beast::error_code Conn::parse_buffered(size_t& used) {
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

ssize_t Conn::read_now() {
  if (server_->sheds(address_, holder_)) return kPaused;
  const size_t size = buffer_.size();
  const size_t capacity = buffer_.capacity();
  const size_t want = std::min<size_t>(std::max<size_t>(4096, capacity - size), 64 * 1024);
  // The buffer's capacity after prepare(want), as the buffer grows it; charged before it grows.
  const size_t after = want <= capacity - size ? capacity : std::max(2 * size, size + want);
  if (after > input_charge_.bytes() && !input_charge_.grow(after - input_charge_.bytes())) {
    return kPaused;
  }
  auto space = buffer_.prepare(want);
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

void Conn::sync_input_charge() {
  if (input_charge_.bytes() > buffer_.capacity()) {
    input_charge_.shrink(input_charge_.bytes() - buffer_.capacity());
  }
}

void Conn::read_head() {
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
    if (n == kPaused) {
      // Read again a moment later, until the head's time is out or the client leaves; the retry
      // takes the deadline's timer.
      Clock::time_point now = Clock::now();
      pollfd p{fd(), POLLRDHUP, 0};
      bool left = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (now >= head_deadline_ || left) return close();
      head_timer_ = false;
      return arm_timer(std::min(now + kPauseRetry, head_deadline_), [](Conn& c) { c.read_head(); });
    }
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

void Conn::make_request() {
  answer_turn_.fetch_add(1, std::memory_order_acq_rel);
  auto& msg = parser_->get();
  request_.emplace(std::string(sv(msg.method_string())), std::string(sv(msg.target())));
  Headers& headers = request_->headers();
  for (const auto& field : msg) headers.add(sv(field.name_string()), sv(field.value()));
  if (std::string authority = target_authority(request_->target()); !authority.empty()) {
    headers.set("Host", authority);
  }
  request_->set_remote(peer_.ip, peer_.port);
  holder_ = address_;
  if (const auto& client_of = server_->options.client_of; client_of) {
    holder_.address = client_of(*request_);
  }
  if (const auto& principal_of = server_->options.principal_of; principal_of) {
    // Only a digest of the party's key is kept.
    if (RequestParty p = principal_of(*request_); !p.principal.empty()) {
      holder_.principal = std::to_string(std::hash<std::string>{}(p.principal));
      if (!p.group.empty()) holder_.group = std::to_string(std::hash<std::string>{}(p.group));
    }
  }
  // Nothing of an earlier answer is queued now: this request's answer counts under its party.
  answer_holder_ = holder_;
  out_->set_holder(holder_);
  request_->set_charge_source([memory = server_->memory, holder = holder_](Held kind) {
    return memory->charge(kind, holder);
  });
}

bool Conn::streams_body() const {
  const auto& pick = server_->options.streams_body;
  return pick && pick(request_->method(), request_->path());
}

void Conn::head_done() {
  disarm_timer();
  if (Refusal r = refusal_of(parser_->get()); r.status != 0) return refuse(r.status, r.text);
  make_request();
  LoopAnswer answer;
  if (server_->options.answer_on_loop && server_->options.answer_on_loop(*request_, answer)) {
    return answer_here(answer);
  }
  share_deadline_.reset();
  admit();
}

void Conn::admit() {
  if (server_->memory->holds_share(Held::answer, holder_)) {
    return wait_for_share([](Conn& c) { c.admit(); });
  }
  if (parser_->is_done()) return to_pool();
  // A body declared larger than its route takes is refused before any of it is read.
  boost::optional<uint64_t> declared = parser_->content_length();
  body_limit_ = server_->options.max_body_bytes;
  if (const auto& route_limit = server_->options.body_limit; route_limit) {
    if (size_t n = route_limit(request_->method(), request_->path()); n > 0) {
      body_limit_ = std::min(body_limit_, n);
    }
  }
  if (streams_body()) {
    if (declared && *declared > server_->options.max_upload_bytes) {
      return refuse(413, "request body too large");
    }
    return to_pool_reading();
  }
  if (declared && *declared > body_limit_) return refuse(413, "request body too large");
  begin_body();
}

void Conn::give_reading() {
  body_place_.leave();
  if (!reading_) return;
  reading_ = false;
  server_->reading->give({holder_.address, ""}, 1);
}

void Conn::end_upload_wait() {
  if (!upload_waits_) return;
  upload_waits_ = false;
  server_->uploads->wait_ends();
}

template <class Then>
void Conn::wait_for_share(Then then) {
  if (server_->stopping) return close();
  Clock::time_point now = Clock::now();
  if (!share_deadline_) share_deadline_ = now + server_->options.share_wait;
  if (now >= *share_deadline_) return refuse(503, "server busy", kRetryAfter);
  arm_timer(std::min(now + kBudgetRetry, *share_deadline_), then);
}

void Conn::to_pool_reading() {
  if (!server_->uploads->try_take(holder_, 1)) {
    // Only a party that waits for the places, not for its own share of them, asks uploads past
    // their time to make room.
    const size_t share = KindInfo(PlaceKind::upload).rules(server_->uploads->limits().total).share;
    if (!upload_waits_ && server_->uploads->held_by(holder_) < share) {
      upload_waits_ = true;
      server_->uploads->wait_begins();
    }
    return wait_for_share([](Conn& c) { c.to_pool_reading(); });
  }
  end_upload_wait();
  upload_place_ = true;
  to_pool();
}

void Conn::give_upload_place() {
  if (!upload_place_) return;
  upload_place_ = false;
  server_->uploads->give(holder_, 1);
}

void Conn::head_failed(const boost::beast::error_code& ec) {
  disarm_timer();
  if (ec == http::error::header_limit) return refuse(431, "request header fields too large");
  if (is_parse_error(ec)) return refuse(400, "bad request");
  close();
}

void Conn::begin_body() {
  // A known party's body of declared length claims all of it at once, so that one begun always
  // has room to end. Any other body claims its bytes a piece at a time as they arrive, never what
  // it only declares: a client that declares 10 MiB and sends a trickle holds what it sent.
  // Whether a body may take the room kept for small ones is decided by its whole (declared, else
  // its cap).
  boost::optional<uint64_t> declared = parser_->content_length();
  body_whole_ = declared ? static_cast<size_t>(*declared) : body_limit_;
  size_t want =
      declared && !holder_.principal.empty() ? body_whole_ : std::min(body_whole_, kBodyPiece);
  // An address's bodies being read are few, whatever their size: each holds the loops' time.
  if (!reading_ && !server_->reading->try_take({holder_.address, ""}, 1)) {
    return wait_for_share([](Conn& c) { c.begin_body(); });
  }
  reading_ = true;
  body_charge_ = server_->memory->charge(Held::body, holder_);
  if (!body_charge_.grow(want, body_whole_)) return wait_for_share([](Conn& c) { c.begin_body(); });
  body_place_ = server_->party_bodies.enter(holder_, body_charge_.bytes());
  body_.emplace();
  // A body that claimed its whole length is read into one block of that length: grown piece by
  // piece, a string of megabytes is copied and faulted in again at each doubling, on the loop
  // every other connection of it waits for.
  if (body_charge_.bytes() >= body_whole_) body_->reserve(body_whole_);
  auto& msg = parser_->get();
  if (msg.version() >= 11 &&
      text::ascii_equal_fold(request_->headers().get("Expect"), "100-continue") &&
      buffer_.size() == 0) {
    // The client waits for this before sending the body.
    (void)out_->push({"HTTP/1.1 100 Continue\r\n\r\n"}, false);
  }
  Clock::time_point now = Clock::now();
  rate_deadline_ = now + server_->options.body_timeout;
  // However it keeps the rate, a body has a time for its whole by its size.
  body_deadline_ = now + server_->options.body_timeout + WholeBodyTime(body_whole_);
  new_body_window();
  read_body();
}

Clock::duration Conn::WholeBodyTime(size_t whole) const {
  size_t rate = server_->options.body_whole_rate;
  if (rate == 0) return Clock::duration::max() / 2;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(whole) / static_cast<double>(rate)));
}

void Conn::new_body_window() {
  window_bytes_ = 0;
  window_end_ = Clock::now() + server_->options.body_timeout;
  arm_body_timer();
}

void Conn::arm_body_timer() {
  Clock::time_point at = std::min(window_end_, body_deadline_);
  if (server_->options.body_min_rate > 0) at = std::min(at, rate_deadline_);
  arm_timer(at, [](Conn& c) { c.body_timer(); });
}

void Conn::body_timer() {
  Clock::time_point now = Clock::now();
  if (server_->options.body_min_rate > 0 && now >= rate_deadline_) {
    return refuse(408, "request timeout");
  }
  if (now >= body_deadline_) return refuse(408, "request timeout");
  if (now < window_end_) return arm_body_timer();
  if (!frame::body_window_kept(*parser_, server_->options.body_floor_bytes, window_bytes_)) {
    return refuse(408, "request timeout");
  }
  new_body_window();
}

void Conn::body_came(size_t n) {
  window_bytes_ += n;
  size_t rate = server_->options.body_min_rate;
  if (rate == 0) return;
  auto bought = std::chrono::nanoseconds(static_cast<int64_t>(n * (1'000'000'000 / rate)));
  rate_deadline_ = std::min(rate_deadline_ + std::chrono::duration_cast<Clock::duration>(bought),
                            Clock::now() + server_->options.body_timeout);
}

void Conn::read_body() {
  Parser& p = *parser_;
  std::string& body = *body_;
  for (;;) {
    if (p.is_done()) {
      disarm_timer();
      give_reading();
      return to_pool();
    }
    size_t piece = kBodyPiece;
    if (auto left = p.content_length_remaining(); left) {
      piece = static_cast<size_t>(std::min<uint64_t>(*left, kBodyPiece));
    }
    size_t old = body.size();
    if (old >= body_charge_.bytes()) {
      // The next piece is claimed before it is read; without room, reading pauses (the client
      // waits in TCP) until room is given back or the share's wait ends.
      if (!body_charge_.grow(kBodyPiece, body_whole_)) {
        if (!piece_waits_) {
          piece_waits_ = true;
          share_deadline_.reset();
        }
        // When the party's own bodies, each partly read, fill its share, none could take its
        // next piece and all would wait in vain: the youngest gives way to the older ones.
        const size_t share = server_->memory->share_of(Held::body, holder_);
        if (server_->party_bodies.gives_way(body_place_, share, kBodyPiece)) {
          return refuse(503, "server busy", kRetryAfter);
        }
        return wait_for_share([](Conn& c) { c.read_body(); });
      }
      body_place_.holds(body_charge_.bytes());
      if (piece_waits_) {
        // The wait was the server's, not the client's: its time is not held against the body.
        piece_waits_ = false;
        auto waited = Clock::now() + server_->options.body_timeout;
        rate_deadline_ = std::max(rate_deadline_, waited);
        window_end_ = std::max(window_end_, waited);
        arm_body_timer();
      }
    }
    // Never read past what is claimed: a body holds what has come of it.
    piece = std::min(piece, body_charge_.bytes() - old);
    // Room for the piece, not filled first: the parser writes what it takes into it, and what it
    // did not take is cut off below.
    body.resize_and_overwrite(old + piece, [](char*, size_t n) { return n; });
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
    if (body.size() > body_limit_) {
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
    if (n == kPaused) {
      // Read again a moment later; the body's own time-outs go on counting.
      return arm_timer(Clock::now() + kPauseRetry, [](Conn& c) {
        if (Clock::now() >= c.window_end_) return c.refuse(408, "request timeout");
        c.arm_body_timer();
        c.read_body();
      });
    }
    if (n < 0) return when_readable([](Conn& c) { c.read_body(); });
    return close();  // the client ended or failed before the body was whole
  }
}

void Conn::answer_here(const LoopAnswer& a) {
  auto& msg = parser_->get();
  bool http10 = msg.version() < 11;
  ConnWriter w(fd(), *out_, request_->method() == "HEAD", msg.keep_alive() && !http10, http10);
  w.set_status(a.status);
  if (!a.content_type.empty()) w.headers().set("Content-Type", a.content_type);
  // The loops answer the health route: it shows the memory account's marks.
  w.headers().set("Memory-Marks", server_->memory_marks());
  (void)w.write(a.body);
  bool unread = !parser_->is_done();
  if (unread) w.close_after();
  w.finish();
  request_.reset();
  finish_request(unread ? Next::linger : w.reusable() ? Next::keep : Next::close);
}

void Conn::refuse(int status, std::string_view text, std::string_view retry_after) {
  disarm_timer();
  if (server_->options.on_refusal && !server_->options.on_refusal(peer_.ip)) {
    status = 429;
    text = "rate limit exceeded";
    retry_after = "1";
  }
  give_body_claim();
  give_reading();
  end_upload_wait();
  body_.reset();
  request_.reset();
  (void)out_->push({refusal_text(status, text, retry_after)}, false);
  finish_request(Next::linger);
}

}  // namespace ludra::net
