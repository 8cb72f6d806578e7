// Plain loopback HTTP/1.1 for the benchmarks that hold thousands of connections: a dial from a
// chosen 127.0.0.x, one keep-alive exchange framed by Content-Length, a worker's claim-complete
// cycle, and the descriptor limit. Requests carry a token when given one, else none.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace ludra::bench {

// Lifts this process's open-file limit, the hard one too where allowed (with CAP_SYS_RESOURCE);
// the coordinator started afterwards inherits it. Returns the soft limit in force.
inline rlim_t RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  rlimit more = lim;
  more.rlim_max = std::max(lim.rlim_max, want);
  more.rlim_cur = more.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &more) != 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  (void)::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// A loopback connection from 127.0.0.<source> (1: the kernel's choice), with a receive buffer of
// receive_buffer bytes when it is not 0; -1 when it failed.
inline int Dial(int port, int source = 1, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (source > 1) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + source - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

struct Answer {
  int status = 0;  // 0 when the exchange failed
  std::string body;
};

// One request on a keep-alive connection and its whole answer (framed by Content-Length).
inline Answer Exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  std::string got;
  char buf[8192];
  size_t end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      want = end + 4 +
             (cl != std::string::npos && cl < end ? std::strtoul(got.c_str() + cl + 16, nullptr, 10)
                                                  : 0);
    }
    if (end != std::string::npos && got.size() >= want) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<size_t>(n));
  }
  return {std::atoi(got.c_str() + 9), got.substr(end + 4, want - end - 4)};
}

// The header line that carries token; none for an anonymous request.
inline std::string Credential(const std::string& token) {
  return token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n";
}

inline std::string Get(const std::string& path, const std::string& token = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + Credential(token) + "\r\n";
}
inline std::string Post(const std::string& path, const std::string& json,
                        const std::string& token = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\n" + Credential(token) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
         "\r\n\r\n" + json;
}

// One claim-complete cycle of a worker on a keep-alive connection: GET /next (in project, when
// given), then POST /tasks/<id>/complete.
enum class Cycle { done, failed, broken };
inline Cycle ClaimAndComplete(int fd, const std::string& worker, const std::string& token = "",
                              const std::string& project = "") {
  std::string query = "/next?worker=" + worker;
  if (!project.empty()) query += "&project=" + project;
  Answer next = Exchange(fd, Get(query, token));
  if (next.status == 0) return Cycle::broken;
  if (next.status != 200) return Cycle::failed;
  std::string id = nlohmann::json::parse(next.body)["id"];
  Answer done = Exchange(fd, Post("/tasks/" + id + "/complete", R"({"resultRef":"ok"})", token));
  if (done.status == 0) return Cycle::broken;
  return done.status == 204 ? Cycle::done : Cycle::failed;
}

// Registers n workers "bench-0", "bench-1", ... and answers their ids.
inline std::vector<std::string> RegisterWorkers(int port, int n, const std::string& token = "") {
  std::vector<std::string> workers;
  int fd = Dial(port);
  for (int i = 0; i < n; ++i) {
    std::string body = R"({"name":"bench-)" + std::to_string(i) + R"(","capabilities":[]})";
    Answer a = Exchange(fd, Post("/workers/register", body, token));
    check(a.status == 200, "register failed: " + a.body);
    workers.push_back(nlohmann::json::parse(a.body)["id"]);
  }
  ::close(fd);
  return workers;
}

// Closes every connection of fds and forgets them.
inline void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Seeds n tasks (each the JSON task) through the API from 8 connections at once.
inline void Seed(int port, int n, const std::string& token = "",
                 const std::string& task = R"({"brief":"bench","type":"plain"})") {
  std::atomic<int> left{n};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      int fd = Dial(port);
      check(fd >= 0, "seed: connect failed");
      while (left.fetch_sub(1) > 0) {
        check(Exchange(fd, Post("/tasks", task, token)).status == 200, "seed: POST /tasks failed");
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace ludra::bench
