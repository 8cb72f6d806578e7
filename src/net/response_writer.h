// How a handler answers. An interface, so that layers (the audit recorder) can wrap it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/account.h"
#include "net/headers.h"

namespace ludra::net {

// A streamed answer handed over to the frame (ResponseWriter::hand_over): it goes on after the
// handler has returned, holding no thread between writes. Safe to use from any thread.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  // Queues data to go out as one piece and returns without waiting for it, however large. Fails
  // once the client has left or the answer has ended, and (so that memory stays bounded) when a
  // writer that never waits for room() queues far more than room allows.
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
  // Queues a text that other streams send too (an event line): one copy for all of them.
  [[nodiscard]] virtual Status write_shared(std::shared_ptr<const SharedText> text) {
    return write(text->text());
  }
  // Whether what is queued fills the room a stream has: a writer that can wait (a relay, which
  // pauses its upstream) writes no more until when_room.
  virtual bool full() const { return false; }
  // Calls then once the queue has room again (at once when it has now); on any thread, and it
  // may only hand work on. A later call replaces an earlier one not yet made.
  virtual void when_room(std::function<void()> then) { then(); }
  // Whether the client has left (or the answer was given up); later writes fail.
  virtual bool gone() const = 0;
  // Ends the answer once what is queued has gone out (a chunked one gets its last chunk); the
  // connection then serves its next request. The last copy of the handle going ends it too.
  virtual void end() = 0;
  // Gives the answer up midway: the connection closes without the body's proper end, so that the
  // client cannot take the part it got for the whole answer. Later writes fail.
  virtual void abort() = 0;
};

// An answer handed over before its head went out (ResponseWriter::defer), for answers whose
// status waits on something slow (an outgoing call): the handler returns at once, and the answer
// is given later, from any thread, either as a stream or whole. Until then the connection waits,
// holding no thread. Letting the last copy go without either closes the connection.
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  // Sends the head with this status and these fields and returns the stream of the body (chunked;
  // over HTTP/1.0 ended by the connection's close, and by a reset when given up).
  // Null when the client has gone or the answer was given already.
  virtual std::shared_ptr<StreamHandle> stream(int status, const Headers& headers) = 0;
  // Sends the whole answer; the connection then serves its next request.
  virtual void answer(int status, const Headers& headers, std::string_view body) = 0;
  // Whether the client has left (or the answer was given up).
  virtual bool gone() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's header fields; changes after the head was sent have no effect.
  virtual Headers& headers() = 0;
  // The status to send (200 unless set); no effect after the head was sent.
  virtual void set_status(int code) = 0;
  virtual int status() const = 0;

  // Adds to the body. Until stream() the body is held and sent whole when the handler returns;
  // once streaming, each write goes to the client at once. Fails when the client is gone.
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
  // Adds length bytes of the open file fd from offset, as write() would; the frame sends them from
  // the file itself once streaming, after the handler's thread has moved on. Fails when the file
  // ends early.
  [[nodiscard]] virtual Status write_file(int fd, int64_t offset, int64_t length) {
    std::string buf(static_cast<size_t>(std::min<int64_t>(length, 256 * 1024)), '\0');
    while (length > 0) {
      size_t want =
          static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
      ssize_t n = ::pread(fd, buf.data(), want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(Errc::other, "file ended early");
      if (Status st = write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
      offset += n;
      length -= n;
    }
    return ok();
  }
  // Sends the head now and every later write as it comes (chunked unless the handler set a
  // Content-Length). Decide the status before calling it.
  [[nodiscard]] virtual Status stream() = 0;
  // Sends what is held so far; switches to streaming when not already on.
  [[nodiscard]] virtual Status flush() = 0;
  // Gives up an answer whose head has gone out, after a failure midway: the connection closes at
  // once without the body's proper end (no final chunk), so no client takes the part it got for
  // the whole answer. Does nothing before the head has gone out: answer the failure instead.
  // Writers with no connection behind them (recorders) may leave it doing nothing.
  virtual void abort() {}
  // Ends a streamed answer now (a chunked one gets its last chunk) rather than when the handler
  // returns, so that what the handler still does afterwards (bookkeeping) does not hold the client
  // up; later writes fail. Does nothing to an answer not yet streaming: the frame sends that one
  // when the handler returns.
  virtual void end() {}
  // Hands a streaming answer over to the frame, for answers that wait long between writes (an
  // event stream): the handler returns, and the answer goes on through the handle without a
  // thread of its own. Later writes through this writer fail. Null when the answer is not
  // streaming yet, has ended, or the writer cannot (in-process writers): then the handler goes
  // on writing through this writer.
  virtual std::shared_ptr<StreamHandle> hand_over() { return nullptr; }
  // Hands the whole answer over before anything of it was sent (see DeferredAnswer). Later calls
  // of this writer have no effect and its writes fail. Null when something was sent already, the
  // request is a HEAD, or the writer cannot (in-process writers): then the handler answers
  // through this writer. whole says the answer will be given whole (DeferredAnswer::answer); the
  // frame defers either kind, over HTTP/1.0 too.
  virtual std::shared_ptr<DeferredAnswer> defer(bool whole = false) {
    (void)whole;
    return nullptr;
  }
  // Whether the head has gone out (the status can no longer change).
  virtual bool committed() const = 0;
  // Whether the client closed its side; long answers check it between writes.
  virtual bool client_gone() = 0;
};

}  // namespace ludra::net
