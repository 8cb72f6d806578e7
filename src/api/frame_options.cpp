// What the HTTP frame learns of the API before serving: which route streams its body, the answer
// it gives on its event loops, whom a request speaks for, and how a request it refuses itself
// counts against its client.
#include <string>

#include "api/context.h"
#include "api/handler.h"
#include "api/party.h"
#include "api/rate_limiter.h"
#include "api/server.h"
#include "api/tenancy.h"

namespace ludra::api {

namespace {

constexpr std::string_view kHealthBody = R"({"ok":true})";
constexpr std::string_view kUnhealthyBody =
    R"({"ok":false,"error":"the database's disk fails to sync"})";
constexpr std::string_view kFullBody = R"({"ok":false,"error":"the database's disk is full"})";

}  // namespace

void Server::FrameOptions(net::ServerOptions& o) const {
  // The routes the table marks (an upload, which goes into the file store as it comes) read
  // their bodies on the handler's thread; every other body is read whole first.
  o.streams_body = [](std::string_view method, std::string_view path) {
    const Route* route = RouteFor(method, path);
    return route != nullptr && (route->traits & kStreamsBody) != 0;
  };
  // The health route reads nothing; in multi-tenant mode it needs its tenant's store, so only a
  // tenant already open is answered here, and any other goes the whole way.
  o.answer_on_loop = [this](const net::Request& r, net::LoopAnswer& a) {
    if (r.path() != "/healthz" || (r.method() != "GET" && r.method() != "HEAD")) return false;
    if (pool_ && resolver_ && resolver_->multi()) {
      std::string name = resolver_->Resolve(r);
      if (!ValidTenantName(name) || !pool_->Peek(name)) return false;
    }
    a.content_type = "application/json";
    // A disk that fails its syncs takes no writes: unhealthy until a sync passes again; and so
    // is a full one, while it stays full.
    const bool failing = settings_.main_store && settings_.main_store->SyncFailing();
    const bool full = !failing && settings_.main_store && settings_.main_store->DiskFull();
    a.status = failing || full ? 503 : 200;
    a.body = std::string(failing ? kUnhealthyBody : full ? kFullBody : kHealthBody);
    return true;
  };
  // The frame's shares count a request under the party its credential turned out to be when it
  // was last authenticated (a person once whatever its addresses, a fleet's token per machine
  // within the fleet's bound), else under the credential itself with the client's address.
  o.principal_of = [](const net::Request& r) {
    return Parties().Find(bearerToken(r), net::address_key(ClientIPOf(r)));
  };
  // Behind a proxy on this machine, the client is the address it forwards, as the rate limiter
  // sees it.
  o.client_of = [](const net::Request& r) { return net::address_key(ClientIPOf(r)); };
  // Such a proxy's connections carry many clients: they are not bounded as one address's. A
  // proxy connects from this machine's own loopback address; other loopback addresses (a local
  // program choosing 127.0.0.2) are counted like any client's.
  o.unbounded_address = [](std::string_view ip) {
    return ip == "127.0.0.1" || ip == "::1" || ip == "::ffff:127.0.0.1";
  };
  // Small forms take a few KiB.
  o.body_limit = RouteBodyLimit;
  // A malformed request draws on its address's bucket like any other.
  o.on_refusal = [limiter = limiter_](std::string_view ip) {
    return limiter == nullptr || limiter->Allow(RateKey(ip, "", ""));
  };
}

}  // namespace ludra::api
