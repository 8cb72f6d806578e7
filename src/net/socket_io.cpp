/*
 * Blocking waits and writes on a non-blocking socket. wait_ready polls until the descriptor is
 * ready or a deadline passes. send_all gathers up to three pieces into one sendmsg, waits for
 * writability on EAGAIN and resumes after partial writes.
 */
#include "net/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "base/errno_text.h"
#include "base/run_slots.h"

namespace ludra::net {

bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  // The deadline is fixed once, so a poll cut short by EINTR resumes with only the time that is
  // left.
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    int wait = -1;
    if (!forever) {
      // Rounded up so 0.4 ms left polls for 1 ms instead of spinning at 0, and capped at 60000: a
      // 90 s timeout polls 60000, then about 30000.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    pollfd p{fd, events, 0};
    int n = 0;
    {
      BlockingWait blocked;
      n = ::poll(&p, 1, wait);
    }
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the call itself report it
    if (n == 0 && !forever && Clock::now() >= deadline) return false;
  }
}

Status send_all(int fd, std::initializer_list<std::string_view> pieces) {
  iovec iov[3];
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    // More than three non-empty pieces fail here, before any byte is sent.
    if (count == std::size(iov)) return fail(Errc::other, "send_all: too many pieces");
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  iovec* cur = iov;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure rather than a SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A client slow to read holds the writer as a blocking socket would.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        (void)wait_ready(fd, POLLOUT, std::chrono::milliseconds(-1));
        continue;
      }
      return fail(Errc::unavailable, "write: " + errno_text(errno));
    }
    auto left = static_cast<size_t>(n);
    // Skips the pieces sent in full and trims the first partly sent one: pieces of 10 and 20 bytes
    // with n = 15 leave the second at offset 5 with length 15.
    while (count > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return ok();
}

}  // namespace ludra::net
