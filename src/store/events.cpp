// The event table that feeds the event stream: appended to as things change, its oldest rows
// pruned beyond a count (PruneEvents).
#include <algorithm>

#include "base/fmt.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// An event names what changed; it does not carry it. A field past this (a task's type, a result or
// a reason of megabytes) is cut, with its length named, so that every copy a stream holds is small;
// the reader fetches the task for the whole of it.
constexpr size_t kEventFieldBytes = 4096;

std::string Bounded(std::string_view field) {
  if (field.size() <= kEventFieldBytes) return std::string(field);
  return fmt::cut_bytes(field, kEventFieldBytes,
                        "\u2026 (" + std::to_string(field.size()) + " bytes)");
}

}  // namespace

Status Store::AppendEvent(std::string_view kind, std::string_view task_id,
                          std::string_view worker_id, std::string_view data) {
  auto r =
      db_->Exec("INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES (?, ?, ?, ?, ?)",
                {kind, Bounded(task_id), Bounded(worker_id), Bounded(data), unixNow()});
  if (!r) return fail(wrap("append event", r.error()));
  return {};
}

Result<json::List<Event>> Store::EventsSince(int64_t after_id) {
  json::List<Event> out;
  auto st = db_->Query(
      "SELECT id, kind, task_id, worker_id, data, ts FROM events WHERE id > ? ORDER BY id",
      {after_id}, [&](Row& r) -> Status {
        Event e;
        e.id = ColInt(r, 0);
        e.kind = ColText(r, 1);
        e.task_id = ColText(r, 2);
        e.worker_id = ColText(r, 3);
        e.data = ColText(r, 4);
        e.ts = ColInt(r, 5);
        out.push_back(std::move(e));
        return {};
      });
  if (!st) return fail(wrap("events since", st.error()));
  return out;
}

Result<int64_t> Store::LastEventID() {
  int64_t id = 0;
  auto st = db_->Query("SELECT COALESCE(MAX(id), 0) FROM events", {}, [&](Row& r) -> Status {
    id = ColInt(r, 0);
    return {};
  });
  if (!st) return fail(wrap("events since", st.error()));
  return id;
}

Result<int64_t> Store::PruneEvents(int64_t keep, int64_t batch) {
  if (batch <= 0) return int64_t{0};
  // Ids only grow (AUTOINCREMENT never hands one out again), so the newest keep are those above
  // the newest id less keep; the oldest of the rest come first in the key's order.
  auto r = db_->Exec(
      "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE id <= "
      "(SELECT COALESCE(MAX(id), 0) FROM events) - ? ORDER BY id LIMIT ?)",
      {std::max<int64_t>(keep, 1), batch});
  if (!r) return fail(wrap("prune events", r.error()));
  return r->changes;
}

}  // namespace ludra::store
