#include <functional>
#include <memory>
#include <string>

#include "api/respond.h"
#include "api/server.h"
#include "base/log.h"

namespace ludra::api {

namespace {

// One line per route: pattern, the role requiredRole gives it, handler. Keep the groups in the
// order of the API's documentation; a test checks every role against requiredRole.
constexpr Route kRoutes[] = {
    {"GET /healthz", "", &Server::healthz},
    // ---- tokens ----
    {"POST /tokens", "admin", &Server::createToken},
    {"GET /tokens", "admin", &Server::listTokens},
    {"DELETE /tokens/{id}", "admin", &Server::revokeToken},
    // ---- audit ----
    {"GET /audit", "admin", &Server::listAudit},
    {"GET /audit/verify", "admin", &Server::verifyAudit},
    {"GET /audit/export", "admin", &Server::exportAudit},
    // ---- workers and endpoints ----
    {"POST /workers/register", "runner", &Server::registerWorker},
    {"POST /workers/{id}/heartbeat", "runner", &Server::workerHeartbeat},
    {"GET /workers", "user", &Server::listWorkers},
    {"PUT /workers/{id}/metadata", "runner", &Server::setWorkerMetadata},
    {"DELETE /workers/{id}", "admin", &Server::deleteWorker},
    {"POST /endpoints", "runner", &Server::addEndpoint},
    {"GET /endpoints", "user", &Server::listEndpoints},
    {"DELETE /endpoints/{id}", "admin", &Server::deleteEndpoint},
    {"POST /endpoints/{id}/available", "runner", &Server::setEndpointAvailable},
    // ---- tasks, ledger, cost, enrolment ----
    {"POST /tasks", "user", &Server::createTask},
    {"GET /tasks", "user", &Server::listTasks},
    {"POST /tasks/{id}/complete", "runner", &Server::completeTask},
    {"POST /tasks/{id}/fail", "runner", &Server::failTask},
    {"GET /next", "runner", &Server::next},
    {"POST /tasks/{id}/release", "user", &Server::releaseTask},
    {"POST /tasks/{id}/claim", "user", &Server::claimTask},
    {"POST /tasks/{id}/project", "user", &Server::setTaskProject},
    {"POST /tasks/{id}/land", "admin", &Server::landTask},
    {"POST /tasks/{id}/review", "runner", &Server::reviewTask},
    {"POST /ledger", "runner", &Server::addLedger},
    {"GET /cost", "admin", &Server::cost},
    {"GET /enroll", "admin", &Server::getEnroll},
    {"PUT /enroll", "admin", &Server::putEnroll},
    // ---- event stream ----
    {"GET /events", "user", &Server::events},
    // ---- files and diagnostics ----
    {"POST /files", "user", &Server::uploadFile},
    {"POST /files/ref", "user", &Server::refFile},
    {"GET /files/{id}", "user", &Server::downloadFile},
    {"GET /files/{id}/meta", "user", &Server::fileMeta},
    {"GET /tasks/{id}/files", "user", &Server::listTaskFiles},
    {"POST /diag", "runner", &Server::ingestDiag},
    {"GET /diag", "admin", &Server::listDiag},
};

constexpr std::string_view kParamsKey = "api.params";

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

std::string PathValue(const net::Request& r, std::string_view name) {
  const auto* p = r.ctx_value<PathParams>(kParamsKey);
  return p ? p->Get(name) : std::string();
}

void Server::healthz(net::Request&, net::ResponseWriter& w) {
  w.headers().set("Content-Type", "application/json");
  w.set_status(200);
  (void)w.write(R"({"ok":true})");
}

HandlerFn Server::Routes() {
  auto router = std::make_shared<Router>();
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    auto st = router->Add(kRoutes[i].pattern, i);
    if (!st) log::fatal("route table: " + st.error().message);
  }
  return [this, router](net::Request& r, net::ResponseWriter& w) {
    if (!StoreRefFrom(r)) KeepStore(r, st_);
    RouteMatch m = router->Match(r.method(), r.path(), r.raw_query());
    switch (m.kind) {
      case RouteMatch::Kind::found:
        r.ctx()[std::string(kParamsKey)] = std::move(m.params);
        std::invoke(kRoutes[m.route].handler, this, r, w);
        return;
      case RouteMatch::Kind::not_found:
        writeError(w, 404, "404 page not found");
        return;
      case RouteMatch::Kind::method_not_allowed:
        w.headers().set("Allow", m.allow);
        writeError(w, 405, "method not allowed");
        return;
      case RouteMatch::Kind::redirect:
        w.headers().set("Location", m.location);
        writeError(w, 301, "moved permanently");
        return;
      case RouteMatch::Kind::bad_request:
        writeError(w, 400, "invalid URL escape");
        return;
    }
  };
}

HandlerFn Server::Handler() {
  // Outermost first: rate limiting, tenancy, authentication, audit, then the router.
  HandlerFn h = auditMiddleware(Routes());
  h = authMiddleware(std::move(h));
  h = tenantMiddleware(std::move(h));
  h = rateLimitMiddleware(std::move(h));
  return h;
}

}  // namespace ludra::api
