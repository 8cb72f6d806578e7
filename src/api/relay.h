// An upstream answer relayed to the client without a thread waiting on either: the call runs on
// the process's call loop, the answer goes out through the frame's loops (a deferred answer), and
// the request's rows are committed before the answer's end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/headers.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace ludra::api {

// How a relayed stream's body is judged as it passes, and what the call records. Called on the
// call loop's thread, one call at a time; nothing here may wait.
class RelayBody {
 public:
  virtual ~RelayBody() = default;
  // Takes one received piece; appends to out what may go to the client now.
  [[nodiscard]] virtual Status Feed(std::string_view piece, std::string& out) = 0;
  // The upstream's body has arrived whole: appends what is still held to out, and fails when the
  // stream is not whole by its own rules (the answer is then given up).
  [[nodiscard]] virtual Status Finish(std::string& out) = 0;
  // What goes out only once the call's rows are committed, after everything else ("data: [DONE]"
  // and what follows it): clients stop reading there and take the answer for whole.
  virtual std::string Tail() { return {}; }
  // Whether the stream is whole and wants nothing more (what followed its end passed the most
  // that is kept of it): the upstream call is ended, and the stream finished as whole.
  virtual bool Over() const { return false; }
  // Queues the call's usage record (Store::QueueLedger) once a successful call has ended, before
  // its audit row is queued: body is the answer when it was held whole, empty for a stream. An
  // answer with an error status records nothing: what it reports was not bought. Called off the
  // call loop (the answer may be large), after the last Feed and Finish.
  virtual void Record(std::string_view body) { (void)body; }
};

// Posts body to the endpoint at address ("<address without trailing '/'>/v1/chat/completions",
// "Content-Type: application/json", no time-out) and relays the answer. The status comes from the
// upstream's head before anything goes out: a 2xx answer streams with status 200, the fields
// given and answer_fields, its body passed through judge piece by piece (what one read from the
// upstream brought in one write); any other status is answered whole with "application/json",
// answer_fields and the upstream's body (held up to 16 MiB; past it 502); an upstream that
// cannot be reached answers 502 "upstream: " and the cause. A stream that breaks off (the
// upstream's read fails, the judge says it is not whole, the client leaves or falls too far
// behind) is given up without its end. A client that leaves stops the upstream call.
//
// The request's audit row (taken over from the audit layer) and the usage record are committed
// before the answer's end, and before judge's tail, go out. Over a connection the handler returns
// at once and the answer goes on without a thread (over HTTP/1.0 too, whose stream the
// connection's end ends); a writer that cannot hand its answer over (in process) is written on the
// handler's thread, which waits for the end. The call connects only to an address outside this
// machine and its link (or to loopback, where the coordinator's settings allow it).
// An upstream status outside 200-599 answers 502, and 204, 205 and 304 go out without a body.
void RelayStream(net::Request& r, net::ResponseWriter& w, std::string_view address,
                 std::string body, std::unique_ptr<RelayBody> judge,
                 const net::Headers& stream_fields, const net::Headers& answer_fields = {});

// The same call for an answer that is not streamed: whatever its status (200-599), it is held
// (up to 16 MiB; past it, or when its body cannot be read whole, 502) and answered whole with
// "application/json", answer_fields and the upstream's body, once record has been given that body
// (a 2xx answer's only) and the request's rows are committed. Rows that cannot be committed (a
// full disk) withhold the answer: 503 with a plain text, and a log line. Like a stream, it holds
// no thread while it waits, over HTTP/1.0 too.
void RelayWhole(net::Request& r, net::ResponseWriter& w, std::string_view address, std::string body,
                std::function<void(std::string_view body)> record,
                const net::Headers& answer_fields = {});

// Relayed calls in flight to one endpoint address at once (both doors together). A call past them
// is answered 503 "endpoint busy" with Retry-After before anything is sent, so an outside hop that
// drops the relay mark and calls the gateway back loops at most this many calls at once. One
// party (a person, a token, a runner machine, as every share keys them) holds at most half of
// them, and the machines of one runner token together half, so another party's call finds room.
// Start-up sets it once (0 keeps the default).
inline constexpr size_t kDefaultMaxRelayedPerEndpoint = 64;
void SetMaxRelayedPerEndpoint(size_t n);

}  // namespace ludra::api
