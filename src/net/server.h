// The HTTP/1.1 server frame. One thread accepts; a few event-loop threads wait for and read
// request heads, so a connection holds no thread while it idles; handlers run on a bounded pool
// of threads, in the order their heads came, with blocking reads and writes (a long answer holds
// its pool thread, or is handed over to the loops: ResponseWriter::hand_over). Time-outs cut a
// head that does not arrive, a body that stops arriving and a connection idle between requests;
// handlers and streams run as long as they need. No compression, no Range: handlers decide
// everything about the answer.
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
  // A request body from which nothing arrives this long (between two pieces, not in all) is cut:
  // the answer is 408 and the connection closes.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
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
  // Blocks until accepting ends: ok after stop(), else the error that ended it.
  [[nodiscard]] Status wait();
  // Closes the listener, shuts down every open connection and waits for them to end, handlers
  // included (a handler that never returns keeps it waiting), then for the threads.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ludra::net
