// GET /events: the event table as server-sent events. On a real connection the stream is handed
// over to the server frame and fed by its store's broadcaster: one read of the new events per
// tick for all of that store's subscribers, and no thread held per subscriber. A writer that
// cannot hand over (in-process) gets the stream's own loop, which polls the store every tick with
// the last identifier it sent. A stream lasts only as long as the right it was opened with: the
// rights watcher (right_watch.h) ends it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/context.h"
#include "api/handler.h"
#include "api/respond.h"
#include "api/right_watch.h"
#include "base/cancel.h"
#include "base/json.h"
#include "base/log.h"

namespace ludra::api {

namespace {

constexpr auto kEventTick = std::chrono::milliseconds(500);

// The wire form of new events: "data: <json>\n\n" each, in order. Each line is made once and
// shared by every stream that sends it (the frame charges it once).
struct Batch {
  std::vector<std::pair<int64_t, std::shared_ptr<const net::SharedText>>>
      lines;  // (event id, line)

  bool empty() const { return lines.empty(); }
  int64_t newest() const { return lines.back().first; }
};

// The events after cursor in wire form; fails when reading or encoding does.
Result<Batch> NewEvents(store::Store& st, int64_t cursor) {
  auto events = st.EventsSince(cursor);
  if (!events) return fail(events.error());
  Batch b;
  for (const records::Event& e : *events) {
    auto text = json::try_encode(e);
    if (!text) return fail(text.error());
    b.lines.emplace_back(e.id, std::make_shared<const net::SharedText>("data: " + *text + "\n\n"));
  }
  return b;
}

// Writes every event after the cursor and advances it; false when the stream must end (a read or
// encoding failed). Nothing is written or flushed when there is nothing new.
bool SendNewEvents(store::Store& st, net::ResponseWriter& w, int64_t& cursor) {
  auto batch = NewEvents(st, cursor);
  if (!batch) return false;
  if (batch->empty()) return true;
  cursor = batch->newest();
  // One write and one flush per tick: events recorded between two ticks travel together. A write
  // to a departed client fails; the next tick's check ends the stream.
  std::string text;
  for (const auto& [id, line] : batch->lines) text.append(line->text());
  (void)w.write(text);
  (void)w.flush();
  return true;
}

// Feeds the handed-over streams of one store. Its thread runs while the store has subscribers;
// the last one leaving ends it, and a later subscriber starts another.
class Broadcaster : public std::enable_shared_from_this<Broadcaster> {
 public:
  explicit Broadcaster(StoreRef store) : store_(std::move(store)) {}

  // Adds a stream that has been sent every event up to cursor.
  static void Subscribe(const StoreRef& store, int64_t cursor,
                        std::shared_ptr<net::StreamHandle> stream) {
    std::lock_guard lock(registry_mu_);
    std::shared_ptr<Broadcaster>& b = registry_[store.get()];
    if (!b) {
      b = std::make_shared<Broadcaster>(store);
      try {
        std::thread([b] { b->Run(); }).detach();
      } catch (const std::system_error& e) {
        registry_.erase(store.get());
        log::line(std::string("events: cannot start the broadcaster: ") + e.what());
        return;  // the stream ends with its handle
      }
    }
    std::lock_guard sub_lock(b->mu_);
    b->subscribers_.push_back({std::move(stream), cursor});
  }

 private:
  struct Subscriber {
    std::shared_ptr<net::StreamHandle> stream;
    int64_t cursor;  // the last event it was sent
  };

  void Run() {
    // A late tick is not made up for.
    Ticker ticker(kEventTick);
    while (ticker.wait(std::stop_token())) {
      if (!Tick()) return;
    }
  }

  // One pass; false when the broadcaster has ended (no subscribers left, or the store failed).
  bool Tick() {
    std::vector<Subscriber> subs;
    {
      std::lock_guard lock(registry_mu_);
      std::lock_guard sub_lock(mu_);
      std::erase_if(subscribers_, [](const Subscriber& s) { return s.stream->gone(); });
      if (subscribers_.empty()) {
        registry_.erase(store_.get());
        return false;
      }
      subs = subscribers_;
    }
    // One read for all: from the stream furthest behind (one that joined while the last pass
    // read), each stream taking what it still needs.
    int64_t from = subs.front().cursor;
    for (const Subscriber& s : subs) from = std::min(from, s.cursor);
    auto batch = NewEvents(*store_, from);
    if (!batch) {
      // The streams end quietly, as each one's own loop did.
      End();
      return false;
    }
    if (batch->empty()) return true;
    const int64_t newest = batch->newest();
    // A write fails once the stream is over (its client left, it went past its share, or its
    // right fell and it was ended): it is dropped.
    std::unordered_set<const net::StreamHandle*> over;
    for (const Subscriber& s : subs) {
      for (const auto& [id, line] : batch->lines) {
        if (id > s.cursor && !s.stream->write_shared(line)) {
          over.insert(s.stream.get());
          break;
        }
      }
    }
    // Streams only join meanwhile, at the end: the first ones are those just written to.
    std::lock_guard sub_lock(mu_);
    for (size_t i = 0; i < subs.size(); ++i) {
      subscribers_[i].cursor = std::max(subscribers_[i].cursor, newest);
    }
    std::erase_if(subscribers_, [&](const Subscriber& s) { return over.contains(s.stream.get()); });
    return true;
  }

  void End() {
    std::vector<Subscriber> subs;
    {
      std::lock_guard lock(registry_mu_);
      std::lock_guard sub_lock(mu_);
      registry_.erase(store_.get());
      subs.swap(subscribers_);
    }
    for (Subscriber& s : subs) s.stream->end();
  }

  static inline std::mutex registry_mu_;  // before mu_ when both are taken
  static inline std::map<store::Store*, std::shared_ptr<Broadcaster>> registry_;

  const StoreRef store_;
  std::mutex mu_;
  std::vector<Subscriber> subscribers_;
};

}  // namespace

void events(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& st = store(r);
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.headers().set("Connection", "keep-alive");

  // The stream carries only what is recorded after the connection: skip everything there is.
  auto newest = st.LastEventID();
  if (!newest) {
    writeError(w, 500, newest.error().message);
    return;
  }
  int64_t cursor = *newest;

  w.set_status(200);
  if (!w.write(": connected\n\n") || !w.flush()) return;

  if (StoreRef ref = StoreRefFrom(r); ref != nullptr) {
    if (std::shared_ptr<net::StreamHandle> stream = w.hand_over(); stream != nullptr) {
      // A stream whose right falls ends with its last chunk: a client then knows it ended rather
      // than broke.
      EndOnFall(r, [stream] { stream->end(); });
      Broadcaster::Subscribe(ref, cursor, std::move(stream));
      return;
    }
  }

  // A client that leaves ends the wait at once.
  Ticker ticker(kEventTick);
  const std::stop_token gone = r.stop_token();
  while (ticker.wait(gone)) {
    if (w.client_gone() || !RightHeld(r)) return;
    if (!SendNewEvents(st, w, cursor)) return;
  }
}

}  // namespace ludra::api
