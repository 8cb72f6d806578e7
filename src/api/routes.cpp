/*
 * Declares the API's handlers and binds each, in one constant table, to a pattern, a role, a cost
 * and traits. A Router is built from the table with each entry's index as its route value, so a
 * match leads straight back to its Route, and a pattern that fails to add is fatal. Server::Routes
 * stores a match's path parameters on the request, starts a right watch where the route calls for
 * one, runs long answers under a place with a paced writer, and turns the other match kinds into
 * 404, 405, 301 or 400. Server::Handler wraps that dispatcher in the middleware chain; RouteFor
 * and RouteBodyLimit use a second router built on first use.
 */
#include <memory>
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "api/right_watch.h"
#include "api/server.h"
#include "base/log.h"

namespace ludra::api {

// The handlers, each defined in its group's file.
// clang-format off
RouteHandler healthz;  // below
// tokens.cpp
RouteHandler createToken, listTokens, revokeToken;
// accounts.cpp
RouteHandler login, logout, session, signup, createAccount, listAccounts, setAccountDisabled,
             setAccountRole, deleteAccount;
// audit.cpp
RouteHandler listAudit, verifyAudit, exportAudit;
// pages.cpp
RouteHandler statusPage, manifest, serviceWorkerJS, iconSVGHandler, icon192, icon512, icon180;
// workers.cpp
RouteHandler registerWorker, workerHeartbeat, listWorkers, setWorkerMetadata, deleteWorker,
             addEndpoint, listEndpoints, deleteEndpoint, setEndpointAvailable;
// tasks.cpp
RouteHandler createTask, listTasks, completeTask, failTask, next, releaseTask, setTaskProject,
             addLedger, cost, getEnroll, putEnroll;
// board.cpp
RouteHandler claimTask, myView;
// review_land.cpp
RouteHandler reviewTask, landTask;
// events.cpp
RouteHandler events;
// files.cpp
RouteHandler uploadFile, refFile, downloadFile, fileMeta, listTaskFiles, ingestDiag, listDiag;
// governance.cpp
RouteHandler createProject, listProjects, getProtocol, setProtocol, setBudget, getBudget,
             deleteBudget, setPolicy, getPolicy, deletePolicy, setLandPolicy, getLandPolicy,
             deleteLandPolicy, setFrontier, getFrontier, backup;
// coordination.cpp
RouteHandler createClaim, listClaims, releaseClaim, sendMessage, listMessages, ackMessage, setJob,
             listJobs, deleteJob, setFact, getFacts;
// distribution.cpp
RouteHandler runnerVersion, runnerBinary, updateManifest, updateBinary, updateWorkManifest,
             updateWorkBinary, installScript, installWorkScript;
// trackers.cpp
RouteHandler setTracker, getTracker, deleteTracker;
// sso_oidc.cpp
RouteHandler getSSO, setSSO, ssoLogin, ssoCallback;
// sso_saml.cpp
RouteHandler getSAML, setSAML, samlMetadata, samlLogin, samlACS;
// scim.cpp
RouteHandler scimCreateUser, scimListUsers, scimGetUser, scimReplaceUser, scimPatchUser,
             scimDeleteUser;
// chat.cpp, gateway.cpp
RouteHandler chatModels, chatStream, chatCompletions, openaiModels, setModelCapability,
             listModelCapability;
// integrations.cpp
RouteHandler setForge, getForge, deleteForge, setForgeDefault, getForgeDefault, setGitHub,
             setNotify, getNotify, deleteNotify, testNotify;
// reports.cpp
RouteHandler createReport, listReports, setReportStatus;
// clang-format on

namespace {

// Short aliases for the table's cost column; the column is positional, so a route that gives a
// trait with no cost of its own still writes kPlain before it.
constexpr RouteCost kPlain = RouteCost::plain;
constexpr RouteCost kSmallForm = RouteCost::small_form;
constexpr RouteCost kLong = RouteCost::long_answer;

// One line per route: pattern, the role requiredRole gives it, handler, what it costs when
// not plain (kSmallForm: a body of a few KiB; kLong: an answer that grows with the board) and its
// traits (kWorkerCall: left out of the audit log; kNoContent, kCreated: a change answers 204 or
// 201, as its audit row records; kPartyData: an answer of data a party can grow; kHeld: an
// answer that goes on after its start; kStreamsBody: a body read as it comes). Long answers,
// held ones and streamed bodies last only while their right stands. Keep the groups in the
// order of the API's documentation; a test checks every role against requiredRole.
constexpr Route kRoutes[] = {
    {"GET /healthz", "", healthz},
    // ---- tokens ----
    {"POST /tokens", "admin", createToken, kSmallForm},
    {"GET /tokens", "admin", listTokens, kLong, kPartyData},
    {"DELETE /tokens/{id}", "admin", revokeToken, kPlain, kNoContent},
    // ---- accounts, login, session ----
    {"POST /login", "", login, kSmallForm},
    {"POST /logout", "", logout, kSmallForm, kNoContent},
    {"GET /session", "", session},
    {"POST /signup", "", signup, kSmallForm},
    {"POST /accounts", "admin", createAccount, kSmallForm},
    {"GET /accounts", "admin", listAccounts, kLong, kPartyData},
    {"POST /accounts/{id}/disable", "admin", setAccountDisabled, kSmallForm, kNoContent},
    {"POST /accounts/{id}/role", "admin", setAccountRole, kSmallForm, kNoContent},
    {"DELETE /accounts/{id}", "admin", deleteAccount, kPlain, kNoContent},
    // ---- audit ----
    {"GET /audit", "admin", listAudit, kLong, kPartyData},
    {"GET /audit/verify", "admin", verifyAudit},
    {"GET /audit/export", "admin", exportAudit, kLong, kPartyData},
    // ---- status page and web app ----
    {"GET /{$}", "user", statusPage, kLong, kPartyData},
    {"GET /status", "user", statusPage, kLong, kPartyData},
    {"GET /manifest.webmanifest", "", manifest},
    {"GET /sw.js", "", serviceWorkerJS},
    {"GET /icon.svg", "", iconSVGHandler},
    {"GET /icon-192.png", "", icon192},
    {"GET /icon-512.png", "", icon512},
    {"GET /apple-touch-icon.png", "", icon180},
    // ---- personal board ----
    {"GET /my", "", myView, kLong, kPartyData},
    {"GET /app", "", myView, kLong, kPartyData},
    // ---- workers and endpoints ----
    {"POST /workers/register", "runner", registerWorker},
    {"POST /workers/{id}/heartbeat", "runner", workerHeartbeat, kPlain, kWorkerCall},
    {"GET /workers", "user", listWorkers, kLong, kPartyData},
    {"PUT /workers/{id}/metadata", "runner", setWorkerMetadata, kPlain, kNoContent},
    {"DELETE /workers/{id}", "admin", deleteWorker, kPlain, kNoContent},
    {"POST /endpoints", "runner", addEndpoint},
    {"GET /endpoints", "user", listEndpoints, kLong, kPartyData},
    {"DELETE /endpoints/{id}", "admin", deleteEndpoint, kPlain, kNoContent},
    {"POST /endpoints/{id}/available", "runner", setEndpointAvailable, kPlain, kNoContent},
    // ---- tasks, ledger, cost, enrolment ----
    {"POST /tasks", "user", createTask},
    {"GET /tasks", "user", listTasks, kLong, kPartyData},
    {"POST /tasks/{id}/complete", "user", completeTask, kPlain, kWorkerCall},
    {"POST /tasks/{id}/fail", "runner", failTask, kPlain, kWorkerCall},
    {"GET /next", "runner", next},
    {"POST /tasks/{id}/release", "user", releaseTask, kPlain, kNoContent},
    {"POST /tasks/{id}/claim", "user", claimTask, kPlain, kNoContent},
    {"POST /tasks/{id}/project", "user", setTaskProject, kPlain, kNoContent},
    {"POST /tasks/{id}/land", "admin", landTask},
    {"POST /tasks/{id}/review", "runner", reviewTask, kPlain, kNoContent},
    {"POST /ledger", "runner", addLedger, kPlain, kWorkerCall},
    {"GET /cost", "admin", cost, kLong, kPartyData},
    {"GET /enroll", "runner", getEnroll},
    {"PUT /enroll", "admin", putEnroll, kPlain, kNoContent},
    // ---- event stream ----
    {"GET /events", "user", events, kPlain, kHeld},
    // ---- files and diagnostics ----
    {"POST /files", "user", uploadFile, kPlain, kStreamsBody},
    {"POST /files/ref", "user", refFile},
    {"GET /files/{id}", "user", downloadFile, kPlain, kPartyData | kHeld},
    {"GET /files/{id}/meta", "user", fileMeta},
    {"GET /tasks/{id}/files", "user", listTaskFiles, kLong, kPartyData},
    {"POST /diag", "runner", ingestDiag, kPlain, kNoContent},
    {"GET /diag", "admin", listDiag, kLong, kPartyData},
    // ---- governance ----
    {"POST /projects", "user", createProject, kPlain, kNoContent},
    {"GET /projects", "user", listProjects, kLong, kPartyData},
    {"GET /protocol", "user", getProtocol, kLong},
    {"PUT /protocol", "user", setProtocol, kPlain, kNoContent},
    {"POST /budget", "admin", setBudget},
    {"GET /budget", "admin", getBudget},
    {"DELETE /budget", "admin", deleteBudget, kPlain, kNoContent},
    {"POST /policy", "admin", setPolicy},
    {"GET /policy", "admin", getPolicy},
    {"DELETE /policy", "admin", deletePolicy, kPlain, kNoContent},
    {"POST /land-policy", "admin", setLandPolicy},
    {"GET /land-policy", "admin", getLandPolicy},
    {"DELETE /land-policy", "admin", deleteLandPolicy, kPlain, kNoContent},
    {"POST /frontier", "admin", setFrontier},
    {"GET /frontier", "admin", getFrontier},
    {"POST /backup", "user", backup},
    // ---- coordination: claims, messages, jobs, facts ----
    {"POST /claims", "user", createClaim},
    {"GET /claims", "user", listClaims, kLong, kPartyData},
    {"DELETE /claims/{id}", "user", releaseClaim, kPlain, kNoContent},
    {"POST /messages", "user", sendMessage},
    {"GET /messages", "user", listMessages, kLong, kPartyData},
    {"POST /messages/{id}/ack", "user", ackMessage, kPlain, kNoContent},
    {"POST /jobs", "user", setJob, kPlain, kNoContent},
    {"GET /jobs", "user", listJobs, kLong, kPartyData},
    {"DELETE /jobs/{name}", "user", deleteJob, kPlain, kNoContent},
    {"PUT /facts", "user", setFact, kPlain, kNoContent},
    {"GET /facts", "user", getFacts, kLong, kPartyData},
    // ---- distribution and installer scripts ----
    {"GET /runner/version", "runner", runnerVersion},
    {"GET /runner/binary", "runner", runnerBinary, kPlain, kHeld},
    {"GET /update/manifest", "", updateManifest},
    {"GET /update/binary", "", updateBinary},
    {"GET /update/work/manifest", "", updateWorkManifest},
    {"GET /update/work/binary", "", updateWorkBinary},
    {"GET /install.sh", "", installScript},
    {"GET /install-work.sh", "", installWorkScript},
    // ---- integrations: tracker ----
    {"POST /integrations/tracker", "admin", setTracker},
    {"GET /integrations/tracker", "admin", getTracker},
    {"DELETE /integrations/tracker", "admin", deleteTracker, kPlain, kNoContent},
    // ---- OpenID Connect sign-on ----
    {"GET /sso/config", "admin", getSSO},
    {"POST /sso/config", "admin", setSSO},
    {"GET /sso/login", "", ssoLogin},
    {"GET /sso/callback", "", ssoCallback},
    // ---- SAML service provider ----
    {"GET /saml/config", "admin", getSAML},
    {"POST /saml/config", "admin", setSAML},
    {"GET /saml/metadata", "", samlMetadata},
    {"GET /saml/login", "", samlLogin},
    {"POST /saml/acs", "", samlACS},
    // ---- SCIM users ----
    {"POST /scim/v2/Users", "admin", scimCreateUser, kPlain, kCreated},
    {"GET /scim/v2/Users", "admin", scimListUsers, kLong, kPartyData},
    {"GET /scim/v2/Users/{id}", "admin", scimGetUser},
    {"PUT /scim/v2/Users/{id}", "admin", scimReplaceUser},
    {"PATCH /scim/v2/Users/{id}", "admin", scimPatchUser},
    {"DELETE /scim/v2/Users/{id}", "admin", scimDeleteUser, kPlain, kNoContent},
    // ---- chat proxy and OpenAI-compatible gateway ----
    {"GET /chat/models", "user", chatModels},
    {"POST /chat", "user", chatStream, kPlain, kHeld},
    {"POST /v1/chat/completions", "user", chatCompletions, kPlain, kHeld},
    {"GET /v1/models", "user", openaiModels},
    {"POST /models/capability", "runner", setModelCapability},
    {"GET /models/capability", "user", listModelCapability},
    // ---- integration settings ----
    {"POST /integrations/forge", "admin", setForge},
    {"GET /integrations/forge", "admin", getForge},
    {"DELETE /integrations/forge", "admin", deleteForge, kPlain, kNoContent},
    {"POST /integrations/forge/default", "admin", setForgeDefault},
    {"GET /integrations/forge/default", "admin", getForgeDefault},
    {"POST /integrations/github", "admin", setGitHub},
    {"GET /integrations/github", "admin", getForge},
    {"POST /integrations/notify", "admin", setNotify},
    {"GET /integrations/notify", "admin", getNotify},
    {"DELETE /integrations/notify", "admin", deleteNotify, kPlain, kNoContent},
    {"POST /integrations/notify/test", "admin", testNotify},
    // ---- reports ----
    {"POST /reports", "user", createReport},
    {"GET /reports", "user", listReports, kLong, kPartyData},
    {"POST /reports/{id}/status", "admin", setReportStatus},
};

// The request-context key under which Routes stores a match's PathParams and PathValue reads them
// back; both must use this one key.
constexpr std::string_view kParamsKey = "api.params";

}  // namespace

// A view of the static table; its indexes are the route values both routers hand back.
std::span<const Route> RouteTable() { return kRoutes; }

namespace {

// Each entry is added with its index as its route value, and any failure is fatal. Since Add
// refuses overlaps, a "HEAD /healthz" entry would stop startup, as GET /healthz already answers
// HEAD; "GET /{$}" and "GET /status" share a handler but not a path, so both stand.
std::shared_ptr<Router> MakeRouter() {
  auto router = std::make_shared<Router>();
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    auto st = router->Add(kRoutes[i].pattern, i);
    if (!st) log::fatal("route table: " + st.error().message);
  }
  return router;
}

}  // namespace

// Built once on first call, as a function-local static whose initialization C++ runs once even
// across threads; it is separate from the router Routes makes but comes from the same table. The
// query is passed empty, so only the path counts. Only a found match yields a Route: a path that
// would be redirected, a bad escape or a wrong method all give nullptr. A HEAD request yields its
// GET route.
const Route* RouteFor(std::string_view method, std::string_view path) {
  static const std::shared_ptr<Router> router = MakeRouter();
  RouteMatch m = router->Match(method, path, "");
  if (m.kind != RouteMatch::Kind::found) return nullptr;
  return &kRoutes[m.route];
}

// kSmallFormBytes for a small_form route, 0 for any other route and for a path no route matches;
// e.g. POST /login gives kSmallFormBytes, POST /files gives 0.
size_t RouteBodyLimit(std::string_view method, std::string_view path) {
  const Route* route = RouteFor(method, path);
  return route != nullptr && route->cost == RouteCost::small_form ? kSmallFormBytes : 0;
}

// "" when the request carries no params under kParamsKey, as before Routes has run, or when the
// matched pattern has no such wildcard.
std::string PathValue(const net::Request& r, std::string_view name) {
  const auto* p = r.ctx_value<PathParams>(kParamsKey);
  return p ? p->Get(name) : std::string();
}

// A failing sync is checked before a full disk, and each gives 503 with its own JSON error. A
// store that is not writable for another reason, while syncs pass and the disk has room, still
// answers 200 with ok true.
void healthz(const Settings&, net::Request& r, net::ResponseWriter& w) {
  w.headers().set("Content-Type", "application/json");
  // A disk that fails its syncs takes no writes: unhealthy until a sync passes again.
  if (Status st = store(r).Writable(); !st && store(r).SyncFailing()) {
    w.set_status(503);
    (void)w.write(R"({"ok":false,"error":"the database's disk fails to sync"})");
    return;
  }
  if (store(r).DiskFull()) {
    w.set_status(503);
    (void)w.write(R"({"ok":false,"error":"the database's disk is full"})");
    return;
  }
  w.set_status(200);
  (void)w.write(R"({"ok":true})");
}

// Each call builds its own router, shared into the returned handler; that handler also captures
// this, so the Server must outlive it.
HandlerFn Server::Routes() {
  std::shared_ptr<Router> router = MakeRouter();
  return [this, router](net::Request& r, net::ResponseWriter& w) {
    // A store reference already on the request is kept; only a request without one gets the main
    // store, so handlers such as healthz can reach a store through store(r).
    if (!StoreRefFrom(r)) KeepStore(r, settings_.main_store);
    RouteMatch m = router->Match(r.method(), r.path(), r.raw_query());
    switch (m.kind) {
      case RouteMatch::Kind::found: {
        // Params go into the request context before the watch and the handler start, so PathValue
        // works inside the handler.
        r.ctx()[std::string(kParamsKey)] = std::move(m.params);
        // Declared before the place and the paced writer, held is destroyed after them, so the
        // watch covers the whole long answer. A default RightScope watches nothing.
        RightScope held = HeldWhileItsRightStands(kRoutes[m.route]) ? WatchRight(r) : RightScope();
        // Only long_answer routes take a place; held and streamed-body routes of plain cost go
        // straight to their handler below.
        if (kRoutes[m.route].cost == RouteCost::long_answer) {
          // Made and sent under a place: a party's slow readers hold no more threads, and no
          // more of the outboxes, than its share of the places.
          std::unique_ptr<LongAnswerPlace> place = TakeLongAnswerPlace(r, w);
          // With no place the handler is not run at all.
          if (place == nullptr) return;
          // The handler writes through the pacing writer wrapped around w rather than through w
          // itself.
          LongAnswerWriter paced(w);
          kRoutes[m.route].handler(settings_, r, paced);
          return;
        }
        kRoutes[m.route].handler(settings_, r, w);
        return;
      }
      case RouteMatch::Kind::not_found:
        // No pattern of any method fits the path.
        writeError(w, 404, "404 page not found");
        return;
      case RouteMatch::Kind::method_not_allowed:
        // E.g. PUT /tasks sets "Allow: GET, HEAD, POST", since POST /tasks and GET /tasks share
        // the path and GET brings HEAD.
        w.headers().set("Allow", m.allow);
        writeError(w, 405, "method not allowed");
        return;
      case RouteMatch::Kind::redirect:
        // E.g. "/tasks/./x?a=1" is sent to "/tasks/x?a=1".
        w.headers().set("Location", m.location);
        writeError(w, 301, "moved permanently");
        return;
      case RouteMatch::Kind::bad_request:
        // A segment of the path held a %-escape that failed to decode.
        writeError(w, 400, "invalid URL escape");
        return;
    }
  };
}

// Each line wraps the handler built so far, so the layer applied last runs first:
// rateLimitMiddleware sees a request before every other layer, and auditMiddleware wraps only the
// router. Moving a line moves that layer within the chain.
HandlerFn Server::Handler() {
  // Outermost first: rate limiting, cross-origin refusal, relayed calls that came back, tenancy,
  // a database that can take writes, answers held until synced, authentication, audit, then the
  // router.
  HandlerFn h = auditMiddleware(Routes());
  h = authMiddleware(std::move(h));
  h = SyncedAnswers(std::move(h));
  h = writableMiddleware(std::move(h));
  h = tenantMiddleware(std::move(h));
  h = relayLoopMiddleware(std::move(h));
  h = crossOriginMiddleware(std::move(h));
  h = rateLimitMiddleware(std::move(h));
  return h;
}

}  // namespace ludra::api
