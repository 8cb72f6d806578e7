// The browser cookies the sign-in routes set: the session, and the short-lived state of a sign-on
// in progress.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/response_writer.h"

namespace ludra::api {

// How a cookie travels on cross-site requests. Lax suits everything the browser itself starts;
// a cookie that must ride an identity provider's cross-site POST needs None, which browsers take
// only together with Secure.
enum class SameSite { lax, none_secure };

// name=value; Path=/; Expires=...; HttpOnly and the SameSite attributes.
void setCookie(net::ResponseWriter& w, std::string_view name, std::string_view value,
               int64_t expires, SameSite same_site = SameSite::lax);
// Deletes the cookie (empty value, Max-Age=0) with the same attributes it was set with.
void deleteCookie(net::ResponseWriter& w, std::string_view name,
                  SameSite same_site = SameSite::lax);

// The session cookie ends at the same instant as the token. No Secure attribute: the coordinator
// is often reached over plain HTTP on a private network.
void setSessionCookie(net::ResponseWriter& w, std::string_view token, int64_t expires);
void clearSessionCookie(net::ResponseWriter& w);

}  // namespace ludra::api
