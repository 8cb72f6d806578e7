// The token endpoints: mint, list and revoke API tokens of the request's store.
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "records/wire.h"

namespace ludra::api {

void createToken(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::CreateTokenBody req;
  if (auto st = readJSON(r, req); !st) {
    writeError(w, 400, st.error().message);
    return;
  }
  // A token named like an account would speak as that person wherever names are compared. Its
  // role is at most what its maker holds when it is inserted: a session's account as it is then.
  auto tok = store(r).CreateToken(req.name, req.role, req.project, /*refuse_account_name=*/true,
                                  PrincipalFrom(r).id);
  if (!tok) {
    int status = tok.error().code == Errc::conflict    ? 409
                 : tok.error().code == Errc::forbidden ? 403
                                                       : 400;
    writeError(w, status, tok.error().message);
    return;
  }
  writeJSON(w, 200, records::CreateTokenAnswer{tok->id, tok->secret});
}

void listTokens(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto list = store(r).ListTokens();
  if (!list) {
    writeError(w, 500, list.error().message);
    return;
  }
  writeJSON(w, 200, json::as_array(*list));  // "[]" rather than null when there are none
}

void revokeToken(const Settings&, net::Request& r, net::ResponseWriter& w) {
  writeNoContentOr404(w, store(r).RevokeToken(PathValue(r, "id")));
}

}  // namespace ludra::api
