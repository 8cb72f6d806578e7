// Workers and the model endpoints they offer.
#include <algorithm>
#include <memory>
#include <mutex>

#include "base/fmt.h"
#include "base/text.h"
#include "store/columns.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// The column order must match the indices scanWorker reads, id at 0 through metadata at 5;
// ListWorkers and GetWorker both select with it.
constexpr std::string_view kWorkerColumns =
    "id, name, capabilities, status, last_heartbeat, metadata";

// Returns the first failure from the capabilities list or the metadata map and leaves the fields
// after it unset.
Status scanWorker(Row& r, Worker& w) {
  w.id = ColText(r, 0);
  w.name = ColText(r, 1);
  if (auto st = ScanStrList(r, 2, w.capabilities); !st) return st;
  w.status = ColText(r, 3);
  w.last_heartbeat = ColInt(r, 4);
  return ScanJSONMap(r, 5, w.metadata);
}

// Reads ten columns by position, in the order ListEndpoints selects them; any nonzero integer in
// the last column means available. Nothing here can fail.
Status scanEndpoint(Row& r, Endpoint& e) {
  e.id = ColText(r, 0);
  e.provider = ColText(r, 1);
  e.address = ColText(r, 2);
  e.model = ColText(r, 3);
  e.cost_in_per_mtok = ColReal(r, 4);
  e.cost_out_per_mtok = ColReal(r, 5);
  e.capability_tier = ColInt(r, 6);
  e.context = ColInt(r, 7);
  e.machine = ColText(r, 8);
  e.available = ColInt(r, 9) != 0;
  return {};
}

// The id of the first row a one-column query yields; nullopt when there is none.
Result<std::optional<std::string>> LookupID(Db& db, std::string_view sql, Params params) {
  std::optional<std::string> id;
  auto st = db.QueryOne(sql, params, [&](Row& r) -> Status {
    id = ColText(r, 0);
    return {};
  });
  // QueryOne's not-found is the no-row case, so it yields nullopt rather than an error; every
  // other failure passes through.
  if (!st && !st.error().is_not_found()) return fail(st.error());
  return id;
}

}  // namespace

namespace {

// Whether another running process holds the worker's name: the conflict that says so, or
// nothing when instance may take the name.
Status NameFreeFor(Db& db, std::string_view id, std::string_view name, std::string_view instance) {
  // An empty instance skips the check entirely, so such a caller never meets a conflict.
  if (instance.empty()) return {};
  std::string held;
  int64_t heard = 0;
  auto st = db.QueryOne("SELECT instance, last_heartbeat FROM workers WHERE id = ?", {id},
                        [&](Row& r) -> Status {
                          held = ColText(r, 0);
                          heard = ColInt(r, 1);
                          return {};
                        });
  // Every QueryOne failure stops the registration here.
  if (!st) return fail(wrap("register worker", st.error()));
  const int64_t ago = unixNow() - heard;
  // The name is free when no instance is recorded, when the same instance asks again, or when the
  // last heartbeat is at least kLiveWorkerWindow seconds old. For example, a row held by instance
  // "a" and heard 5 s ago refuses "b" whenever the window is longer than 5 s.
  if (held.empty() || held == instance || ago >= Store::kLiveWorkerWindow) return {};
  // The age is clamped at 0, so a heartbeat stamped ahead of this clock reads as "0 s ago".
  return fail(Errc::conflict,
              "worker name " + fmt::quote(name) + " is in use by another running runner (heard " +
                  std::to_string(std::max<int64_t>(ago, 0)) +
                  " s ago): give this one a name of its own (\"name\" in its configuration), or "
                  "stop the other");
}

}  // namespace

// Validates the name, then either refreshes the row already holding the name or inserts a new one.
// The Worker returned is built from the arguments, not read back from the row.
Result<Worker> Store::RegisterWorker(std::string_view name, const StrList& capabilities,
                                     std::string_view registered_by, bool refuse_held_name,
                                     std::string_view instance) {
  // A known name with such characters re-registers no more: it was never one to show.
  if (std::string fault = text::name_fault(name, /*inner_blanks=*/true); !fault.empty()) {
    return fail(Errc::bad_input, "worker name " + fmt::quote(name) + " " + fault);
  }
  // The list is encoded before any query, so an unencodable list fails without touching the
  // database.
  auto caps = StrListValue(capabilities);
  if (!caps) return fail(wrap("register worker", caps.error()));
  Worker w;
  w.name = std::string(name);
  w.capabilities = capabilities;
  w.status = "idle";
  w.metadata = JSONMap::Empty();
  // Two registrations of one new name may race: the insert only happens while no row has the
  // name, so the loser finds the winner's row on its second lookup.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = LookupID(*db_, "SELECT id FROM workers WHERE name = ? LIMIT 1", {name});
    if (!found) return fail(wrap("lookup worker " + fmt::quote(name), found.error()));
    // Stamped anew on each attempt, so the returned Worker carries the time actually written.
    w.last_heartbeat = unixNow();
    if (*found) {
      w.id = **found;
      // The liveness check and the update share one transaction, so a conflict leaves the row
      // unchanged.
      auto st = db_->Transaction([&]() -> Status {
        if (auto free = NameFreeFor(*db_, w.id, name, instance); !free) return free;
        // An empty instance keeps the stored one; any other replaces it. registered_by is left as
        // it was first written.
        auto r = db_->Exec(
            "UPDATE workers SET capabilities = ?, status = 'idle', last_heartbeat = ?, "
            "instance = CASE WHEN ? = '' THEN instance ELSE ? END WHERE id = ?",
            {*caps, w.last_heartbeat, instance, instance, w.id});
        if (!r) return fail(wrap("re-register worker", r.error()));
        return {};
      });
      if (!st) return fail(st.error());
      return w;
    }
    // A fresh id on each attempt; it is used only if this attempt's insert lands.
    w.id = genID();
    bool inserted = false;
    auto st = db_->Transaction([&]() -> Status {
      // Applied only to names with no worker row yet; an existing worker re-registers without this
      // check.
      if (refuse_held_name) {
        auto held = NameHeldByPerson(name);
        if (!held) return fail(wrap("register worker", held.error()));
        if (*held) {
          return fail(Errc::conflict,
                      "worker name " + fmt::quote(name) + " is held by an account or token");
        }
      }
      auto r = db_->Exec(
          "INSERT INTO workers (id, name, capabilities, status, last_heartbeat, metadata, "
          "registered_by, instance) SELECT ?, ?, ?, 'idle', ?, '{}', ?, ? "
          "WHERE NOT EXISTS (SELECT 1 FROM workers WHERE name = ?)",
          {w.id, name, *caps, w.last_heartbeat, registered_by, instance, name});
      if (!r) return fail(wrap("register worker", r.error()));
      // Zero changes means another registration inserted the name after the lookup: the
      // transaction commits having done nothing, and the loop retries and finds that row.
      inserted = r->changes == 1;
      if (!inserted) return {};
      // Appended in the same transaction, so the event exists only when the insert does.
      return AppendEvent("worker.registered", "", w.id, name);
    });
    if (!st) return fail(st.error());
    if (inserted) return w;
  }
  // Reached only when both attempts found no row and both inserts added nothing.
  return fail(Errc::other, "register worker: name " + fmt::quote(name) + " is being registered");
}

// One entry per row whose id or name equals the argument; an empty list when none matches.
Result<std::vector<std::string>> Store::WorkerRegistrants(std::string_view id_or_name) {
  std::vector<std::string> out;
  auto st = db_->Query("SELECT registered_by FROM workers WHERE id = ? OR name = ?",
                       {id_or_name, id_or_name}, [&](Row& r) -> Status {
                         out.push_back(ColText(r, 0));
                         return {};
                       });
  if (!st) return fail(wrap("worker registrants", st.error()));
  return out;
}

Status Store::Heartbeat(std::string_view worker_id, std::string_view status) {
  // The update and its event commit together; an unknown id fails as not found and appends no
  // event.
  return db_->Transaction([&]() -> Status {
    auto r = db_->Exec("UPDATE workers SET status = ?, last_heartbeat = ? WHERE id = ?",
                       {status, unixNow(), worker_id});
    if (!r) return fail(wrap("heartbeat", r.error()));
    if (r->changes == 0) return fail(wrap("heartbeat " + fmt::quote(worker_id), ErrNotFound()));
    return AppendEvent("worker.heartbeat", "", worker_id, status);
  });
}

Result<json::List<Worker>> Store::ListWorkers() {
  json::List<Worker> out;
  bool scan_failed = false;
  // Sorted by name; the first scan failure ends the query.
  auto st = db_->Query("SELECT " + std::string(kWorkerColumns) + " FROM workers ORDER BY name", {},
                       [&](Row& r) -> Status {
                         Worker w;
                         if (auto s = scanWorker(r, w); !s) {
                           scan_failed = true;
                           return fail(wrap("scan worker", s.error()));
                         }
                         out.push_back(std::move(w));
                         return {};
                       });
  // scan_failed marks an error already wrapped as "scan worker", so it is not wrapped a second
  // time.
  if (!st) return fail(scan_failed ? st.error() : wrap("list workers", st.error()));
  return out;
}

Result<Worker> Store::GetWorker(std::string_view worker_id) {
  Worker w;
  auto st = db_->QueryOne("SELECT " + std::string(kWorkerColumns) + " FROM workers WHERE id = ?",
                          {worker_id}, [&](Row& r) { return scanWorker(r, w); });
  if (!st) return fail(wrap("get worker " + fmt::quote(worker_id), st.error()));
  return w;
}

Status Store::SetWorkerMetadata(std::string_view worker_id, const JSONMap& metadata) {
  // Encoded before the transaction; the whole map replaces the stored metadata rather than merging
  // into it.
  auto md = JSONMapValue(metadata);
  if (!md) return fail(wrap("set worker metadata", md.error()));
  return db_->Transaction([&]() -> Status {
    auto r = db_->Exec("UPDATE workers SET metadata = ? WHERE id = ?", {*md, worker_id});
    if (!r) return fail(wrap("set worker metadata", r.error()));
    if (r->changes == 0) {
      return fail(wrap("set worker metadata " + fmt::quote(worker_id), ErrNotFound()));
    }
    return AppendEvent("worker.metadata", "", worker_id, "");
  });
}

Status Store::DeleteWorker(std::string_view worker_id) {
  // Unlike heartbeats and metadata changes, a deletion runs without a transaction and appends no
  // event.
  auto r = db_->Exec("DELETE FROM workers WHERE id = ?", {worker_id});
  if (!r) return fail(wrap("delete worker", r.error()));
  if (r->changes == 0) return fail(wrap("delete worker " + fmt::quote(worker_id), ErrNotFound()));
  return {};
}

Result<std::string> Store::AddEndpoint(const Endpoint& e) {
  constexpr std::string_view kLookup =
      "SELECT id FROM endpoints WHERE provider = ? AND address = ? AND model = ? AND machine = ? "
      "LIMIT 1";
  // A given id is kept; otherwise one id is generated here and reused on both attempts.
  std::string new_id = e.id.empty() ? genID() : e.id;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // An endpoint is identified by provider, address, model and machine together; its id plays no
    // part in the match.
    auto found = LookupID(*db_, kLookup, {e.provider, e.address, e.model, e.machine});
    if (!found) {
      return fail(
          wrap("lookup endpoint " + e.provider + "/" + e.address + "/" + e.model, found.error()));
    }
    if (*found) {
      // The matched row is updated in place and its stored id returned, even when e.id differs.
      auto r = db_->Exec(
          "UPDATE endpoints SET cost_in_per_mtok = ?, cost_out_per_mtok = ?, capability_tier = ?, "
          "context = ?, machine = ?, available = ? WHERE id = ?",
          {e.cost_in_per_mtok, e.cost_out_per_mtok, e.capability_tier, e.context, e.machine,
           e.available, **found});
      if (!r) return fail(wrap("re-register endpoint", r.error()));
      return **found;
    }
    // A given id names one endpoint for good: another registration may not take it over.
    if (!e.id.empty()) {
      auto held = LookupID(*db_, "SELECT id FROM endpoints WHERE id = ? LIMIT 1", {new_id});
      if (!held) return fail(wrap("add endpoint", held.error()));
      if (*held) return fail(Errc::conflict, "endpoint id " + fmt::quote(new_id) + " is taken");
    }
    // Inserted only while no row has the four values, so a concurrent registration of the same
    // endpoint turns into an update on the second lookup.
    auto r = db_->Exec(
        "INSERT INTO endpoints (id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, "
        "capability_tier, context, machine, available) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
        "WHERE NOT EXISTS (SELECT 1 FROM endpoints WHERE provider = ? AND address = ? AND "
        "model = ? AND machine = ?)",
        {new_id, e.provider, e.address, e.model, e.cost_in_per_mtok, e.cost_out_per_mtok,
         e.capability_tier, e.context, e.machine, e.available, e.provider, e.address, e.model,
         e.machine});
    if (!r) return fail(wrap("add endpoint", r.error()));
    // Zero changes means a concurrent insert of the same four values; the next attempt finds and
    // updates that row.
    if (r->changes == 1) return new_id;
  }
  // Reached only when both lookups found nothing and both inserts added no row.
  return fail(Errc::other, "add endpoint: endpoint is being registered");
}

Status Store::DeleteEndpoint(std::string_view endpoint_id) {
  auto r = db_->Exec("DELETE FROM endpoints WHERE id = ?", {endpoint_id});
  if (!r) return fail(wrap("delete endpoint", r.error()));
  if (r->changes == 0) {
    return fail(wrap("delete endpoint " + fmt::quote(endpoint_id), ErrNotFound()));
  }
  return {};
}

Status Store::SetEndpointAvailable(std::string_view endpoint_id, bool available) {
  // Succeeds whether or not any row has this id.
  auto r = db_->Exec("UPDATE endpoints SET available = ? WHERE id = ?", {available, endpoint_id});
  if (!r) return fail(wrap("set endpoint available", r.error()));
  return {};
}

Result<json::List<Endpoint>> Store::ListEndpoints() {
  // Read before the rows: a write the read misses has bumped it past this value.
  const uint64_t generation = pool_gen_.load();
  // When the memo holds this generation, the cached list is returned as a copy, with no query.
  if (auto memo = endpoints_memo_.Get(generation)) return *memo;
  // Held by a shared pointer so the memo and this call refer to one list.
  auto out = std::make_shared<json::List<Endpoint>>();
  auto st = db_->Query(
      "SELECT id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, "
      "capability_tier, context, machine, available FROM endpoints ORDER BY id",
      {}, [&](Row& r) -> Status {
        Endpoint e;
        (void)scanEndpoint(r, e);
        out->push_back(std::move(e));
        return {};
      });
  if (!st) return fail(wrap("list endpoints", st.error()));
  // Stored under the generation read before the query, so a lookup under any other generation does
  // not reuse it.
  endpoints_memo_.Put(generation, out);
  return *out;
}

}  // namespace ludra::store
