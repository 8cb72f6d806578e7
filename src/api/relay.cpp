#include "api/relay.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/audit_row.h"
#include "api/context.h"
#include "api/model_pool.h"
#include "api/party.h"
#include "api/rate_limiter.h"
#include "api/respond.h"
#include "api/right_watch.h"
#include "base/log.h"
#include "base/run_slots.h"
#include "base/text.h"
#include "net/call_loop.h"
#include "net/handler_pool.h"
#include "net/places.h"

namespace ludra::api {

namespace {

bool IsSuccess(int status) { return status >= 200 && status < 300; }

// Relayed streams last as long as the model talks: they are driven here, never by a waiting
// thread. Made on first use and kept for the life of the process.
net::CallLoop& Calls() {
  static auto* loop = new net::CallLoop(4);
  return *loop;
}

// Where a relayed answer goes: used from the call loop's thread, then once from the thread that
// commits the call's rows.
class RelayOut {
 public:
  virtual ~RelayOut() = default;
  // The head of a streamed answer; its body follows through Write.
  virtual void Head(int status, const net::Headers& fields) = 0;
  [[nodiscard]] virtual Status Write(std::string data) = 0;
  virtual bool Gone() = 0;
  // Whether what was written fills the client's room, and a call for when it has room again.
  virtual bool Full() { return false; }
  virtual void WhenRoom(std::function<void()> then) { then(); }
  // The streamed answer is whole.
  virtual void End() = 0;
  // The streamed answer is given up midway.
  virtual void Abort() = 0;
  virtual void Whole(int status, const net::Headers& fields, std::string body) = 0;
};

// Through the frame, which sends what is queued from its loops.
class DeferredOut : public RelayOut {
 public:
  explicit DeferredOut(std::shared_ptr<net::DeferredAnswer> answer) : answer_(std::move(answer)) {}

  void Head(int status, const net::Headers& fields) override {
    stream_ = answer_->stream(status, fields);
  }
  Status Write(std::string data) override {
    if (stream_ == nullptr) return fail(Errc::unavailable, "client gone");
    return stream_->write(data);
  }
  bool Gone() override { return stream_ != nullptr ? stream_->gone() : answer_->gone(); }
  bool Full() override { return stream_ != nullptr && stream_->full(); }
  void WhenRoom(std::function<void()> then) override {
    if (stream_ == nullptr) return then();
    stream_->when_room(std::move(then));
  }
  void End() override {
    if (stream_ != nullptr) stream_->end();
  }
  void Abort() override {
    if (stream_ != nullptr) stream_->abort();
  }
  void Whole(int status, const net::Headers& fields, std::string body) override {
    answer_->answer(status, fields, body);
  }

 private:
  std::shared_ptr<net::DeferredAnswer> answer_;
  std::shared_ptr<net::StreamHandle> stream_;
};

// Through the handler's own writer: each step is queued for the handler's thread, which waits
// for them (Drain) and returns once the answer is over.
class WriterOut : public RelayOut {
 public:
  void Head(int status, const net::Headers& fields) override {
    Post([status, fields](net::ResponseWriter& w) {
      for (const auto& [name, value] : fields.fields()) w.headers().set(name, value);
      w.set_status(status);
      return true;
    });
  }
  Status Write(std::string data) override {
    if (gone_) return fail(Errc::unavailable, "client gone");
    Post([this, data = std::move(data)](net::ResponseWriter& w) {
      if (!w.write(data) || !w.flush()) gone_ = true;
      return true;
    });
    return {};
  }
  bool Gone() override { return gone_; }
  void End() override {
    Post([](net::ResponseWriter&) { return false; });
  }
  void Abort() override {
    Post([](net::ResponseWriter& w) {
      w.abort();
      return false;
    });
  }
  void Whole(int status, const net::Headers& fields, std::string body) override {
    Post([status, fields, body = std::move(body)](net::ResponseWriter& w) {
      for (const auto& [name, value] : fields.fields()) w.headers().set(name, value);
      w.set_status(status);
      (void)w.write(body);
      return false;
    });
  }
  void SetGone() { gone_ = true; }

  // Runs the steps on the calling thread until the answer is over.
  void Drain(net::ResponseWriter& w) {
    for (;;) {
      std::function<bool(net::ResponseWriter&)> step;
      {
        std::unique_lock lock(mu_);
        if (steps_.empty()) {
          BlockingWait blocked;
          cv_.wait(lock, [&] { return !steps_.empty(); });
        }
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      if (!step(w)) return;
    }
  }

 private:
  void Post(std::function<bool(net::ResponseWriter&)> step) {
    {
      std::lock_guard lock(mu_);
      steps_.push_back(std::move(step));
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<bool(net::ResponseWriter&)>> steps_;
  std::atomic<bool> gone_{false};
};

net::Headers PlainTextFields() {
  net::Headers h;
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  return h;
}

// An answer the call's rows could not be committed for is not given: a client that took it
// would hold an answer the books never saw (usage unbilled, no audit row).
void NotRecorded(RelayOut& out, const Error& cause) {
  log::line("gateway: answer withheld, its rows were not committed: " + cause.message);
  net::Headers fields = PlainTextFields();
  fields.set("Retry-After", "5");
  out.Whole(503, fields, "the call's records could not be saved; its answer is withheld\n");
}

std::atomic<size_t> g_max_relayed{kDefaultMaxRelayedPerEndpoint};

// A place among the calls in flight to an endpoint's address, given back when the call goes.
using RelayPlace = net::Place::Held;

// A place among the calls in flight to address for party; null with the refusal's status and text
// when the endpoint has no place left for it.
std::shared_ptr<RelayPlace> TakeRelayPlace(std::string_view address, const PartyKey& party,
                                           std::string_view client, int& status,
                                           std::string& refusal) {
  const size_t places = g_max_relayed.load(std::memory_order_relaxed);
  auto place = net::PlaceFor(net::PlaceKind::relay, text::ascii_lower(address), places);
  // An address without a credential is a party with no principal, bounded with the others alike.
  std::string principal = party.key.starts_with("ip:") ? std::string() : party.key;
  net::Place::Claim claim = place->take({std::string(client), std::move(principal), party.group});
  if (claim.held != nullptr) return std::shared_ptr<RelayPlace>(std::move(claim.held));
  status = net::RefusalStatus(claim.refusal);
  if (claim.refusal == net::PlaceRefusal::busy) {
    refusal = "endpoint busy: " + std::to_string(place->held()) + " calls in flight to it";
  } else if (!party.group.empty()) {
    refusal =
        "endpoint busy: " + std::to_string(claim.holding) + " calls of your token in flight to it";
  } else {
    refusal = "endpoint busy: " + std::to_string(claim.holding) + " of your calls in flight to it";
  }
  return nullptr;
}

// Who a relayed call is charged to: the party every other share sees (a person once whatever their
// sessions, a token, a runner machine within its fleet's group), else the client's address.
PartyKey RelayParty(const net::Request& r) {
  std::string client = net::address_key(ClientIPOf(r));
  PartyKey party = ShareParty(PrincipalFrom(r), "", client);
  if (party.key.empty()) party.key = "ip:" + client;
  return party;
}

// Usage is read from an answer (up to its cap) off the call loop, whose threads drive every other
// relayed call: a large answer read there would stall them all. The call's rows and its answer
// follow on the same thread. Made on first use and kept for the life of the process.
net::HandlerPool& UsageReaders() {
  static auto* readers = new net::HandlerPool(2, 2, std::chrono::seconds(30));
  return *readers;
}

// One relayed call, from its start on the handler's thread to the commit of its rows.
class RelayCall : public std::enable_shared_from_this<RelayCall> {
 public:
  // whole: every answer is held and answered whole, a 2xx one too.
  RelayCall(std::shared_ptr<RelayOut> out, std::unique_ptr<RelayBody> judge,
            std::shared_ptr<AuditRow> audit, StoreRef store, net::Headers stream_fields,
            net::Headers answer_fields, bool whole)
      : whole_(whole),
        out_(std::move(out)),
        judge_(std::move(judge)),
        audit_(std::move(audit)),
        store_(std::move(store)),
        stream_fields_(std::move(stream_fields)),
        answer_fields_(std::move(answer_fields)) {}

  Status Piece(const net::ClientResponse& head, std::string_view chunk) {
    if (whole_ || !IsSuccess(head.status)) {
      if (held_.size() + chunk.size() > kMaxHeldAnswerBytes) {
        return fail(Errc::upstream,
                    "answer larger than " + std::to_string(kMaxHeldAnswerBytes) + " bytes");
      }
      if (!kept_->grow(chunk.size())) {
        return fail(Errc::upstream, "answer larger than the room left for this client's answers");
      }
      held_.append(chunk);
      return {};
    }
    if (!streaming_) {
      streaming_ = true;
      out_->Head(200, StreamFields());
    }
    if (out_->Gone()) return fail(Errc::unavailable, "client gone");
    if (Status fed = judge_->Feed(chunk, pending_); !fed) return fed;
    // The stream is whole and what still comes is past what is kept of it: the upstream call
    // ends here (Done takes the stream for whole).
    if (judge_->Over()) return fail(Errc::other, "stream over");
    return {};
  }

  // What one read from the upstream completed goes out in one write; a transfer paused for a
  // client behind goes on once it has room.
  Status Read() {
    Status st;
    if (streaming_ && !pending_.empty()) st = out_->Write(std::exchange(pending_, {}));
    if (paused_.exchange(false)) {
      out_->WhenRoom([weak = weak_from_this()] {
        if (auto call = weak.lock()) call->Resume();
      });
    }
    return st;
  }

  // Asked before each piece of a streamed answer: a client that has not taken what went before
  // pauses the upstream rather than fill memory. A burst larger than the room so comes in parts.
  bool Hold() {
    if (whole_ || !streaming_) return false;
    if (pending_.size() < kPendingRoom && !out_->Full()) return false;
    paused_ = true;
    // Nothing more comes this round: Read runs only after a round that brought something.
    if (pending_.empty()) (void)Read();
    return true;
  }

  void SetRunning(std::shared_ptr<net::CallLoop::Call> running) {
    std::lock_guard lock(mu_);
    if (done_) return;
    running_ = std::move(running);
    if (resume_asked_) running_->resume();
  }

  void SetPlace(std::shared_ptr<RelayPlace> place) { place_ = std::move(place); }
  // What the call keeps for its party (the body sent upstream, an answer held whole) is charged
  // here until the call and its answer are gone.
  void SetKept(std::shared_ptr<net::Charge> kept) { kept_ = std::move(kept); }

  // The call has ended (on the call loop's thread): what its answer reported is read, and its
  // rows committed, on a usage reader's thread.
  void Done(Result<net::ClientResponse> resp) {
    auto shared = std::make_shared<Result<net::ClientResponse>>(std::move(resp));
    auto end = [self = shared_from_this(), shared] { self->Ended(std::move(*shared)); };
    // No reader thread could be started: the call ends here all the same.
    if (!UsageReaders().post(end)) end();
  }

 private:
  void Ended(Result<net::ClientResponse> resp) {
    {
      // The call holds this one through its callbacks: its end lets both go.
      std::lock_guard lock(mu_);
      running_.reset();
      done_ = true;
      place_.reset();
    }
    std::shared_ptr<RelayOut> out = out_;
    if (streaming_) {
      // However it ended, the head is out. A stream that broke off is given up, so that the
      // client does not take the part it got for the whole answer; a whole one ends once its rows
      // are committed, its tail last.
      Status whole = resp || judge_->Over() ? judge_->Finish(pending_) : Status(fail(resp.error()));
      if (!pending_.empty() && !out->Write(std::exchange(pending_, {}))) {
        whole = fail(Errc::unavailable, "client gone");
      }
      judge_->Record({});
      std::string tail = whole ? judge_->Tail() : std::string();
      return Commit(200, [out, whole, tail = std::move(tail)](Status committed) {
        if (!whole || !committed) return out->Abort();
        if (!tail.empty() && !out->Write(tail)) return out->Abort();
        out->End();
      });
    }
    if (!resp) return Failed(resp.error().message);
    if (IsSuccess(resp->status) && !whole_) {
      // A successful answer with an empty body: the stream's head and nothing more, when the
      // judge takes it for whole.
      if (Status whole = judge_->Finish(pending_); !whole) return Failed(whole.error().message);
      judge_->Record({});
      std::string tail = std::exchange(pending_, {}) + judge_->Tail();
      net::Headers fields = StreamFields();
      return Commit(200, [out, fields, tail = std::move(tail)](Status committed) {
        if (!committed) return NotRecorded(*out, committed.error());
        out->Head(200, fields);
        if (!tail.empty()) (void)out->Write(tail);
        out->End();
      });
    }
    if (resp->status < 200 || resp->status > 599) {
      // Not an answer a client can be given: 1xx would switch or stall it, others mean nothing.
      return Failed("answered with status " + std::to_string(resp->status));
    }
    if (resp->status == 204 || resp->status == 205 || resp->status == 304) held_.clear();
    // An error answer bought nothing: whatever usage it reports is not spend.
    if (IsSuccess(resp->status)) judge_->Record(held_);
    net::Headers fields = answer_fields_;
    fields.set("Content-Type", "application/json");
    int status = resp->status;
    Commit(status,
           [out, status, fields, body = std::move(held_), kept = kept_](Status committed) mutable {
             if (!committed) return NotRecorded(*out, committed.error());
             out->Whole(status, fields, std::move(body));
           });
  }

  net::Headers StreamFields() const {
    net::Headers h = stream_fields_;
    for (const auto& [name, value] : answer_fields_.fields()) h.set(name, value);
    return h;
  }

  // No answer came: the client is told why.
  void Failed(const std::string& cause) {
    std::shared_ptr<RelayOut> out = out_;
    Commit(502, [out, cause](Status committed) {
      if (!committed) return NotRecorded(*out, committed.error());
      out->Whole(502, PlainTextFields(), "upstream: " + cause + "\n");
    });
  }

  // Has the request's audit row, and everything queued before it, committed, then then.
  void Commit(int status, std::function<void(Status)> then) {
    if (audit_ != nullptr) return audit_->Commit(status, std::move(then));
    store_->SettleThen(std::move(then));
  }

  // What a streamed answer gathers of one read before it waits for its client.
  static constexpr size_t kPendingRoom = 1 << 20;

  void Resume() {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (running_ == nullptr) {
      resume_asked_ = true;  // before the call was known
      return;
    }
    running_->resume();
  }

  const bool whole_;
  std::shared_ptr<RelayOut> out_;
  std::unique_ptr<RelayBody> judge_;
  std::shared_ptr<AuditRow> audit_;
  StoreRef store_;
  net::Headers stream_fields_;
  net::Headers answer_fields_;
  bool streaming_ = false;
  std::string pending_;
  std::string held_;  // an answer held to go out whole: an error status's, or any of a whole relay
  std::shared_ptr<net::Charge> kept_ = std::make_shared<net::Charge>();
  std::atomic<bool> paused_{false};  // the call loop's: Hold paused the transfer
  std::mutex mu_;
  std::shared_ptr<net::CallLoop::Call> running_;  // under mu_, once started
  bool resume_asked_ = false;                     // under mu_: a resume came before running_
  bool done_ = false;                             // under mu_: the call has ended
  std::shared_ptr<RelayPlace> place_;             // under mu_: its place among the endpoint's
};

// Records what a whole answer reported.
class WholeRecord : public RelayBody {
 public:
  explicit WholeRecord(std::function<void(std::string_view)> record) : record_(std::move(record)) {}
  Status Feed(std::string_view, std::string&) override { return {}; }
  Status Finish(std::string&) override { return {}; }
  void Record(std::string_view body) override {
    if (record_) record_(body);
  }

 private:
  std::function<void(std::string_view)> record_;
};

void Relay(net::Request& r, net::ResponseWriter& w, std::string_view address, std::string body,
           std::unique_ptr<RelayBody> judge, const net::Headers& stream_fields,
           const net::Headers& answer_fields, bool whole) {
  while (address.ends_with('/')) address.remove_suffix(1);
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::string(address) + "/v1/chat/completions";
  if (auto problem = UpstreamUrlProblem(req.url)) {
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.headers().set("X-Content-Type-Options", "nosniff");
    w.set_status(500);
    (void)w.write(*problem + "\n");
    return;
  }
  std::string refusal;
  int refused = 0;
  std::shared_ptr<RelayPlace> place =
      TakeRelayPlace(address, RelayParty(r), net::address_key(ClientIPOf(r)), refused, refusal);
  if (place == nullptr) {
    w.headers().set("Retry-After", "2");
    return writeError(w, refused, refusal);
  }
  // The body waits in memory for the upstream's reading, after this handler has returned.
  auto kept = std::make_shared<net::Charge>(r.charge(net::Held::kept));
  if (!kept->grow(body.size())) {
    w.headers().set("Retry-After", "2");
    return writeError(w, 503, "server busy: no room left for this client's relayed calls");
  }
  req.headers.set("Content-Type", "application/json");
  req.headers.set(kRelayMarkHeader, RelayMark(r));
  req.body = std::move(body);
  req.allow_peer = UpstreamPeerRule();

  std::shared_ptr<net::DeferredAnswer> deferred = w.defer(whole);
  std::shared_ptr<WriterOut> writer_out;
  std::shared_ptr<RelayOut> out;
  if (deferred != nullptr) {
    out = std::make_shared<DeferredOut>(std::move(deferred));
  } else {
    writer_out = std::make_shared<WriterOut>();
    out = writer_out;
  }
  auto call = std::make_shared<RelayCall>(out, std::move(judge), TakeAuditRow(r), StoreRefFrom(r),
                                          stream_fields, answer_fields, whole);
  call->SetPlace(std::move(place));
  call->SetKept(std::move(kept));
  req.body_sink = [call](const net::ClientResponse& head, std::string_view chunk) {
    return call->Piece(head, chunk);
  };
  req.body_read = [call] { return call->Read(); };
  req.body_hold = [call] { return call->Hold(); };
  std::shared_ptr<net::CallLoop::Call> running = Calls().start(
      std::move(req), [call](Result<net::ClientResponse> resp) { call->Done(std::move(resp)); },
      [out] { return !out->Gone(); });
  call->SetRunning(running);
  // A right that falls stops the call at once, and its end gives the place back.
  AlsoOnFall(r, [weak = std::weak_ptr<net::CallLoop::Call>(running)] {
    if (auto c = weak.lock()) c->cancel();
  });
  if (writer_out == nullptr) return;
  // The client's leaving, as the frame tells it to this thread, stops the call at once.
  std::stop_callback on_leave(r.stop_token(), [writer_out, running] {
    writer_out->SetGone();
    running->cancel();
  });
  writer_out->Drain(w);
}

}  // namespace

void RelayStream(net::Request& r, net::ResponseWriter& w, std::string_view address,
                 std::string body, std::unique_ptr<RelayBody> judge,
                 const net::Headers& stream_fields, const net::Headers& answer_fields) {
  Relay(r, w, address, std::move(body), std::move(judge), stream_fields, answer_fields, false);
}

void SetMaxRelayedPerEndpoint(size_t n) {
  g_max_relayed.store(n > 0 ? n : kDefaultMaxRelayedPerEndpoint, std::memory_order_relaxed);
}

void RelayWhole(net::Request& r, net::ResponseWriter& w, std::string_view address, std::string body,
                std::function<void(std::string_view body)> record,
                const net::Headers& answer_fields) {
  Relay(r, w, address, std::move(body), std::make_unique<WholeRecord>(std::move(record)), {},
        answer_fields, true);
}

}  // namespace ludra::api
