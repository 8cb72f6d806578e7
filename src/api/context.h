// What the layers keep with a request for the handlers behind them: its store, its principal and
// the matched route's path values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/request.h"
#include "store/store.h"

namespace ludra::api {

using StoreRef = std::shared_ptr<store::Store>;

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
records::Principal PrincipalFrom(const net::Request& r);
void KeepPrincipal(net::Request& r, records::Principal p);

// The party a principal stands for, as recorded with what it registers: its account for a session
// (which outlives the session), else its token. "" without a principal.
std::string PartyOf(const records::Principal& p);

// The session cookie that sign-in sets and bearerToken reads.
inline constexpr std::string_view kSessionCookie = "ludra_session";

// The bearer token of a request: "Authorization: Bearer ...", else the "ludra_session" cookie.
std::string bearerToken(const net::Request& r);
// Whether bearerToken is the session cookie: what a browser sends by itself with any request a
// page makes, an image's GET from another site's page among them.
bool TokenFromCookie(const net::Request& r);
// The role a request needs, from its method and its decoded, uncleaned path.
std::string requiredRole(std::string_view method, std::string_view path);

}  // namespace ludra::api
