// The browser cookies the sign-in routes set: the session, and the short-lived state of a sign-on
// in progress.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/handler.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace ludra::api {

// How a cookie travels on cross-site requests. Lax suits everything the browser itself starts;
// a cookie that must ride an identity provider's cross-site POST needs None, which browsers take
// only together with Secure.
enum class SameSite { lax, none_secure };

// name=value; Path=/; Expires=...; HttpOnly and the SameSite attributes, and Secure when asked
// (SameSite None always carries it).
void setCookie(net::ResponseWriter& w, std::string_view name, std::string_view value,
               int64_t expires, SameSite same_site = SameSite::lax, bool secure = false);
// Deletes the cookie (empty value, Max-Age=0) with the same attributes it was set with.
void deleteCookie(net::ResponseWriter& w, std::string_view name, SameSite same_site = SameSite::lax,
                  bool secure = false);

// Whether the browser reached the coordinator over TLS: the coordinator is reached over https
// only (the "https-only" option), or the request came through a TLS proxy on this machine, a
// loopback peer whose last "X-Forwarded-Proto" entry is "https". A peer elsewhere may write the
// header as it likes, so it is believed from loopback alone, as "X-Forwarded-For" is.
bool ReachedOverTLS(const Settings& cfg, const net::Request& r);

// The session cookie ends at the same instant as the token. Secure when the request reached the
// coordinator over TLS (ReachedOverTLS); without that, plain, since the coordinator is often
// reached over plain HTTP on a private network and a Secure cookie would never come back.
void setSessionCookie(const Settings& cfg, const net::Request& r, net::ResponseWriter& w,
                      std::string_view token, int64_t expires);
void clearSessionCookie(const Settings& cfg, const net::Request& r, net::ResponseWriter& w);

}  // namespace ludra::api
