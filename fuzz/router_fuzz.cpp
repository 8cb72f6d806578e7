// Fuzzes the router with arbitrary methods, raw paths and queries against a slice of the route
// table, and checks what every answer promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/router.h"

namespace {

using ludra::api::RouteMatch;
using ludra::api::Router;

constexpr std::string_view kRoutes[] = {
    "GET /{$}",
    "GET /status",
    "POST /tasks",
    "GET /tasks",
    "POST /tasks/{id}/complete",
    "GET /tasks/{id}/files",
    "POST /files/ref",
    "GET /files/{id}",
    "GET /files/{id}/meta",
    "DELETE /jobs/{name}",
    "GET /scim/v2/Users/{id}",
    "PATCH /scim/v2/Users/{id}",
};
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "get"};

void Check(bool ok) {
  if (!ok) std::abort();
}

const Router& TheRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    for (size_t i = 0; i < std::size(kRoutes); ++i) Check(r->Add(kRoutes[i], i).has_value());
    return r;
  }();
  return *router;
}

}  // namespace

// Input: one byte choosing the method, then the raw path, then optionally "?" and the raw query.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Router& router = TheRouter();
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);

  RouteMatch m = router.Match(method, path, query);
  switch (m.kind) {
    case RouteMatch::Kind::found: {
      Check(m.route < std::size(kRoutes) && m.pattern == kRoutes[m.route]);
      std::string_view pm = m.pattern.substr(0, m.pattern.find(' '));
      Check(pm == method || (method == "HEAD" && pm == "GET"));
      break;
    }
    case RouteMatch::Kind::method_not_allowed:
      Check(!m.allow.empty() && m.allow.find(method) == std::string::npos);
      break;
    case RouteMatch::Kind::redirect: {
      // The target stays on this site and is itself clean: following it never loops.
      Check(m.location.starts_with("/") && !m.location.starts_with("//"));
      Check(m.location.find_first_of("\\\r\n ") == std::string::npos);
      std::string_view loc = m.location;
      RouteMatch again = router.Match(method, loc.substr(0, loc.find('?')));
      Check(again.kind != RouteMatch::Kind::redirect &&
            again.kind != RouteMatch::Kind::bad_request);
      break;
    }
    default:
      break;
  }
  return 0;
}
