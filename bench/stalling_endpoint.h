// A model endpoint that stalls the relays calling it, on 127.0.0.3: either it reads every call's
// bytes and never answers, or it reads each call, declares an answer of declared bytes, sends sent
// of them and stalls. It counts the calls that reached it and the bytes that moved, so that a
// bench can tell a crowd that did its work from one that never got through.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace ludra::bench {

class StallingEndpoint {
 public:
  // declared 0: reads and never answers.
  explicit StallingEndpoint(size_t declared = 0, size_t sent = 0)
      : declared_(declared), sent_(sent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listener_, 256) == 0,
          "stalling endpoint: listen");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  StallingEndpoint(const StallingEndpoint&) = delete;
  StallingEndpoint& operator=(const StallingEndpoint&) = delete;
  ~StallingEndpoint() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : calls_) t.join();
    for (int fd : conns_) ::close(fd);
  }

  std::string address() const { return "http://127.0.0.3:" + std::to_string(port_); }
  long calls() const { return calls_seen_.load(); }
  size_t bytes_read() const { return read_.load(); }
  size_t bytes_sent() const { return written_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.push_back(fd);
      calls_.emplace_back([this, fd] { declared_ == 0 ? ReadForever(fd) : AnswerPart(fd); });
    }
  }

  void ReadForever(int fd) {
    ++calls_seen_;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      read_ += static_cast<size_t>(n);
    }
  }

  // Reads one call (its head and its Content-Length of body), then answers part of it.
  void AnswerPart(int fd) {
    std::string got;
    char buf[1 << 16];
    size_t end = std::string::npos, want = 0;
    while (end == std::string::npos || got.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      read_ += static_cast<size_t>(n);
      got.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        if (cl == std::string::npos) cl = got.find("content-length: ");
        want = end + 4 + (cl < end ? std::strtoul(got.c_str() + cl + 16, nullptr, 10) : 0);
      }
    }
    ++calls_seen_;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(declared_) + "\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string piece(1 << 16, ' ');
    for (size_t left = sent_; left > 0 && !stop_;) {
      ssize_t n = ::send(fd, piece.data(), std::min(left, piece.size()), MSG_NOSIGNAL);
      if (n <= 0) return;
      written_ += static_cast<size_t>(n);
      left -= static_cast<size_t>(n);
    }
    // Stalls: the rest never comes.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  const size_t declared_;
  const size_t sent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<int> conns_;  // the acceptor's until it is joined
  std::vector<std::thread> calls_;
  std::atomic<long> calls_seen_{0};
  std::atomic<size_t> read_{0};
  std::atomic<size_t> written_{0};
};

}  // namespace ludra::bench
