// What a route's handler is: a free function of its group's file that gets the server's settings,
// the request and the writer. A handler file includes this header and nothing shared changes when
// a route is added: its handler goes into the group's file, its line into the route table.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/context.h"
#include "api/respond.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace ludra::api {

class LoginGuard;

// The server's settings, filled by start-up before serving and only read afterwards.
struct Settings {
  StoreRef main_store;  // the frontier mode's home; every other handler uses store(r)
  std::string backups_dir = "backups";
  int backup_keep = 24;
  std::string runner_bin;
  std::string update_bin;
  std::string work_bin;
  bool auth = false;
  bool allow_signup = false;
  bool shared_host = false;  // tenants share the fleet: no executor work
  // Failed password logins per account of every store; made with the server.
  std::shared_ptr<LoginGuard> login_guard;
  bool https_only = false;  // browsers reach the coordinator over https alone: Secure cookies
};

// Whether the request's principal may act as name (a claim's worker, a message's sender):
// always without authentication; an admin as anyone; a runner as itself or any registered worker;
// a user as itself or a worker it registered (coordination.cpp).
[[nodiscard]] Result<bool> MayActAs(const Settings& cfg, const net::Request& r,
                                    std::string_view name);
// MayActAs answered for a handler: false after answering 403 "forbidden: may not act as %q"
// (500 when the workers cannot be read), true when the principal may act as name.
[[nodiscard]] bool CheckActingAs(const Settings& cfg, const net::Request& r, net::ResponseWriter& w,
                                 std::string_view name);

// Whether what the request's party stores (uploads, backups) is bounded per party: everyone's below
// an administrator, with authentication on (files.cpp).
bool PartyBounded(const Settings& cfg, const net::Request& r);

// What a sign-up must pass before anything is stored, checked without a database: a readable body,
// a username and a password long enough. The failure carries the message the sign-up answers with
// 400 (accounts.cpp).
[[nodiscard]] Status CheckSignupBody(net::Request& r);

// The type of every handler; `RouteHandler name;` declares one.
using RouteHandler = void(const Settings&, net::Request&, net::ResponseWriter&);

// What a route's request and answer cost the server: plain; a small form, whose body is a few KiB
// at most (sign-in, sign-up), refused from its head when larger; a long answer, which grows with
// the board and is made under a long-answer place (TakeLongAnswerPlace).
enum class RouteCost { plain, small_form, long_answer };

// The body a small form takes at most.
inline constexpr size_t kSmallFormBytes = 8 << 10;

// What the layers do for a route beyond its role, as bits: a worker's frequent call is left out
// of the audit log; a change answers 204 (kNoContent) or 201 (kCreated) rather than 200, which
// the audit row committed with it records; a party's data answers with data a party can grow
// (briefs, facts, messages), which a test walks with a store of large values, comparing the
// memory the process takes with what the frame's account counts; a held answer goes on after
// its start (a stream, a relayed call, a download) and a streamed body is read as it comes, on
// the handler's thread: both last only while their right stands (right_watch.h), as long
// answers do.
enum RouteTrait : unsigned {
  kWorkerCall = 1u << 1,
  kNoContent = 1u << 2,
  kCreated = 1u << 3,
  kPartyData = 1u << 4,
  kHeld = 1u << 5,
  kStreamsBody = 1u << 6,
};

// One line of the route table: the pattern ("METHOD /path/{id}"), the role requiredRole gives it
// ("" open, "user", "runner", "admin"), the handler, what it costs and its traits.
struct Route {
  std::string_view pattern;
  std::string_view role;
  RouteHandler* handler;
  RouteCost cost = RouteCost::plain;
  unsigned traits = 0;
};

// The route that serves method and path (the request's path as it came); null for none
// (routes.cpp).
const Route* RouteFor(std::string_view method, std::string_view path);

// The body cap of the route that serves method and path: kSmallFormBytes for a small form, 0
// (the frame's own) for any other or none (routes.cpp).
size_t RouteBodyLimit(std::string_view method, std::string_view path);

// Every route whose handler exists, in one list (routes.cpp).
std::span<const Route> RouteTable();

}  // namespace ludra::api
