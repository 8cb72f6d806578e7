// Workers and their model endpoints: registration, heartbeats, metadata, availability, and the
// operators' lists and removals.
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "records/wire.h"

namespace ludra::api {

void registerWorker(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::RegisterBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  store::Store& s = store(r);
  records::Principal who = PrincipalFrom(r);
  // A registered worker's name is one its registrant may speak as (MayActAs): a new one must not
  // be a person's or another token's, unless it is the caller's own.
  bool refuse_held_name = cfg.auth && body.name != who.name;
  auto worker = s.RegisterWorker(body.name, body.capabilities, PartyOf(who), refuse_held_name);
  if (!worker) {
    return writeError(w, worker.error().code == Errc::conflict ? 409 : 500, worker.error().message);
  }
  // Absent, null or empty metadata leaves what a re-registered worker had stored.
  bool has_metadata = !body.metadata.empty();
  if (has_metadata) {
    if (auto st = s.SetWorkerMetadata(worker->id, body.metadata); !st) {
      return writeError(w, 500, st.error().message);
    }
  }
  // The answer echoes the request, not the stored row: a worker's old metadata stays unseen.
  worker->name = body.name;
  worker->capabilities = body.capabilities;
  worker->status = "idle";
  worker->metadata = records::JSONMap::Empty();
  if (has_metadata) worker->metadata.insert(body.metadata.begin(), body.metadata.end());
  writeJSON(w, 200, *worker);
}

void workerHeartbeat(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::HeartbeatBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  writeNoContentOr404(w, store(r).Heartbeat(PathValue(r, "id"), body.status));
}

void setWorkerMetadata(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::JSONMap metadata;
  if (auto rd = readJSON(r, metadata); !rd) return writeError(w, 400, rd.error().message);
  writeNoContentOr404(w, store(r).SetWorkerMetadata(PathValue(r, "id"), metadata));
}

void listWorkers(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto workers = store(r).ListWorkers();
  if (!workers) return writeError(w, 500, workers.error().message);
  writeJSON(w, 200, *workers);
}

void deleteWorker(const Settings&, net::Request& r, net::ResponseWriter& w) {
  writeNoContentOr404(w, store(r).DeleteWorker(PathValue(r, "id")));
}

void addEndpoint(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::Endpoint endpoint;
  if (auto rd = readJSON(r, endpoint); !rd) return writeError(w, 400, rd.error().message);
  auto id = store(r).AddEndpoint(endpoint);
  if (!id) return writeError(w, 500, id.error().message);
  writeJSON(w, 200, records::IdAnswer{*id});
}

void listEndpoints(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto endpoints = store(r).ListEndpoints();
  if (!endpoints) return writeError(w, 500, endpoints.error().message);
  writeJSON(w, 200, *endpoints);
}

void deleteEndpoint(const Settings&, net::Request& r, net::ResponseWriter& w) {
  writeNoContentOr404(w, store(r).DeleteEndpoint(PathValue(r, "id")));
}

void setEndpointAvailable(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::AvailabilityBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  // An unknown endpoint changes nothing and is still 204: runners post this blindly.
  if (auto st = store(r).SetEndpointAvailable(PathValue(r, "id"), body.available); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

}  // namespace ludra::api
