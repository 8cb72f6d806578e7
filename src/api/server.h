// The coordinator's HTTP API: one Server per process, filled by start-up before serving and only
// read afterwards. Requests pass four layers, outermost first: rate limiting, tenancy,
// authentication and audit; then the router runs the route's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/rate_limiter.h"
#include "api/router.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/store.h"

namespace ludra::api {

using StoreRef = std::shared_ptr<store::Store>;
using HandlerFn = std::function<void(net::Request&, net::ResponseWriter&)>;
// A layer: takes the handler behind it and returns the handler in front of it.
using Middleware = std::function<HandlerFn(HandlerFn)>;

class StorePool;
class TenantResolver;

// The store of the request: the tenant's store kept by the tenancy layer, else the main store.
store::Store& store(const net::Request& r);
StoreRef StoreRefFrom(const net::Request& r);
void KeepStore(net::Request& r, StoreRef s);

// The request's path decoded, not cleaned: what roles and audit entries are judged by. A path
// with a malformed escape (which the router refuses) is taken as sent.
std::string DecodedPath(const net::Request& r);

// The decoded value of a {name} wildcard of the matched route, "" when absent.
std::string PathValue(const net::Request& r, std::string_view name);

// The principal the authentication layer kept, or the empty principal.
store::Principal PrincipalFrom(const net::Request& r);
void KeepPrincipal(net::Request& r, store::Principal p);

class Server {
 public:
  // NewServer: backups "backups" kept 24, everything else empty, false or none.
  explicit Server(StoreRef main_store);

  void SetBackups(std::string dir, int keep);
  void SetRunnerBinary(std::string path) { runner_bin_ = std::move(path); }
  void SetUpdateBinary(std::string path) { update_bin_ = std::move(path); }
  void SetWorkBinary(std::string path) { work_bin_ = std::move(path); }
  void SetAuth(bool on) { auth_enabled_ = on; }
  void SetAllowSignup(bool on) { allow_signup_ = on; }
  void SetRateLimit(int64_t per_minute);
  void SetTenancy(std::shared_ptr<StorePool> pool, std::shared_ptr<TenantResolver> resolver);
  void SetSharedHost(bool on) { shared_host_ = on; }

  // The route table wrapped by the four layers. Start-up calls it once.
  HandlerFn Handler();
  // The router alone (tests drive handlers through it).
  HandlerFn Routes();
  // The four layers of Handler around any handler, for tests that need one the table lacks.
  HandlerFn LayersForTest(HandlerFn inner);

  StoreRef MainStore() const { return st_; }
  bool AuthEnabled() const { return auth_enabled_; }
  bool SharedHost() const { return shared_host_; }

  // Handlers, one group per file. Each has the form (request, writer).
  using Method = void (Server::*)(net::Request&, net::ResponseWriter&);

  // ---- health (routes.cpp) ----
  void healthz(net::Request& r, net::ResponseWriter& w);

  // ---- tokens (tokens.cpp) ----
  void createToken(net::Request& r, net::ResponseWriter& w);
  void listTokens(net::Request& r, net::ResponseWriter& w);
  void revokeToken(net::Request& r, net::ResponseWriter& w);

  // ---- audit endpoints (audit.cpp) ----
  void listAudit(net::Request& r, net::ResponseWriter& w);
  void verifyAudit(net::Request& r, net::ResponseWriter& w);
  void exportAudit(net::Request& r, net::ResponseWriter& w);

  // ---- workers and endpoints (workers.cpp) ----
  void registerWorker(net::Request& r, net::ResponseWriter& w);
  void workerHeartbeat(net::Request& r, net::ResponseWriter& w);
  void listWorkers(net::Request& r, net::ResponseWriter& w);
  void setWorkerMetadata(net::Request& r, net::ResponseWriter& w);
  void deleteWorker(net::Request& r, net::ResponseWriter& w);
  void addEndpoint(net::Request& r, net::ResponseWriter& w);
  void listEndpoints(net::Request& r, net::ResponseWriter& w);
  void deleteEndpoint(net::Request& r, net::ResponseWriter& w);
  void setEndpointAvailable(net::Request& r, net::ResponseWriter& w);

  // ---- personal board (board.cpp) ----
  void claimTask(net::Request& r, net::ResponseWriter& w);

  // ---- tasks, ledger, cost, enrolment (tasks.cpp, review_land.cpp) ----
  void createTask(net::Request& r, net::ResponseWriter& w);
  void listTasks(net::Request& r, net::ResponseWriter& w);
  void completeTask(net::Request& r, net::ResponseWriter& w);
  void failTask(net::Request& r, net::ResponseWriter& w);
  void next(net::Request& r, net::ResponseWriter& w);
  void releaseTask(net::Request& r, net::ResponseWriter& w);
  void setTaskProject(net::Request& r, net::ResponseWriter& w);
  void landTask(net::Request& r, net::ResponseWriter& w);
  void reviewTask(net::Request& r, net::ResponseWriter& w);
  void addLedger(net::Request& r, net::ResponseWriter& w);
  void cost(net::Request& r, net::ResponseWriter& w);
  void getEnroll(net::Request& r, net::ResponseWriter& w);
  void putEnroll(net::Request& r, net::ResponseWriter& w);
  // A base-10 signed 64-bit integer as queries carry it ("42", "+7", "-3"); nullopt otherwise.
  static std::optional<int64_t> queryInt(std::string_view text);
  // The merge step of a land: merges branch into base ("main" when empty) through the forge of
  // the task's project and answers the web address; "" when the project has no forge or the
  // merge failed (logged). It never undoes the land.
  std::string mergeLandedBranch(std::stop_token stop, store::Store& s, const std::string& task_id,
                                const std::string& branch, const std::string& base);

  // ---- event stream (events.cpp) ----
  void events(net::Request& r, net::ResponseWriter& w);

  // ---- files and diagnostics (files.cpp) ----
  void uploadFile(net::Request& r, net::ResponseWriter& w);
  void refFile(net::Request& r, net::ResponseWriter& w);
  void downloadFile(net::Request& r, net::ResponseWriter& w);
  void fileMeta(net::Request& r, net::ResponseWriter& w);
  void listTaskFiles(net::Request& r, net::ResponseWriter& w);
  void ingestDiag(net::Request& r, net::ResponseWriter& w);
  void listDiag(net::Request& r, net::ResponseWriter& w);

 private:
  // The layers (middleware.cpp, tenancy.cpp, auth.cpp, audit.cpp).
  HandlerFn rateLimitMiddleware(HandlerFn next);
  HandlerFn tenantMiddleware(HandlerFn next);
  HandlerFn authMiddleware(HandlerFn next);
  HandlerFn auditMiddleware(HandlerFn next);
  // The token's check against s, done at most once per request and store: the rate layer may
  // look a token up for its bucket before the authentication layer needs the same answer.
  static Result<store::Principal> authenticate(net::Request& r, const StoreRef& s,
                                               const std::string& token);
  // The id the rate layer keys a request's bucket by: its token's, when the token is valid in
  // the store the request will run on; "" otherwise.
  std::string rateTokenId(net::Request& r);

  StoreRef st_;
  std::string backups_dir_ = "backups";
  int backup_keep_ = 24;
  std::string runner_bin_;
  std::string update_bin_;
  std::string work_bin_;
  bool auth_enabled_ = false;
  bool allow_signup_ = false;
  bool shared_host_ = false;
  std::shared_ptr<StorePool> pool_;
  std::shared_ptr<TenantResolver> resolver_;
  std::shared_ptr<RateLimiter> limiter_;
};

// One line of the route table: the pattern ("METHOD /path/{id}"), the role requiredRole gives it
// ("" open, "user", "runner", "admin"), and the handler.
struct Route {
  std::string_view pattern;
  std::string_view role;
  Server::Method handler;
};

// Every route whose handler exists, in one list (routes.cpp).
std::span<const Route> RouteTable();

// The bearer token of a request: "Authorization: Bearer ...", else the "ludra_session" cookie.
std::string bearerToken(const net::Request& r);
// The role a request needs, from its method and its decoded, uncleaned path.
std::string requiredRole(std::string_view method, std::string_view path);

}  // namespace ludra::api
