// What the layers keep with a request for the handlers behind them.
#include <string>
#include <utility>

#include "api/server.h"
#include "base/log.h"
#include "base/url.h"

namespace ludra::api {

namespace {

constexpr std::string_view kStoreKey = "api.store";
constexpr std::string_view kPrincipalKey = "api.principal";

}  // namespace

std::string DecodedPath(const net::Request& r) {
  auto decoded = url::unescape(r.path(), url::Mode::path);
  return decoded ? std::move(*decoded) : r.path();
}

StoreRef StoreRefFrom(const net::Request& r) {
  const auto* s = r.ctx_value<StoreRef>(kStoreKey);
  return s ? *s : StoreRef();
}

void KeepStore(net::Request& r, StoreRef s) { r.ctx()[std::string(kStoreKey)] = std::move(s); }

store::Store& store(const net::Request& r) {
  // Both ways into the API (Handler and Routes) keep the main store with every request before
  // anything else runs, and the tenancy layer only ever replaces it, so a request without one
  // is a wiring fault, not a condition to answer.
  const auto* s = r.ctx_value<StoreRef>(kStoreKey);
  if (s == nullptr || *s == nullptr) log::fatal("api: request reached a handler without a store");
  return **s;
}

records::Principal PrincipalFrom(const net::Request& r) {
  const auto* p = r.ctx_value<records::Principal>(kPrincipalKey);
  return p ? *p : records::Principal{};
}

void KeepPrincipal(net::Request& r, records::Principal p) {
  r.ctx()[std::string(kPrincipalKey)] = std::move(p);
}

std::string PartyOf(const records::Principal& p) {
  if (!p.account.empty()) return "account:" + p.account;
  if (!p.id.empty()) return "token:" + p.id;
  return "";
}

}  // namespace ludra::api
