/*
 * Turns a JsonRequest into one client call and hands back status and body as they came; only a
 * failure to get any answer fails.
 */
#include "net/json_exchange.h"

#include <utility>

namespace ludra::net {

Result<JsonReply> exchange_json(const HttpClient& client, JsonRequest request) {
  ClientRequest req;
  req.method = std::string(request.method);
  req.url = std::move(request.url);
  req.stop = std::move(request.stop);
  // bearer adds nothing for an empty token.
  req.bearer(request.token);
  req.max_answer_bytes = request.max_answer_bytes;
  if (request.body) {
    req.body = std::move(*request.body);
    req.headers.set("Content-Type", "application/json");
  }
  auto resp = client.send(req);
  if (!resp) return fail(resp.error());
  return JsonReply{resp->status, std::move(resp->body)};
}

}  // namespace ludra::net
