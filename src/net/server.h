// The HTTP/1.1 server frame. One thread accepts; a few event-loop threads read request heads and
// bodies and write answers, so no connection holds a thread while it idles or while its client is
// slow; handlers run on a bounded pool of threads, in the order their requests came, and write
// through a bounded queue that the loops drain (a long answer can also be handed over to the
// loops: ResponseWriter::hand_over). Time-outs cut a head that does not arrive, a body that
// arrives slower than a floor, an answer its client does not take and a connection idle between
// requests; handlers and streams run as long as they need. No compression, no Range: handlers
// decide everything about the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/account.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace ludra::net {

using Handler = std::function<void(Request&, ResponseWriter&)>;

// An answer the loops give without a handler thread (a health probe).
struct LoopAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Whom a request's shares are counted under beside its address: a principal (empty for none) and
// the group it belongs to, whose members together have a bound (the machines of a fleet joined
// with one token; empty for none).
struct RequestParty {
  RequestParty(std::string principal_key = {}, std::string group_key = {})
      : principal(std::move(principal_key)), group(std::move(group_key)) {}
  std::string principal;
  std::string group;
};

struct ServerOptions {
  // Request line and header fields together; beyond it the answer is 431.
  size_t max_header_bytes = 64 << 10;
  // Bodies read whole (every route but those streams_body names); beyond it the answer is 413,
  // from the head when the body's length is declared.
  size_t max_body_bytes = 10 << 20;
  // Bodies of the routes that stream them (uploads), likewise.
  uint64_t max_upload_bytes = uint64_t{4} << 30;
  // A connection gets this long to send the whole head of a request, counted from its start, or
  // for a later request from that request's first byte.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // A keep-alive connection that starts no new request this long after an answer is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // A request body must bring at least body_floor_bytes (or all that is left of it) in every
  // body_timeout; else the answer is 408 and the connection closes. A byte every few seconds
  // keeps no connection open.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  size_t body_floor_bytes = 1024;
  // And a body must come at this rate on average: each byte it brings buys 1/rate s of time, but
  // never more than body_timeout ahead, so a fast start does not pay for a trickle after it; a
  // body that falls behind is answered 408.
  size_t body_min_rate = 500;
  // And the whole body must be in within body_timeout and a second for each body_whole_rate
  // bytes of its declared length (of its cap, in chunks): a rate floor alone lets a large body
  // last for hours.
  size_t body_whole_rate = 16 << 10;
  // An answer of which the client takes no byte this long is given up and its connection closed.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(60);
  // What the loops may hold in all for bodies they read, and as much again for answers they
  // queue. One client address, and one principal, hold at most an eighth of each; a quarter of
  // the bodies' is kept for small bodies (64 KiB at most: claims, logins), which big ones cannot
  // take and of which one address takes a sixteenth. A body that finds no room waits for it up to
  // share_wait; so does every request of a party whose queued answers hold its share, whatever
  // connection it comes on.
  size_t loop_budget_bytes = 256 << 20;
  // What the heads being read on one address's connections hold together (their input buffers);
  // a connection whose head needs more is read from no more until others make room or its head's
  // time runs out.
  size_t heads_per_address_bytes = 16 << 20;
  // Bodies the loops read at once for one client address; more wait their turn (share_wait).
  size_t bodies_per_address = 32;
  // An upload that has held its place this long while others wait for one is ended with 408.
  std::chrono::milliseconds upload_place_time = std::chrono::minutes(10);
  // How long a request waits for its share (of the loops' bytes, of the upload places) before it
  // is answered 503 with Retry-After.
  std::chrono::milliseconds share_wait = std::chrono::seconds(10);
  // Handler threads at most.
  size_t handler_threads = 256;
  // Connections one client address may hold open at once; a new one past it is closed as it
  // comes. Open connections at most (0: seven eighths of the descriptor limit at listen()), an
  // eighth of them kept for addresses that hold none; at that bound the connection that has
  // waited longest for its next request is closed to make room.
  size_t connections_per_address = 1024;
  size_t max_connections = 0;
  // Addresses whose connections have no bound of their own (a proxy on this machine carries
  // many clients): all count, per address, when unset.
  std::function<bool(std::string_view ip)> unbounded_address;

  // Routes that read their body as it comes (Request::read_body, read_some) rather than whole;
  // their handler starts once the head is in, and the body has no cap. Such requests take at
  // most a quarter of the handler threads at once, one address or principal a quarter of those;
  // the others wait on the loops with their heads read. None when unset.
  std::function<bool(std::string_view method, std::string_view path)> streams_body;
  // Answers a request on the loop when it returns true (the health route); any body is unread.
  std::function<bool(const Request&, LoopAnswer&)> answer_on_loop;
  // The party a request speaks for, so that the shares count it: a principal the api knows by
  // the credential the request carries (a person once whatever its addresses); empty for a
  // credential not checked yet, as a named party's body claims what it declares at once.
  std::function<RequestParty(const Request&)> principal_of;
  // The cap of a route's body when it takes less than max_body_bytes (a sign-in form), refused
  // 413 from the head when declared larger; 0 for max_body_bytes. None when unset.
  std::function<size_t(std::string_view method, std::string_view path)> body_limit;
  // The client a request comes from as the shares count it (behind a trusted proxy, the address
  // it forwards), keyed by address_key; address_key of the connection's address when unset.
  std::function<std::string(const Request&)> client_of;
  // Told of every request the frame refuses itself (a malformed head, one too large, a body
  // too slow); false turns the refusal into 429 "rate limit exceeded".
  std::function<bool(std::string_view remote_ip)> on_refusal;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops the server (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds address (":7000" for every address, "127.0.0.1:0" for a free loopback port) and starts
  // accepting on a thread of its own, beside the event loops. Ignores SIGPIPE for the whole
  // process.
  [[nodiscard]] Status listen(std::string_view address);
  // The bound port (the chosen one for port 0).
  int port() const;
  // What the frame holds for its clients now, of one kind (0 before listen()).
  size_t held(Held kind) const;
  // Blocks until accepting ends: ok after stop(), else the error that ended it.
  [[nodiscard]] Status wait();
  // Closes the listener, shuts down every open connection and waits for them to end, handlers
  // included (a handler that never returns keeps it waiting), then for the threads.
  void stop();

  // The connections open, for tests.
  size_t connections_for_test() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ludra::net
