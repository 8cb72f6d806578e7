// GET /events: the event table as server-sent events. Each stream polls the store every tick with
// the last identifier it sent, so a stream holds no lock and nothing else between ticks.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "base/cancel.h"
#include "base/json.h"

namespace ludra::api {

namespace {

constexpr auto kEventTick = std::chrono::milliseconds(500);

// Writes every event after the cursor and advances it; false when the stream must end (a read or
// encoding failed). Nothing is written or flushed when there is nothing new.
bool SendNewEvents(store::Store& st, net::ResponseWriter& w, int64_t& cursor) {
  auto events = st.EventsSince(cursor);
  if (!events) return false;
  if (events->empty()) return true;
  std::string out;
  for (const records::Event& e : *events) {
    auto text = json::try_encode(e);
    if (!text) return false;
    out.append("data: ").append(*text).append("\n\n");
    cursor = e.id;
  }
  // One write and one flush per tick: events recorded between two ticks travel together. A write
  // to a departed client fails; the next tick's check ends the stream.
  (void)w.write(out);
  (void)w.flush();
  return true;
}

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

  // A late tick is not made up for; a client that leaves ends the wait at once.
  Ticker ticker(kEventTick);
  const std::stop_token gone = r.stop_token();
  while (ticker.wait(gone)) {
    if (w.client_gone()) return;
    if (!SendNewEvents(st, w, cursor)) return;
  }
}

}  // namespace ludra::api
