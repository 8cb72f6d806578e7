// A listening TCP socket with a blocking accept that another thread can interrupt.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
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
  // on_stall hears the reason at the first failure, and again only a minute after it last did:
  // a server short of descriptors accepts a connection now and then as others close, and each
  // of those must not make another line.
  [[nodiscard]] Result<Accepted> accept(
      const std::function<void(const std::string& reason)>& on_stall = nullptr);
  // Stops accepting: a waiting accept() returns at once. Safe from any thread.
  void close();

 private:
  // Sleeps for pause unless close() is called meanwhile; true when it was.
  bool closed_within(std::chrono::milliseconds pause) const;

  Fd fd_;
  Fd wake_fd_;  // an eventfd written by close()
  std::optional<std::chrono::steady_clock::time_point> stall_said_;  // on_stall last called
  int port_ = 0;
};

}  // namespace ludra::net
