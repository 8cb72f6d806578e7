// Starts the real ludra-coordinator on a free loopback port and stops it by the process id it
// started. Shared by the end-to-end tests and the HTTP benchmark.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "support/child_process.h"
#include "support/wait.h"

namespace ludra::e2e {

// A plain loopback connection to port; -1 on failure.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback port that was free a moment ago (another process may take it before the
// coordinator binds; Start tries again with a new one then).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Starts one of a test's servers on a loopback port that was free a moment ago: start(port)
// starts it, then the server is waited for (up to two minutes) until answers() or ended() says
// so. When it ended because another process took the port first (lost() looks), it starts again
// on another port, three times in all. The port it answers on; 0 when it did not come up.
inline int StartOnFreePort(const std::function<void(int port)>& start,
                           const std::function<bool()>& answers, const std::function<bool()>& ended,
                           const std::function<bool()>& lost) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = FreePort();
    start(port);
    bool gone = false;
    bool up = testing::WaitUntil(
        [&] {
          gone = ended();
          return gone || answers();
        },
        std::chrono::minutes(2), std::chrono::milliseconds(50));
    if (up && !gone) return port;
    if (!gone || !lost()) return 0;
  }
  return 0;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bootstrap admin secret a coordinator started with -auth prints once in its log; empty when
// the log holds none.
inline std::string BootstrapSecret(const std::string& log) {
  size_t at = log.find("BOOTSTRAP ADMIN TOKEN");
  if (at == std::string::npos) return "";
  at = log.find("secret=", at);
  if (at == std::string::npos) return "";
  at += 7;
  return log.substr(at, log.find_first_of(" \n", at) - at);
}

// One running coordinator. Its standard output and error go to a log file.
class CoordinatorProcess {
 public:
  // Starts bin with args plus "-addr 127.0.0.1:<free port>" and waits until /healthz answers.
  // Returns null when it exits first or does not answer within StartOnFreePort's bound; the log
  // tells why.
  // env, when given, is the process's whole environment.
  static std::unique_ptr<CoordinatorProcess> Start(
      const std::string& bin, std::vector<std::string> args, const std::string& log_path,
      const std::optional<std::vector<std::string>>& env = std::nullopt) {
    auto p = std::unique_ptr<CoordinatorProcess>(new CoordinatorProcess(log_path));
    net::HttpClient client(std::chrono::seconds(2));
    bool not_started = false;
    p->port_ = StartOnFreePort(
        [&](int port) {
          p->port_ = port;
          std::vector<std::string> argv{bin};
          argv.insert(argv.end(), args.begin(), args.end());
          argv.push_back("-addr");
          argv.push_back("127.0.0.1:" + std::to_string(port));
          not_started = !p->child_.Start(argv, {.env = env, .log = log_path});
        },
        [&] {
          // Another test's coordinator may hold the port a moment before this one binds it: the
          // answer counts only once this one has said which address it serves.
          if (p->Log().find(" addr=127.0.0.1:" + std::to_string(p->port_) + " ") ==
              std::string::npos) {
            return false;
          }
          net::ClientRequest req;
          req.url = p->base_url() + "/healthz";
          auto resp = client.send(req);
          return resp && resp->status == 200;
        },
        [&] { return not_started || p->child_.Wait(std::chrono::milliseconds(0)).has_value(); },
        [&] {
          return !not_started && p->Log().find("address already in use") != std::string::npos;
        });
    if (p->port_ == 0) return nullptr;
    return p;
  }

  CoordinatorProcess(const CoordinatorProcess&) = delete;
  CoordinatorProcess& operator=(const CoordinatorProcess&) = delete;

  int pid() const { return child_.pid(); }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One call to the coordinator with an optional bearer token, JSON body and Host; a call that
  // gets no answer fails the test and reads as an empty answer.
  net::ClientResponse Call(net::HttpClient& client, const std::string& method,
                           const std::string& path, const std::string& token = "",
                           const std::string& body = "", const std::string& host = "") const {
    net::ClientRequest req;
    req.method = method;
    req.url = base_url() + path;
    req.body = body;
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    if (!host.empty()) req.headers.set("Host", host);
    req.bearer(token);
    auto resp = client.send(req);
    EXPECT_TRUE(resp) << method << " " << path << ": " << (resp ? "" : resp.error().message);
    return resp ? *resp : net::ClientResponse{};
  }
  std::string Log() const { return ReadWholeFile(log_path_); }

  // Ends the process (it has no graceful stop) and reaps it.
  void Kill() { child_.Kill(); }

  // The resident set's peak in kB (VmHWM), 0 when it cannot be read.
  long PeakRssKb() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  explicit CoordinatorProcess(std::string log_path) : log_path_(std::move(log_path)) {}

  std::string log_path_;
  testing::ChildProcess child_;
  int port_ = 0;
};

}  // namespace ludra::e2e
