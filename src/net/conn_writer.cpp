#include "net/conn_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <ctime>
#include <mutex>

#include "base/text.h"
#include "base/timefmt.h"
#include "net/socket_io.h"
#include "net/stream_queue.h"

namespace ludra::net {

namespace {

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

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

std::string hex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[n & 15]);
    n >>= 4;
  } while (n != 0);
  return s;
}

int sendable(int status) { return status < 100 || status > 999 ? 500 : status; }

}  // namespace

bool allows_body(int status) { return status >= 200 && status != 204 && status != 304; }

Result<bool> StreamFraming::admit(size_t n) {
  if (n == 0 || !body) return false;
  if (chunked) return true;
  if (declared >= 0 && written + static_cast<int64_t>(n) > declared) {
    keep_alive = false;
    return fail(Errc::other, "http: wrote more than the declared Content-Length");
  }
  written += static_cast<int64_t>(n);
  return true;
}

std::string StreamFraming::chunk_head(size_t n) const {
  return chunked ? hex(n) + "\r\n" : std::string();
}

std::string_view StreamFraming::finish() {
  if (chunked) return "0\r\n\r\n";
  // The client can only tell the end of such a body by the connection closing.
  if (body && (declared < 0 || written != declared)) keep_alive = false;
  return {};
}

int ConnWriter::status() const {
  if (committed_) return status_;
  if (int refused = refusal(); refused != 0) return refused;
  return sendable(status_);
}

Status ConnWriter::write(std::string_view data) {
  if (failed_ || aborted_) return fail(Errc::unavailable, "client gone");
  if (ended_ || handed_over_) return fail(Errc::other, "answer already ended");
  if (!streaming_) {
    // An answer held whole counts in its party's share as it grows: past it, the answer is
    // replaced by the frame's refusal.
    if (!out_.hold(data.size())) {
      overflow_ = true;
      return fail(Errc::unavailable, "answer past its party's share");
    }
    held_.append(data);
    return ok();
  }
  return send_piece(data);
}

Status ConnWriter::stream() {
  if (streaming_) return ok();
  streaming_ = true;
  std::string head = build_head(true);
  std::string held = std::move(held_);
  held_.clear();
  out_.release_held();
  // What is held goes out with the head, so that a short answer flushed whole (a relayed model
  // answer, the first line of a stream) reaches the client in one piece.
  bool with_body = !held.empty() && frame_.body;
  if (with_body && frame_.chunked) {
    return send(head + frame_.chunk_head(held.size()), held + "\r\n");
  }
  if (with_body && (frame_.declared < 0 || static_cast<int64_t>(held.size()) <= frame_.declared)) {
    frame_.written += static_cast<int64_t>(held.size());
    return send(head, held);
  }
  if (Status st = send(head, ""); !st) return st;
  return send_piece(held);
}

bool ConnWriter::client_gone() {
  if (failed_ || out_.gone()) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Status ConnWriter::write_file(int fd, int64_t offset, int64_t length) {
  if (!streaming_) return ResponseWriter::write_file(fd, offset, length);
  if (failed_ || aborted_) return fail(Errc::unavailable, "client gone");
  if (ended_ || handed_over_) return fail(Errc::other, "answer already ended");
  if (length <= 0) return ok();
  Result<bool> admitted = frame_.admit(static_cast<size_t>(length));
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return ok();
  Status st = frame_.chunked ? send(frame_.chunk_head(static_cast<size_t>(length)), "") : ok();
  if (st) st = out_.push_file(fd, offset, length, true);
  if (st && frame_.chunked) st = send("\r\n", "");
  if (!st) failed_ = true;
  return st;
}

void ConnWriter::replace(int status, std::string_view text) {
  status_ = status;
  headers_.clear();
  headers_.set("Content-Type", kDefaultContentType);
  headers_.set("X-Content-Type-Options", "nosniff");
  held_ = std::string(text) + "\n";
  frame_.keep_alive = false;
}

void ConnWriter::abort() {
  if (!committed_ || aborted_ || ended_ || handed_over_) return;
  aborted_ = true;
  frame_.keep_alive = false;
  // A reset rather than an orderly close: a body framed by the connection's end (HTTP/1.0)
  // would otherwise look complete.
  linger l{1, 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void ConnWriter::finish() {
  if (handed_over_) return;
  if (!committed_ && overflow_) replace(503, "server busy");
  if (!committed_) {
    out_.release_held();
    std::string head = build_head(false);
    bool body = !head_ && allows_body(status_);
    (void)send(head, body ? std::string_view(held_) : std::string_view(), false);
    return;
  }
  end();
}

void ConnWriter::end() {
  if (!streaming_ || failed_ || aborted_ || ended_ || handed_over_) return;
  ended_ = true;
  if (std::string_view last = frame_.finish(); !last.empty()) (void)send(last, "");
}

namespace {

// The handle of an answer that ended with its head (to HEAD, or a status without a body): nothing
// more goes out, and the connection goes on to its next request.
class EndedStream : public StreamHandle {
 public:
  Status write(std::string_view) override { return fail(Errc::other, "answer already ended"); }
  bool gone() const override { return true; }
  void end() override {}
  void abort() override {}
};

}  // namespace

std::shared_ptr<StreamHandle> ConnWriter::hand_over() {
  if (!streaming_ || failed_ || aborted_ || ended_ || handed_over_ || !hand_over_) return nullptr;
  if (!frame_.body) {
    ended_ = true;
    return std::make_shared<EndedStream>();
  }
  std::shared_ptr<StreamHandle> handle = hand_over_(frame_);
  handed_over_ = handle != nullptr;
  return handle;
}

// A deferred answer of one connection: its head is built when the answer comes, as the writer it
// came from would have built it, and goes out first on the stream handed over.
class ConnDeferred : public DeferredAnswer {
  // A writer of this connection's kind that only builds heads: it never sends.
  struct HeadBuilder {
    Outbox out{-1, Charge(), [] {}};
    ConnWriter writer;
    HeadBuilder(bool keep_alive, bool http10) : writer(-1, out, false, keep_alive, http10) {}
  };

 public:
  // http10: a streamed answer has no chunks; the connection's end ends it.
  ConnDeferred(std::shared_ptr<StreamHandle> handle, bool keep_alive, bool http10)
      : handle_(std::move(handle)), keep_alive_(keep_alive), http10_(http10) {}
  ~ConnDeferred() override {
    if (!given_) handle_->abort();
  }

  std::shared_ptr<StreamHandle> stream(int status, const Headers& headers) override {
    std::lock_guard lock(mu_);
    if (given_) return nullptr;
    given_ = true;
    HeadBuilder builder(keep_alive_, http10_);
    ConnWriter& shadow = builder.writer;
    shadow.headers_ = headers;
    shadow.set_status(status);
    std::string head = shadow.build_head(true);
    if (!StreamQueue::start(*handle_, shadow.frame_, head)) return nullptr;
    return handle_;
  }

  void answer(int status, const Headers& headers, std::string_view body) override {
    std::lock_guard lock(mu_);
    if (given_) return;
    given_ = true;
    HeadBuilder builder(keep_alive_, http10_);
    ConnWriter& shadow = builder.writer;
    shadow.headers_ = headers;
    shadow.set_status(status);
    shadow.held_ = std::string(body);
    std::string whole = shadow.build_head(false);
    StreamFraming framing = shadow.frame_;
    if (framing.body) {
      whole.append(body);
      framing.declared = framing.written = static_cast<int64_t>(body.size());
    }
    // The end goes with the answer, so the loop that sends it also ends the stream and goes on to
    // the next request.
    (void)StreamQueue::start(*handle_, framing, whole, /*end=*/true);
  }

  bool gone() const override { return handle_->gone(); }

 private:
  std::mutex mu_;
  std::shared_ptr<StreamHandle> handle_;
  const bool keep_alive_;
  const bool http10_;
  bool given_ = false;
};

std::shared_ptr<DeferredAnswer> ConnWriter::defer(bool whole) {
  // An HTTP/1.0 stream has no chunks: its end is the connection's, and a stream given up midway
  // ends with a reset, which no client takes for a whole answer.
  (void)whole;
  if (committed_ || streaming_ || failed_ || aborted_ || ended_ || handed_over_ || head_ ||
      !hand_over_ || refusal() != 0) {
    return nullptr;
  }
  std::shared_ptr<StreamHandle> handle = hand_over_(frame_);
  if (handle == nullptr) return nullptr;
  handed_over_ = true;
  return std::make_shared<ConnDeferred>(std::move(handle), frame_.keep_alive, http10_);
}

Status ConnWriter::send(std::string_view a, std::string_view b, bool wait) {
  if (failed_) return fail(Errc::unavailable, "client gone");
  Status st = out_.push({a, b}, wait);
  if (!st) failed_ = true;
  return st;
}

Status ConnWriter::send_piece(std::string_view data) {
  Result<bool> admitted = frame_.admit(data.size());
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return ok();
  if (!frame_.chunked) return send(data, "");
  std::string size = frame_.chunk_head(data.size());
  if (failed_) return fail(Errc::unavailable, "client gone");
  Status st = out_.push({size, data, "\r\n"}, true);
  if (!st) failed_ = true;
  return st;
}

std::string ConnWriter::build_head(bool streamed) {
  committed_ = true;
  status_ = sendable(status_);
  Headers h = headers_;
  // A stream may say that the connection stays (an event stream does); anything else about the
  // connection is the frame's to say.
  bool says_keep_alive = streamed && text::ascii_equal_fold(h.get("Connection"), "keep-alive");
  h.remove("Transfer-Encoding");
  h.remove("Connection");
  bool body = allows_body(status_);
  frame_.body = body && !head_;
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
      frame_.declared = n;
    } else {
      h.remove("Content-Length");
    }
  }
  if (body && streamed && frame_.declared < 0 && !head_) {
    if (http10_) {
      frame_.keep_alive = false;
    } else {
      frame_.chunked = true;
      h.set("Transfer-Encoding", "chunked");
    }
  }
  if (!frame_.keep_alive) {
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

std::string refusal_text(int status, std::string_view text, std::string_view retry_after) {
  Headers h;
  if (!retry_after.empty()) h.set("Retry-After", retry_after);
  h.set("Content-Type", kDefaultContentType);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Date", timefmt::http_date(std::time(nullptr)));
  h.set("Content-Length", std::to_string(text.size() + 1));
  h.set("Connection", "close");
  std::string out = status_line(status);
  for (const auto& [name, value] : h.fields())
    out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n").append(text).append("\n");
  return out;
}

}  // namespace ludra::net
