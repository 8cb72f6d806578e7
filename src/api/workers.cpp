// Workers and their model endpoints: registration, heartbeats, metadata, availability, and the
// operators' lists and removals.
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "base/url.h"
#include "net/peer_address.h"
#include "records/wire.h"

namespace ludra::api {

namespace {

// The coordinator calls an endpoint at its address with a path of its own: credentials, a query
// or a fragment there would ride along on every call, and a password would reach every reader of
// the list.
bool PlainAddress(std::string_view address) {
  if (url::find_user_info(address)) return false;
  return address.find_first_of("?#") == std::string_view::npos;
}

}  // namespace

void registerWorker(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::RegisterBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  store::Store& s = store(r);
  records::Principal who = PrincipalFrom(r);
  // A registered worker's name is one its registrant may speak as (MayActAs): a new one must not
  // be a person's or another token's, unless it is the caller's own. A person's worker is theirs
  // also when their account ends: its claims go back to the queue with the account's.
  bool refuse_held_name = cfg.auth && body.name != who.name;
  auto worker =
      s.RegisterWorker(body.name, body.capabilities, PartyOf(who), refuse_held_name, body.instance);
  if (!worker) {
    const Errc code = worker.error().code;
    return writeError(w,
                      code == Errc::conflict    ? 409
                      : code == Errc::bad_input ? 400
                                                : 500,
                      worker.error().message);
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
  if (!PlainAddress(endpoint.address)) {
    return writeError(w, 400,
                      "endpoint address must not hold user information, a query or a fragment");
  }
  auto id = store(r).AddEndpoint(endpoint);
  if (!id) return writeError(w, id.error().code == Errc::conflict ? 409 : 500, id.error().message);
  // Its name is resolved now, off this request's path, so that the first chat call finds the
  // answer kept.
  net::ResolveAhead(endpoint.address);
  writeJSON(w, 200, records::IdAnswer{*id});
}

void listEndpoints(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto endpoints = store(r).ListEndpoints();
  if (!endpoints) return writeError(w, 500, endpoints.error().message);
  // Rows stored before addresses with user information were refused may still hold a password.
  for (records::Endpoint& e : *endpoints) e.address = url::without_password(e.address);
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
