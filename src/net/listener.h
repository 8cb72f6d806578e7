// A listening TCP socket with a blocking accept that another thread can interrupt.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace ludra::net {

// Lifts the process's soft limit on open files to its hard limit: a server that gives every
// connection a thread and a descriptor would otherwise stop accepting near the usual soft limit
// of 1,024.
Status raise_open_file_limit();

struct Accepted {
  int fd = -1;  // close-on-exec, TCP_NODELAY and keep-alive set
  std::string ip;
  int port = 0;
};

class Listener {
 public:
  // address is "host:port", "[v6]:port" or ":port" (every address, IPv6 and IPv4 alike); port 0
  // picks a free one.
  [[nodiscard]] static Result<Listener> open(std::string_view address);

  Listener() = default;

  int port() const { return port_; }

  // Waits for the next connection. Fails with Errc::unavailable once close() was called, and
  // with the accept error when the socket fails for good. While accepting fails for a passing
  // reason (out of descriptors or memory) it tries again after a pause that grows to a second;
  // on_stall hears the reason once an outage: at its first failure, and again only after the
  // connections waiting meanwhile were all taken (one accepted now and then as descriptors free
  // up, while others still wait, is the same outage).
  [[nodiscard]] Result<Accepted> accept(
      const std::function<void(const std::string& reason)>& on_stall = nullptr);
  // Stops accepting: a waiting accept() returns at once. Safe from any thread.
  void close();

 private:
  // Sleeps for pause unless close() is called meanwhile; true when it was.
  bool closed_within(std::chrono::milliseconds pause) const;

  Fd fd_;
  Fd wake_fd_;            // an eventfd written by close()
  bool stalled_ = false;  // on_stall has heard of the outage still going on
  int port_ = 0;
};

}  // namespace ludra::net
