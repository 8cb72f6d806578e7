// A plain client socket for the frame's tests, for what a well-behaved HTTP client would never
// send and for clients that misbehave.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace ludra::net {

// A plain client socket, for what a well-behaved HTTP client would never send.
class RawConn {
 public:
  struct Unconnected {};

  explicit RawConn(int port, int family = AF_INET) : RawConn(Unconnected{}, family) {
    connect(port);
  }
  // Only the socket: connect() later.
  explicit RawConn(Unconnected, int family = AF_INET) : family_(family) {
    fd_ = socket(family, SOCK_STREAM, 0);
  }
  ~RawConn() { close(); }

  // Connects from another loopback address (127.0.0.2 and so on), as a second client would.
  RawConn(int port, const char* source) : RawConn(Unconnected{}) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) connect(port);
  }

  void connect(int port) {
    int family = family_;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    // A server that neither answers nor closes fails the test instead of hanging it.
    timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  bool connected() const { return connected_; }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until marker has arrived (or the connection ends); returns everything read.
  std::string read_until(std::string_view marker) {
    while (got_.find(marker) == std::string::npos && read_more()) {
    }
    return got_;
  }
  // Reads until marker has arrived count times in all (or the connection ends).
  std::string read_until_count(std::string_view marker, size_t count) {
    for (;;) {
      size_t seen = 0;
      for (size_t at = got_.find(marker); at != std::string::npos;
           at = got_.find(marker, at + marker.size())) {
        ++seen;
      }
      if (seen >= count || !read_more()) return got_;
    }
  }
  std::string read_all() {
    while (read_more()) {
    }
    return got_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether the server ended the connection (rather than the read limit running out).
  bool ended() const { return ended_; }
  int fd() const { return fd_; }

 private:
  bool read_more() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ended_ = true;
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int family_ = AF_INET;
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string got_;
};

}  // namespace ludra::net
