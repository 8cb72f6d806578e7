// The frame's ResponseWriter on one connection: an answer held until the handler returns, or sent
// piece by piece once streaming, or handed over to the event loop. Everything goes out through the
// connection's Outbox, so no handler waits on a client beyond the outbox's room. Internal to the
// server frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/headers.h"
#include "net/outbox.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace ludra::net {

// "HTTP/1.1 <status> <reason>\r\n" (defined with the parser, which knows the reasons).
std::string status_line(int status);

bool allows_body(int status);

// How the pieces of a streamed body are framed, and what is left of a declared length.
struct StreamFraming {
  bool body = true;  // false for HEAD and statuses without a body: pieces are dropped
  bool chunked = false;
  bool keep_alive = true;  // whether the connection serves another request after the answer
  int64_t declared = -1;   // the Content-Length the handler set, -1 for none
  int64_t written = 0;

  // Whether a piece of n bytes goes out; fails past the declared length.
  [[nodiscard]] Result<bool> admit(size_t n);
  // The chunk's size line, "" when not chunked.
  std::string chunk_head(size_t n) const;
  // What ends the body on the wire ("" when nothing does); clears keep_alive when only the
  // connection's end can tell the client the body is whole.
  std::string_view finish();
};

class ConnDeferred;

class ConnWriter : public ResponseWriter {
 public:
  using HandOver = std::function<std::shared_ptr<StreamHandle>(const StreamFraming&)>;

  // request, when given, is the one answered: a body the frame refuses decides the status.
  // hand_over, when given, takes a streaming answer over.
  ConnWriter(int fd, Outbox& out, bool head, bool keep_alive, bool http10,
             const Request* request = nullptr, HandOver hand_over = nullptr)
      : fd_(fd),
        out_(out),
        head_(head),
        http10_(http10),
        request_(request),
        hand_over_(std::move(hand_over)) {
    frame_.keep_alive = keep_alive;
  }

  Headers& headers() override { return headers_; }
  void set_status(int code) override {
    if (!committed_) status_ = code;
  }
  // The status the client gets, also when the frame replaces the handler's answer after it
  // returns: layers that look at the answer afterwards (the audit) record what was sent.
  int status() const override;
  // The status the frame answers in place of the handler because reading the body failed, 0 when
  // it did not.
  int refusal() const { return request_ == nullptr ? 0 : request_->body_failure(); }
  bool committed() const override { return committed_; }

  Status write(std::string_view data) override;
  Status write_file(int fd, int64_t offset, int64_t length) override;
  Status stream() override;
  Status flush() override { return stream(); }
  bool client_gone() override;
  void abort() override;
  void end() override;
  std::shared_ptr<StreamHandle> hand_over() override;
  std::shared_ptr<DeferredAnswer> defer(bool whole = false) override;

  // Replaces an answer not yet sent with the frame's own plain-text one and closes afterwards.
  void replace(int status, std::string_view text);
  void close_after() { frame_.keep_alive = false; }
  // Ends the answer: sends a held one whole, or ends a stream. Nothing once handed over.
  void finish();
  bool handed_over() const { return handed_over_; }
  bool reusable() const { return frame_.keep_alive && !failed_ && !handed_over_; }

 private:
  friend class ConnDeferred;  // builds the head of a deferred answer as this writer would

  // wait: the producer waits for room (a streamed piece); a whole answer only queues.
  Status send(std::string_view a, std::string_view b, bool wait = true);
  Status send_piece(std::string_view data);
  // The status line and fields; decides how the body is framed.
  std::string build_head(bool streamed);

  int fd_;
  Outbox& out_;
  bool head_;
  bool http10_;
  const Request* request_;
  HandOver hand_over_;
  int status_ = 200;
  Headers headers_;
  std::string held_;
  StreamFraming frame_;
  bool streaming_ = false;
  bool committed_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  bool handed_over_ = false;
  bool overflow_ = false;  // the answer held whole outgrew its party's share
};

// The frame's own plain-text answer (to a request it refuses), whole, closing the connection.
// retry_after, when given, is sent as "Retry-After".
std::string refusal_text(int status, std::string_view text, std::string_view retry_after = {});

}  // namespace ludra::net
