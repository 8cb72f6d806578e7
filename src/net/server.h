// The HTTP/1.1 server frame: one thread accepts, each connection is served on a thread of its own
// with blocking reads and writes, so a long answer (an event stream) never holds up others.
// No time-outs once a request's head has arrived (a handler or a stream runs as long as it needs;
// only connections that send no whole head, or idle between requests, are closed), no
// compression, no Range: handlers decide everything about the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace ludra::net {

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct ServerOptions {
  // Request line and header fields together; beyond it the answer is 431.
  size_t max_header_bytes = 1 << 20;
  // Bodies read whole through Request::body(); beyond it the answer is 413. Streamed bodies
  // (Request::read_body) have no cap.
  size_t max_body_bytes = 10 << 20;
  // A connection gets this long to send the whole head of a request, counted from its start, or
  // for a later request from that request's first byte.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // A keep-alive connection that starts no new request this long after an answer is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops the server (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds address (":7000" for every address, "127.0.0.1:0" for a free loopback port) and starts
  // accepting on a thread of its own. Ignores SIGPIPE for the whole process.
  [[nodiscard]] Status listen(std::string_view address);
  // The bound port (the chosen one for port 0).
  int port() const;
  // Blocks until accepting ends: ok after stop(), else the error that ended it.
  [[nodiscard]] Status wait();
  // Closes the listener, shuts down every open connection and waits for their threads, handlers
  // included (a handler that never returns keeps it waiting).
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ludra::net
