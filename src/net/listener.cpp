#include "net/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/errno_text.h"
#include "base/fd.h"

namespace ludra::net {

namespace {

Error listen_error(std::string_view address, std::string_view what) {
  return Error::unavailable("listen tcp " + std::string(address) + ": " + std::string(what));
}

struct Address {
  std::string host;  // empty for every address
  std::string port;  // as given: decimal digits within range
  uint16_t port_number = 0;
};

// Splits "host:port" and "[v6]:port"; an empty host means every address.
Result<Address> split_address(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail(listen_error(address, "missing port in address"));
  Address a;
  a.host = std::string(address.substr(0, colon));
  a.port = std::string(address.substr(colon + 1));
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  }
  if (a.port.empty() || a.port.find_first_not_of("0123456789") != std::string::npos) {
    return fail(listen_error(address, "invalid port " + a.port));
  }
  // Past 65535 the resolver and the socket calls would quietly take the port modulo 65536.
  unsigned long long number = 0;
  auto [end, ec] = std::from_chars(a.port.data(), a.port.data() + a.port.size(), number);
  if (ec != std::errc() || number > std::numeric_limits<uint16_t>::max()) {
    return fail(listen_error(address, "port " + a.port + " is out of range (0 to 65535)"));
  }
  a.port_number = static_cast<uint16_t>(number);
  return a;
}

void set_int_option(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

Result<Fd> bind_any(uint16_t port) {
  // Dual-stack: one IPv6 socket that takes IPv4 too; IPv4 alone where IPv6 is missing.
  if (Fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)); fd.valid()) {
    set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
      return fail(Errc::unavailable, errno_text(errno));
    }
  }
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Errc::unavailable, errno_text(errno));
  set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  return fail(Errc::unavailable, errno_text(errno));
}

Result<Fd> bind_host(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return fail(Errc::unavailable, std::string(gai_strerror(rc)));
  }
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      err = errno;
      continue;
    }
    set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    err = errno;
  }
  freeaddrinfo(res);
  return fail(Errc::unavailable, errno_text(err));
}

// The peer's address; an IPv4 client of a dual-stack socket shows as plain IPv4.
void peer_of(const sockaddr_storage& ss, Accepted& out) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    out.port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    }
    out.port = ntohs(a.sin6_port);
  }
  out.ip = text;
}

int local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// The pauses between accepts that fail for want of descriptors or memory.
// What the kernel may hold of a connection's answers beyond what is on the wire: a client that
// reads nothing stops its connection's answers there (the loop waits for room before it answers
// the next request), rather than after several megabytes of them were made and sent.
constexpr int kUnsentBytes = 128 * 1024;
constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::milliseconds(1000);

// Errors after which accepting can go on (a full descriptor table frees up, a peer gave up).
bool accept_error_passes(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
         err == ENOMEM || err == EPROTO || err == EPERM;
}

}  // namespace

Status raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(Errc::other, "getrlimit: " + errno_text(errno));
  }
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(Errc::other, "setrlimit: " + errno_text(errno));
  }
  return {};
}

Result<Listener> Listener::open(std::string_view address) {
  auto a = split_address(address);
  if (!a) return fail(a.error());
  Result<Fd> fd = a->host.empty() ? bind_any(a->port_number) : bind_host(a->host, a->port);
  if (!fd) return fail(listen_error(address, fd.error().message));
  Listener l;
  l.fd_ = std::move(*fd);
  if (::listen(l.fd_.get(), SOMAXCONN) != 0) {
    return fail(listen_error(address, errno_text(errno)));
  }
  l.wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l.wake_fd_.valid()) return fail(listen_error(address, errno_text(errno)));
  l.port_ = local_port(l.fd_.get());
  return l;
}

void Listener::close() {
  uint64_t one = 1;
  if (wake_fd_.valid()) (void)!::write(wake_fd_.get(), &one, sizeof one);
}

bool Listener::closed_within(std::chrono::milliseconds pause) const {
  auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{wake_fd_.get(), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

Result<Accepted> Listener::accept(const std::function<void(const std::string&)>& on_stall) {
  auto pause = kFirstPause;
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Errc::unavailable, "accept: " + errno_text(errno));
    }
    if (fds[1].revents != 0) return fail(Errc::unavailable, "listener closed");
    if (fds[0].revents == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (!accept_error_passes(err)) return fail(Errc::unavailable, "accept: " + errno_text(err));
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: the waiting connection keeps the socket readable, so pause
      // instead of spinning, and say so once rather than at every try.
      if (!stalled_ && on_stall) on_stall(errno_text(err));
      stalled_ = true;
      if (closed_within(pause)) return fail(Errc::unavailable, "listener closed");
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (stalled_) {
      // The outage is over once this was the last connection waiting.
      pollfd waiting{fd_.get(), POLLIN, 0};
      if (poll(&waiting, 1, 0) == 0) stalled_ = false;
    }
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, kUnsentBytes);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
    Accepted a;
    a.fd = fd;
    peer_of(ss, a);
    return a;
  }
}

}  // namespace ludra::net
