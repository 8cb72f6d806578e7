// The token endpoints: mint, list and revoke API tokens of the request's store.
#include <string>

#include "api/audit_row.h"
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
  // role is at most what its maker holds when it is inserted: a session's account as it is then;
  // it commits with its audit row.
  Result<store::Store::NewToken> tok = fail(Errc::other, "create token: not made");
  Status made = CommitAudited(r, 200, [&]() -> Status {
    tok = store(r).CreateToken(req.name, req.role, req.project, /*refuse_account_name=*/true,
                               PrincipalFrom(r).id);
    return tok ? Status{} : fail(tok.error());
  });
  if (!made) {
    const Errc code = made.error().code;
    writeError(w,
               code == Errc::conflict    ? 409
               : code == Errc::forbidden ? 403
               : code == Errc::bad_input ? 400
                                         : 500,
               made.error().message);
    return;
  }
  writeJSON(w, 200, records::CreateTokenAnswer{tok->id, tok->secret});
}

void listTokens(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  // "[]" rather than null when there are none.
  writeJSONPages<records::TokenInfo>(
      r, w, [&](const auto& sink) { return s.ForEachTokenPage(sink); }, PresentList());
}

void revokeToken(const Settings&, net::Request& r, net::ResponseWriter& w) {
  const std::string id = PathValue(r, "id");
  writeNoContentOr404(w, CommitAudited(r, 204, [&] { return store(r).RevokeToken(id); }));
}

}  // namespace ludra::api
