#include "net/stream_queue.h"

namespace ludra::net {

namespace {

// How much a stream queues before it is full: a writer that waits for room goes no further.
constexpr size_t kRoom = 1 << 20;
// A writer that never waits for room is given up this far behind its client.
constexpr size_t kMaxQueued = 8 * kRoom;

}  // namespace

class QueuedStream : public StreamHandle {
 public:
  QueuedStream(std::shared_ptr<StreamQueue> queue, uint64_t turn)
      : queue_(std::move(queue)), turn_(turn) {}
  ~QueuedStream() override { queue_->end(turn_); }
  Status write(std::string_view data) override { return queue_->write(turn_, data); }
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

std::shared_ptr<StreamHandle> StreamQueue::begin(const StreamFraming& framing) {
  std::lock_guard lock(mu_);
  framing_ = framing;
  queued_.clear();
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
    out.swap(queued_);
    if (out.empty()) {
      woken_ = false;
      ended = ended_;
    }
    room.swap(on_room_);
  }
  if (room) room();
}

bool StreamQueue::full() const {
  std::lock_guard lock(mu_);
  return queued_.size() >= kRoom;
}

void StreamQueue::when_room(std::function<void()> then) {
  {
    std::lock_guard lock(mu_);
    if (queued_.size() >= kRoom && !gone_) {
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
  if (queued_.size() + data.size() > kMaxQueued) {
    gone_ = true;
    if (attached_) wake_(true);
    return fail(Errc::unavailable, "client too far behind");
  }
  queued_.append(framing_.chunk_head(data.size())).append(data);
  if (framing_.chunked) queued_.append("\r\n");
  wake_locked();
  return ok();
}

bool StreamQueue::gone(uint64_t turn) {
  std::lock_guard lock(mu_);
  return gone_ || turn != turn_;
}

void StreamQueue::end(uint64_t turn) {
  std::lock_guard lock(mu_);
  if (ended_ || gone_ || turn != turn_) return;
  ended_ = true;
  queued_.append(framing_.finish());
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
  queued_.append(head);
  if (end) {
    ended_ = true;
    queued_.append(framing_.finish());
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
