// The personal board's claim: a person takes a queued task under a name of their choosing.
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "base/text.h"
#include "records/wire.h"

namespace ludra::api {

void claimTask(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::ClaimBody body;
  if (auto st = readJSON(r, body); !st) return writeError(w, 400, st.error().message);
  if (text::trim_space(body.worker).empty()) return writeError(w, 400, "worker is required");
  // The name is stored exactly as sent; any user may claim for any name.
  writeNoContentOr404(w, store(r).ClaimTaskAs(PathValue(r, "id"), body.worker));
}

}  // namespace ludra::api
