// No answer acknowledges a write before it is on disk. The database commits without a sync (a
// commit survives the process, not a power cut, until a sync), so every request whose handler
// committed waits for the log's sync before its head goes out; requests that finish together
// share one sync. Which routes may answer before their commits are synced, and why, is listed
// here and nowhere else.
#include <algorithm>
#include <string>

#include "api/context.h"
#include "api/handler.h"
#include "api/respond.h"
#include "api/server.h"
#include "store/db.h"

namespace ludra::api {

// The exceptions, each with its reason. Commits made after a handler handed its answer over to
// another thread are not this layer's to see; the database's trailing sync
// (Db::kTrailingSyncInterval) puts them on disk within a second. Only these routes commit so:
//   POST /v1/chat/completions, POST /chat: the call's usage record and audit row commit as the
//     relayed answer ends, on the relay's thread, before its last byte; they may trail the
//     answer by up to that second at a power cut (never a crash of the process).
// Everything else a handler commits, on its own thread or through the audit layer's group
// commit, is synced before its answer's head.

namespace {

// What of an answer is held while the handler may still commit: beyond it the answer passes on
// (synced first when something was committed by then).
constexpr size_t kHeldBytes = 64 << 10;

// Holds the body until the handler returns (or its answer grows past kHeldBytes, or starts
// streaming), then syncs what the request committed and lets the answer go, or answers 503 in its
// place when the sync fails. Header fields and the status go to the writer underneath, which sends
// nothing before its first write. What it holds is an answer held whole of the request's party,
// charged as the frame charges its own: past the party's share, the answer is replaced by the
// frame's refusal.
class SyncedWriter : public net::ResponseWriter {
 public:
  SyncedWriter(net::ResponseWriter& w, StoreRef store, net::Charge held)
      : w_(w), store_(std::move(store)), held_(std::move(held)) {}

  net::Headers& headers() override { return w_.headers(); }
  // The status goes to the writer underneath at once (it sends nothing before the body), which
  // knows the status the client gets, also when the frame answers in the handler's place.
  void set_status(int code) override {
    if (!refused_) w_.set_status(code);
  }
  int status() const override { return w_.status(); }
  [[nodiscard]] Status write(std::string_view data) override {
    if (overflow_) return fail(Errc::unavailable, "answer past its party's share");
    if (refused_) return ok();  // the handler's answer is replaced by the refusal
    if (passing_) return w_.write(data);
    if (!Hold(data.size())) return fail(Errc::unavailable, "answer past its party's share");
    body_.append(data);
    if (body_.size() > kHeldBytes) Release();
    return ok();
  }
  [[nodiscard]] Status write_file(int fd, int64_t offset, int64_t length) override {
    Release();
    if (refused_) return ok();
    return w_.write_file(fd, offset, length);
  }
  [[nodiscard]] Status stream() override {
    Release();
    if (refused_) return fail(Errc::unavailable, "the answer's writes are not on disk");
    return w_.stream();
  }
  [[nodiscard]] Status flush() override {
    Release();
    if (refused_) return fail(Errc::unavailable, "the answer's writes are not on disk");
    return w_.flush();
  }
  void abort() override {
    if (passing_ && !refused_) w_.abort();
  }
  void end() override {
    // What the handler commits afterwards is synced by Finish, before the last chunk.
    if (passing_ && !refused_ && !Committed()) w_.end();
  }
  std::shared_ptr<net::StreamHandle> hand_over() override {
    Release();
    return refused_ ? nullptr : w_.hand_over();
  }
  std::shared_ptr<net::DeferredAnswer> defer(bool whole) override {
    if (!passing_) {
      // Nothing of the answer is written yet: the deferred one takes its place whole.
      passing_ = true;
      if (!Sync()) return nullptr;
    }
    return refused_ ? nullptr : w_.defer(whole);
  }
  bool committed() const override { return passing_ && w_.committed(); }
  bool client_gone() override { return w_.client_gone(); }

  // After the handler (and the audit row) have run: the held answer goes out once synced; a
  // streamed one whose handler committed after its head is synced before its end, or given up.
  void Finish() {
    if (!passing_) return Release();
    if (refused_ || !Committed()) return;
    if (!SyncedOrRefused()) w_.abort();
  }

 private:
  bool Committed() const { return store_ && store_->CommittedOnThisThread(); }

  // Syncs what this thread committed; false (and the refusal answered when nothing went out)
  // when the sync fails.
  bool Sync() {
    if (!Committed()) return true;
    if (SyncedOrRefused()) return true;
    return false;
  }

  bool SyncedOrRefused() {
    Status st = store_->SyncCommits();
    // Commits from here on need a sync of their own.
    store::Db::ForgetThreadCommits();
    if (st) return true;
    refused_ = true;
    if (!w_.committed()) {
      w_.headers().set("Retry-After", "5");
      writeError(w_, 503, "not kept: " + WithoutPaths(st.error().message));
    }
    return false;
  }

  // Makes room for n more bytes of body, charged before they are taken; false (the body let go)
  // when the party's share has no room for them.
  bool Hold(size_t n) {
    const size_t need = body_.size() + n;
    if (need <= body_.capacity()) return true;
    const size_t room = std::max(need, 2 * body_.capacity());
    if (held_.grow(room - held_.bytes())) {
      body_.reserve(room);
      return true;
    }
    overflow_ = true;
    LetGo();
    return false;
  }

  void LetGo() {
    body_.clear();
    body_.shrink_to_fit();
    held_.clear();
  }

  void Release() {
    if (passing_) return;
    passing_ = true;
    if (overflow_) {
      // As the frame refuses an answer held whole past its party's share.
      refused_ = true;
      if (!w_.committed()) {
        w_.headers().clear();
        writeError(w_, 503, "server busy");
      }
      return;
    }
    if (!Sync()) return LetGo();
    if (!body_.empty()) (void)w_.write(body_);
    LetGo();
  }

  net::ResponseWriter& w_;
  StoreRef store_;
  std::string body_;
  net::Charge held_;  // body_'s room
  bool passing_ = false;
  bool refused_ = false;
  bool overflow_ = false;
};

}  // namespace

HandlerFn SyncedAnswers(HandlerFn next) {
  return [next = std::move(next)](net::Request& r, net::ResponseWriter& w) {
    store::Db::ForgetThreadCommits();
    SyncedWriter synced(w, StoreRefFrom(r), r.charge(net::Held::answer));
    next(r, synced);
    synced.Finish();
  };
}

}  // namespace ludra::api
