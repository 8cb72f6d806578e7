#include "net/stream_queue.h"

namespace ludra::net {

namespace {

// How much a stream queues before it is full: a writer that waits for room goes no further.
constexpr size_t kRoom = 1 << 20;
// A writer that never waits for room is given up this far behind its client.
constexpr size_t kMaxQueued = 8 * kRoom;
// What the loop takes at a time: shared texts are copied only as they go out.
constexpr size_t kTake = 256 * 1024;

}  // namespace

class QueuedStream : public StreamHandle {
 public:
  QueuedStream(std::shared_ptr<StreamQueue> queue, uint64_t turn)
      : queue_(std::move(queue)), turn_(turn) {}
  ~QueuedStream() override { queue_->end(turn_); }
  Status write(std::string_view data) override { return queue_->write(turn_, data); }
  Status write_shared(std::shared_ptr<const SharedText> text) override {
    return queue_->write_shared(turn_, std::move(text));
  }
  bool gone() const override { return queue_->gone(turn_); }
  bool full() const override { return queue_->full(); }
  void when_room(std::function<void()> then) override { queue_->when_room(std::move(then)); }
  void end() override { queue_->end(turn_); }
  void abort() override { queue_->abort(turn_); }
  bool start(const StreamFraming& framing, std::string_view head, bool end) {
    return queue_->start(turn_, framing, head, end);
  }

 private:
  std::shared_ptr<StreamQueue> queue_;
  uint64_t turn_;
};

std::shared_ptr<StreamHandle> StreamQueue::begin(const StreamFraming& framing, Charge charge) {
  std::lock_guard lock(mu_);
  framing_ = framing;
  queued_.clear();
  queued_bytes_ = 0;
  charge_ = std::move(charge);
  attached_ = woken_ = gone_ = ended_ = false;
  return std::make_shared<QueuedStream>(shared_from_this(), ++turn_);
}

void StreamQueue::close_after() {
  std::lock_guard lock(mu_);
  framing_.keep_alive = false;
}

bool StreamQueue::attach() {
  std::lock_guard lock(mu_);
  attached_ = true;
  woken_ = true;  // the loop looks at once
  return !gone_;
}

void StreamQueue::take(std::string& out, bool& ended) {
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    ended = false;
    if (!attached_) return;
    out.clear();
    while (!queued_.empty() && (out.empty() || out.size() + queued_.front().size() <= kTake)) {
      Piece& p = queued_.front();
      queued_bytes_ -= p.size();
      if (p.shared) {
        out.append(p.shared->text());
      } else if (out.empty()) {
        out.swap(p.bytes);
      } else {
        out.append(p.bytes);
      }
      queued_.pop_front();
    }
    if (out.empty()) {
      woken_ = false;
      ended = ended_;
    }
    room.swap(on_room_);
  }
  if (room) room();
}

void StreamQueue::sent(size_t n) {
  std::lock_guard lock(mu_);
  charge_.shrink(n);
}

bool StreamQueue::full() const {
  std::lock_guard lock(mu_);
  return queued_bytes_ >= kRoom;
}

void StreamQueue::when_room(std::function<void()> then) {
  {
    std::lock_guard lock(mu_);
    if (queued_bytes_ >= kRoom && !gone_) {
      on_room_ = std::move(then);
      return;
    }
  }
  then();
}

bool StreamQueue::detach() {
  std::lock_guard lock(mu_);
  attached_ = false;
  return framing_.keep_alive && !gone_;
}

void StreamQueue::close() {
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    attached_ = false;
    queued_.clear();
    queued_bytes_ = 0;
    charge_.clear();
    room.swap(on_room_);
  }
  // A writer waiting for room learns of the end at its next write.
  if (room) room();
}

Status StreamQueue::write(uint64_t turn, std::string_view data) {
  std::lock_guard lock(mu_);
  if (gone_) return fail(Errc::unavailable, "client gone");
  if (ended_ || turn != turn_) return fail(Errc::other, "answer already ended");
  Result<bool> admitted = framing_.admit(data.size());
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return ok();
  if (queued_bytes_ + data.size() > kMaxQueued) {
    give_up_locked();
    return fail(Errc::unavailable, "client too far behind");
  }
  std::string piece = framing_.chunk_head(data.size());
  piece.append(data);
  if (framing_.chunked) piece.append("\r\n");
  if (!queue_locked(std::move(piece))) return fail(Errc::unavailable, "stream past its share");
  wake_locked();
  return ok();
}

Status StreamQueue::write_shared(uint64_t turn, std::shared_ptr<const SharedText> text) {
  std::lock_guard lock(mu_);
  if (gone_) return fail(Errc::unavailable, "client gone");
  if (ended_ || turn != turn_) return fail(Errc::other, "answer already ended");
  const size_t n = text->text().size();
  Result<bool> admitted = framing_.admit(n);
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return ok();
  if (queued_bytes_ + n > kMaxQueued) {
    give_up_locked();
    return fail(Errc::unavailable, "client too far behind");
  }
  // The text itself is charged once, to whichever stream queues it first; each stream counts
  // what it refers to in its party's share, so that a party's unread streams stay within it.
  if (!text->charge_once(charge_)) {
    give_up_locked();
    return fail(Errc::unavailable, "stream past its share");
  }
  if ((framing_.chunked && !queue_locked(framing_.chunk_head(n))) ||
      !queue_locked(std::move(text)) || (framing_.chunked && !queue_locked("\r\n"))) {
    return fail(Errc::unavailable, "stream past its share");
  }
  wake_locked();
  return ok();
}

bool StreamQueue::queue_locked(std::string data) {
  if (!charge_.grow(data.size())) {
    give_up_locked();
    return false;
  }
  queued_bytes_ += data.size();
  queued_.push_back({std::move(data), nullptr});
  return true;
}

bool StreamQueue::queue_locked(std::shared_ptr<const SharedText> text) {
  if (!charge_.grow(text->text().size())) {
    give_up_locked();
    return false;
  }
  queued_bytes_ += text->text().size();
  queued_.push_back({{}, std::move(text)});
  return true;
}

void StreamQueue::give_up_locked() {
  // An unread stream past its share ends: the loop closes the connection with a reset.
  gone_ = true;
  queued_.clear();
  queued_bytes_ = 0;
  if (attached_) wake_(true);
}

bool StreamQueue::gone(uint64_t turn) {
  std::lock_guard lock(mu_);
  return gone_ || turn != turn_;
}

void StreamQueue::end(uint64_t turn) {
  std::lock_guard lock(mu_);
  if (ended_ || gone_ || turn != turn_) return;
  ended_ = true;
  if (std::string_view last = framing_.finish();
      !last.empty() && !queue_locked(std::string(last))) {
    return;
  }
  wake_locked();
}

bool StreamQueue::start(StreamHandle& handle, const StreamFraming& framing, std::string_view head,
                        bool end) {
  auto* queued = dynamic_cast<QueuedStream*>(&handle);
  return queued != nullptr && queued->start(framing, head, end);
}

bool StreamQueue::start(uint64_t turn, const StreamFraming& framing, std::string_view head,
                        bool end) {
  std::lock_guard lock(mu_);
  if (gone_ || ended_ || turn != turn_) return false;
  // A connection told to close after the stream (an unread body) stays told.
  bool keep_alive = framing_.keep_alive && framing.keep_alive;
  framing_ = framing;
  framing_.keep_alive = keep_alive;
  if (!queue_locked(std::string(head))) return false;
  if (end) {
    ended_ = true;
    if (std::string_view last = framing_.finish();
        !last.empty() && !queue_locked(std::string(last))) {
      return false;
    }
  }
  wake_locked();
  return true;
}

void StreamQueue::abort(uint64_t turn) {
  std::lock_guard lock(mu_);
  if (ended_ || gone_ || turn != turn_) return;
  // The loop closes the connection as it finds it: no last chunk follows what went out.
  gone_ = true;
  if (attached_) wake_(true);
}

void StreamQueue::wake_locked() {
  if (!attached_ || woken_) return;
  woken_ = true;
  wake_(false);
}

}  // namespace ludra::net
