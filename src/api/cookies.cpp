/*
 * Builds Set-Cookie header lines for any cookie and for the session cookie, whose Secure attribute
 * follows ReachedOverTLS. setCookie and deleteCookie take their attribute suffix from the same
 * Attributes call, so a deletion carries the attributes the cookie was set with.
 */
#include "api/cookies.h"

#include <string>

#include "api/context.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace ludra::api {

namespace {

// none_secure ignores the secure flag and always appends Secure; lax appends Secure only when
// secure is true.
std::string Attributes(SameSite same_site, bool secure) {
  if (same_site == SameSite::none_secure) return "; HttpOnly; SameSite=None; Secure";
  return secure ? "; HttpOnly; SameSite=Lax; Secure" : "; HttpOnly; SameSite=Lax";
}

}  // namespace

void setCookie(net::ResponseWriter& w, std::string_view name, std::string_view value,
               int64_t expires, SameSite same_site, bool secure) {
  std::string line(name);
  line.append("=").append(value).append("; Path=/; Expires=").append(timefmt::http_date(expires));
  line.append(Attributes(same_site, secure));
  w.headers().add("Set-Cookie", line);
}

void deleteCookie(net::ResponseWriter& w, std::string_view name, SameSite same_site, bool secure) {
  std::string line(name);
  line.append("=; Path=/; Max-Age=0").append(Attributes(same_site, secure));
  w.headers().add("Set-Cookie", line);
}

bool ReachedOverTLS(const Settings& cfg, const net::Request& r) {
  if (cfg.https_only) return true;
  if (!r.from_loopback()) return false;
  std::string proto;
  // All header lines are joined with commas so repeated headers and comma lists read as one list:
  // lines "http" and "https, http" give "http,https, http", whose last entry, trimmed, is "http",
  // so the answer is false.
  for (const std::string& v : r.headers().values("X-Forwarded-Proto")) {
    if (!proto.empty()) proto += ',';
    proto += v;
  }
  // Each proxy on the way adds its own entry; the last one is the proxy on this machine's.
  size_t comma = proto.rfind(',');
  std::string_view last = comma == std::string::npos ? std::string_view(proto)
                                                     : std::string_view(proto).substr(comma + 1);
  // The comparison folds case, so "HTTPS" counts; an absent header leaves last empty and gives
  // false.
  return text::ascii_equal_fold(text::trim_space(last), "https");
}

void setSessionCookie(const Settings& cfg, const net::Request& r, net::ResponseWriter& w,
                      std::string_view token, int64_t expires) {
  setCookie(w, kSessionCookie, token, expires, SameSite::lax, ReachedOverTLS(cfg, r));
}

void clearSessionCookie(const Settings& cfg, const net::Request& r, net::ResponseWriter& w) {
  deleteCookie(w, kSessionCookie, SameSite::lax, ReachedOverTLS(cfg, r));
}

}  // namespace ludra::api
