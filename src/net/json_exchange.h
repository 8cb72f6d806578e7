// One JSON exchange over the HTTP client, as the programs that call the coordinator make them: a
// record encoded as the body, the token as a bearer, and the answer handed back as it came. It
// words no failure beyond the client's own, so each caller keeps its own texts for each step.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace ludra::net {

// record as a JSON body; a NaN or infinity in it fails as "marshal body: ...".
template <class T>
[[nodiscard]] Result<std::string> json_body(const T& record) {
  auto text = json::try_encode(record);
  if (!text) return fail(wrap("marshal body", text.error()));
  return text;
}

// The bound of an exchange's answer unless its caller sets a lower one: far past any record the
// coordinator sends (a task holds at most a 10 MiB body's worth).
inline constexpr size_t kMaxJsonAnswerBytes = size_t{64} << 20;

struct JsonRequest {
  std::string_view method;
  std::string url;
  std::string_view token;  // sent as a bearer; none when empty
  std::stop_token stop;
  // JSON text, sent as application/json; none sends no body at all.
  std::optional<std::string> body;
  // The most of the answer read into memory; past it the exchange fails ("answer larger than N
  // bytes"). Every answer is held whole here, so every one has a bound.
  size_t max_answer_bytes = kMaxJsonAnswerBytes;
};

// The answer as it came, whatever its status: the caller judges it.
struct JsonReply {
  int status = 0;
  std::string body;

  // Decodes the first JSON value of the body into record.
  template <class T>
  [[nodiscard]] Status decode(T& record) const {
    return json::decode(body, record);
  }
};

// Makes the exchange; fails only when no answer came, with the client's error.
[[nodiscard]] Result<JsonReply> exchange_json(const HttpClient& client, JsonRequest request);

}  // namespace ludra::net
