/*
 * Producers call push or push_file under mu_. While nothing is queued and the loop holds no piece,
 * push first writes straight to the socket without blocking, and queues only the part the socket
 * refused, charging it to charge_. Queuing wakes the loop at most once until its next take, which
 * clears woken_ and marks loop_busy_ while it sends a piece. A producer asking for room then
 * sleeps on room_ until take brings the queued bytes down to kRoom or give_up_locked empties
 * everything; both notify room_.
 */
#include "net/outbox.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/run_slots.h"

namespace ludra::net {

// At most four non-empty pieces go into one sendmsg; later ones are left out here and queued whole
// by push. Returns how many bytes went, 0 when the socket was full or failed.
size_t Outbox::send_now(std::initializer_list<std::string_view> pieces) {
  iovec iov[4];
  size_t count = 0;
  size_t total = 0;
  for (std::string_view p : pieces) {
    if (p.empty() || count == std::size(iov)) continue;
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
    total += p.size();
  }
  if (total == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT keeps a producer holding
    // mu_ from blocking on a full socket.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // Full, or failed: the loop finds out which when it sends the rest.
    return 0;
  }
}

bool Outbox::queue(std::string_view data) {
  if (data.empty()) return true;
  if (!charge_.grow(data.size())) return false;
  // Bytes join the last piece only when it is a byte piece; after a file piece a new one starts,
  // so pieces go out in the order pushed.
  if (queued_.empty() || queued_.back().length != 0 || queued_.back().file.valid()) {
    queued_.emplace_back();
  }
  queued_.back().bytes.append(data);
  queued_bytes_ += data.size();
  return true;
}

void Outbox::wait_room(std::unique_lock<std::mutex>& lock) {
  if (queued_bytes_ <= kRoom || gone_) return;
  BlockingWait blocked;
  room_.wait(lock, [&] { return queued_bytes_ <= kRoom || gone_; });
}

Status Outbox::push(std::initializer_list<std::string_view> pieces, bool wait_for_room) {
  std::unique_lock lock(mu_);
  if (gone_) return fail(Errc::unavailable, "client gone");
  size_t skip = 0;
  // Writing directly only when nothing waits and the loop is idle keeps bytes in order. Example:
  // three pieces of 10 bytes and a socket that takes 15: the first is skipped, the second queued
  // from offset 5, the third whole.
  if (queued_.empty() && !loop_busy_) skip = send_now(pieces);
  bool queued = false;
  for (std::string_view p : pieces) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    if (!queue(p.substr(skip))) {
      // The rest of the answer cannot be kept: the client is given up (the loop closes it).
      give_up_locked();
      if (!woken_) {
        woken_ = true;
        wake_();
      }
      return fail(Errc::unavailable, "answer past its party's share");
    }
    skip = 0;
    queued = true;
  }
  if (queued && !woken_) {
    woken_ = true;
    wake_();
  }
  if (wait_for_room) wait_room(lock);
  if (gone_) return fail(Errc::unavailable, "client gone");
  return ok();
}

Status Outbox::push_file(int file, int64_t offset, int64_t length, bool wait_for_room) {
  if (length <= 0) return ok();
  // The duplicate lets the caller close its own descriptor while the piece waits.
  Fd own(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return fail(Errc::other, "http: cannot keep the file to send");
  std::unique_lock lock(mu_);
  if (gone_) return fail(Errc::unavailable, "client gone");
  OutPiece piece;
  piece.file = std::move(own);
  piece.offset = offset;
  piece.length = length;
  queued_.push_back(std::move(piece));
  if (!woken_) {
    woken_ = true;
    wake_();
  }
  if (wait_for_room) wait_room(lock);
  if (gone_) return fail(Errc::unavailable, "client gone");
  return ok();
}

bool Outbox::take(OutPiece& out) {
  std::lock_guard lock(mu_);
  woken_ = false;
  if (queued_.empty() || gone_) {
    loop_busy_ = false;
    return false;
  }
  out = std::move(queued_.front());
  queued_.pop_front();
  queued_bytes_ -= out.bytes.size();
  loop_busy_ = true;
  room_.notify_all();
  return true;
}

void Outbox::sent_bytes(size_t n) {
  std::lock_guard lock(mu_);
  charge_.shrink(n);
}

bool Outbox::hold(size_t n) { return held_.grow(n); }

void Outbox::release_held() { held_.clear(); }

void Outbox::set_holder(ShareHolder holder) {
  std::lock_guard lock(mu_);
  held_.clear();
  held_ = charge_.sibling(Held::answer);
  // Nothing is queued (or charged) when a new request's party takes over.
  (void)held_.move_to(holder);
  (void)charge_.move_to(std::move(holder));
}

bool Outbox::counts_for(const Party& party) const {
  std::lock_guard lock(mu_);
  return party.matches(charge_.holder());
}

bool Outbox::busy() const {
  std::lock_guard lock(mu_);
  return loop_busy_ || !queued_.empty();
}

void Outbox::give_up() {
  std::lock_guard lock(mu_);
  give_up_locked();
}

void Outbox::give_up_locked() {
  if (gone_) return;
  gone_ = true;
  charge_.clear();
  queued_bytes_ = 0;
  queued_.clear();
  loop_busy_ = false;
  room_.notify_all();
}

bool Outbox::gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

}  // namespace ludra::net
