#include "api/cookies.h"

#include <string>

#include "api/context.h"
#include "base/timefmt.h"

namespace ludra::api {

namespace {

std::string_view Attributes(SameSite same_site) {
  return same_site == SameSite::none_secure ? "; HttpOnly; SameSite=None; Secure"
                                            : "; HttpOnly; SameSite=Lax";
}

}  // namespace

void setCookie(net::ResponseWriter& w, std::string_view name, std::string_view value,
               int64_t expires, SameSite same_site) {
  std::string line(name);
  line.append("=").append(value).append("; Path=/; Expires=").append(timefmt::http_date(expires));
  line.append(Attributes(same_site));
  w.headers().add("Set-Cookie", line);
}

void deleteCookie(net::ResponseWriter& w, std::string_view name, SameSite same_site) {
  std::string line(name);
  line.append("=; Path=/; Max-Age=0").append(Attributes(same_site));
  w.headers().add("Set-Cookie", line);
}

void setSessionCookie(net::ResponseWriter& w, std::string_view token, int64_t expires) {
  setCookie(w, kSessionCookie, token, expires);
}

void clearSessionCookie(net::ResponseWriter& w) { deleteCookie(w, kSessionCookie); }

}  // namespace ludra::api
